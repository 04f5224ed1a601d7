/*
 * Receives an SCP upload as a byte-driven state machine. Feed routes channel bytes to one of three
 * places: control lines, file contents, or the status byte after a file. Each complete control
 * line is parsed by ParseScpRecord and sent to the file, folder, end-folder or message handler.
 * Those handlers append the answers to out: a 0 byte to go on, "\1…" to refuse one name, "\2…" to
 * end the transfer. File bytes are buffered and written to the open upload, and the upload is
 * committed or discarded when its status byte arrives. Begin must come before Feed, and Finish
 * settles whatever the channel's end leaves open.
 */
#include "UnitScpSink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "UnitUploadFiles.h"
#include "rtl/ansistring.h"

namespace uploadsrv {

namespace {

constexpr size_t kBufferSize = 256 * 1024;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits at pos up to a blank; advances pos past them.
std::optional<uint64_t> ParseNumber(std::string_view line, size_t& pos) {
  const size_t start = pos;
  uint64_t value = 0;
  while (pos < line.size() && IsDigit(line[pos])) {
    const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
    // Caps the value at the int64 maximum, 63 bits. For example, with value 922337203685477580 and
    // digit 8 the bound is 922337203685477579, so the number is refused rather than reaching
    // 9223372036854775808.
    if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  // An empty field, for example two blanks in a row, is refused.
  if (pos == start) return std::nullopt;
  return value;
}

TScpRecord ParseEntry(std::string_view line, TScpRecord::Kind kind) {
  TScpRecord record;
  // Starts at 1 to skip the leading 'C' or 'D'.
  size_t pos = 1;
  const size_t mode_start = pos;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '7') ++pos;
  // The mode must be 1 to 4 octal digits followed by exactly one blank; any failure leaves the
  // record Invalid.
  if (pos == mode_start || pos - mode_start > 4 || pos >= line.size() || line[pos] != ' ') return record;
  ++pos;
  const auto size = ParseNumber(line, pos);
  if (!size || pos >= line.size() || line[pos] != ' ') return record;
  record.kind = kind;
  record.size = *size;
  // The name is everything after the single blank that follows the size, blanks kept; it may be
  // empty, and IsPlainName judges it later.
  record.name = std::string(line.substr(pos + 1));
  return record;
}

std::string ErrorText(int err) {
  char buf[256];
  // The text is copied into the returned string before buf goes out of scope.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace

TScpRecord ParseScpRecord(std::string_view line) {
  TScpRecord record;
  if (line.empty()) return record;
  switch (line[0]) {
    case 'C':
      return ParseEntry(line, TScpRecord::Kind::File);
    case 'D':
      return ParseEntry(line, TScpRecord::Kind::Folder);
    case 'E':
      // An "E" with anything after it stays Invalid.
      if (line.size() == 1) record.kind = TScpRecord::Kind::EndFolder;
      return record;
    case 'T': {
      // Times are taken as given and not applied: the upload keeps the server's own times.
      size_t pos = 1;
      // Four numbers separated by single blanks, with nothing after the fourth.
      for (int field = 0; field < 4; ++field) {
        if (!ParseNumber(line, pos)) return record;
        if (field < 3) {
          if (pos >= line.size() || line[pos] != ' ') return record;
          ++pos;
        }
      }
      if (pos == line.size()) record.kind = TScpRecord::Kind::Times;
      return record;
    }
    case '\1':
    case '\2':
      // The message is the rest of the line and may be empty.
      record.kind = line[0] == '\1' ? TScpRecord::Kind::Warning : TScpRecord::Kind::Fatal;
      record.message = std::string(line.substr(1));
      return record;
    default:
      return record;
  }
}

bool IsScpSinkCommand(std::string_view command) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  // Words are split on blanks only, so a tab stays inside a word.
  while (pos < command.size()) {
    while (pos < command.size() && command[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < command.size() && command[pos] != ' ') ++pos;
    if (pos > start) words.push_back(command.substr(start, pos - start));
  }
  if (words.empty() || words[0] != "scp") return false;
  bool sink = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--") break;
    // The first word that is not an option ends the scan. For example, "scp -pt /up" yields sink,
    // while "scp -tf x" is refused at 'f'.
    if (!w.starts_with("-")) break;  // the target
    // Options may run together ("-pt", "-prt"), as scp's own option parser takes them.
    if (w.size() == 1) return false;
    for (const char c : w.substr(1)) {
      if (c == 't')
        sink = true;
      else if (c != 'v' && c != 'r' && c != 'p' && c != 'd' && c != 'q')
        return false;  // -f (the source side) and anything unknown
    }
  }
  return sink;
}

namespace {

// Length of the UTF-8 sequence at text[i]; 0 when it is not a valid one.
size_t Utf8Length(std::string_view text, size_t i, uint32_t& code_point) {
  // The caller keeps i below text.size().
  const unsigned char b = static_cast<unsigned char>(text[i]);
  code_point = b;
  if (b < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > text.size()) return 0;
  // Keeps the lead byte's payload bits: 0x1F for a two-byte lead, 0x0F for three bytes, 0x07 for
  // four.
  uint32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), code points past U+10FFFF,
  // and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8Length(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8Length(text, i, cp);
    // C0 and C1 controls and DEL, as well as broken sequences, would garble a log line or a terminal.
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      out += '?';
      // A broken sequence skips one byte only, so decoding resynchronises at the next byte.
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string LogText(std::string_view text) {
  std::string utf8;
  utf8.reserve(text.size());
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t len = Utf8Length(text, i, cp);
    // The log is UTF-8; C1 controls have no byte of their own to escape.
    if (len == 0 || (cp >= 0x80 && cp < 0xA0)) {
      utf8 += '?';
      i += len == 0 ? 1 : len;
      continue;
    }
    utf8.append(text.substr(i, len));
    i += len;
  }
  return rtl::EscapeControlChars(utf8);
}

// log_ is declared before refusal_log_, so it is already set when refusal_log_ copies it as the
// fallback.
TScpSink::TScpSink(std::string root, LogFn log, LogFn refusal_log)
    : root_(std::move(root)),
      log_(std::move(log)),
      refusal_log_(refusal_log ? std::move(refusal_log) : log_) {}

TScpSink::~TScpSink() = default;

void TScpSink::Begin(std::string& out) {
  // A file left open by an earlier transfer is dropped before the state is reset; folder_ is kept.
  AbandonFile();
  state_ = State::Control;
  line_.clear();
  open_.clear();
  failed_ = false;
  out += '\0';
}

void TScpSink::Feed(std::string_view data, std::string& out) {
  size_t i = 0;
  while (i < data.size()) {
    switch (state_) {
      case State::Ended:
        return;
      case State::Data: {
        // Takes no more than the file still needs, so bytes after its data in the same chunk go on
        // to the status byte.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - i));
        WriteFileData(data.data() + i, take);
        remaining_ -= take;
        i += take;
        if (remaining_ == 0) state_ = State::Status;
        break;
      }
      case State::Status:
        HandleStatus(data[i++], out);
        break;
      case State::Control:
      case State::SourceMessage:
        FeedControl(data[i++], out);
        break;
    }
  }
}

void TScpSink::FeedControl(char c, std::string& out) {
  if (c == '\n') {
    HandleLine(out);
    line_.clear();
    return;
  }
  // An overlong line ends the transfer, and Feed then drops all further data.
  if (line_.size() >= kMaxLine) {
    ProtocolError(out);
    return;
  }
  line_ += c;
}

void TScpSink::HandleLine(std::string& out) {
  // The line after a status byte of 1 or 2 is the client's message about the file it just sent.
  if (state_ == State::SourceMessage) {
    // The client's verdict on the file it just sent: the file is incomplete.
    const std::string text = LogText(line_);
    log_("Сообщение клиента SCP: " + text);
    failed_ = true;
    AbandonFile();
    // A fatal message (2) ends the transfer without an answer; a warning (1) is answered with 0
    // and the transfer goes on.
    if (message_kind_ == '\2') {
      state_ = State::Ended;
      return;
    }
    state_ = State::Control;
    out += '\0';
    return;
  }
  const TScpRecord record = ParseScpRecord(line_);
  switch (record.kind) {
    case TScpRecord::Kind::File:
      HandleFile(record, out);
      return;
    case TScpRecord::Kind::Folder:
      HandleFolder(record, out);
      return;
    case TScpRecord::Kind::EndFolder:
      HandleEndFolder(out);
      return;
    case TScpRecord::Kind::Times:
      // Times are acknowledged but not applied.
      out += '\0';
      return;
    // A warning gets no answer byte; it only marks the transfer failed.
    case TScpRecord::Kind::Warning:
      log_("Сообщение клиента SCP: " + LogText(record.message));
      failed_ = true;
      return;
    case TScpRecord::Kind::Fatal:
      log_("Сообщение клиента SCP: " + LogText(record.message));
      failed_ = true;
      state_ = State::Ended;
      return;
    case TScpRecord::Kind::Invalid:
      ProtocolError(out);
      return;
  }
}

void TScpSink::HandleFile(const TScpRecord& record, std::string& out) {
  if (!IsPlainName(record.name)) {
    Refuse(record.name, "invalid name", out);
    return;
  }
  int error = 0;
  // The file is opened in folder_, the folder of the innermost D record still open.
  if (!upload_.Open(root_, folder_, record.name, error)) {
    Refuse(record.name, ErrorText(error), out);
    return;
  }
  file_name_ = record.name;
  size_ = record.size;
  remaining_ = record.size;
  write_error_ = 0;
  buffer_.clear();
  // A zero-length file has no data bytes and goes straight to waiting for its status byte.
  state_ = remaining_ == 0 ? State::Status : State::Data;
  out += '\0';
}

void TScpSink::HandleFolder(const TScpRecord& record, std::string& out) {
  if (!IsPlainName(record.name)) {
    Refuse(record.name, "invalid name", out);
    return;
  }
  int error = 0;
  // The folder is made directly under root_, never inside folder_.
  if (MakeFolder(root_, record.name, error)) {
    folder_ = record.name;
    open_.push_back(folder_);
    out += '\0';
  } else {
    // The source sends neither the folder's entries nor its end: what follows belongs to the folder
    // still open.
    Refuse(record.name, ErrorText(error), out);
  }
}

void TScpSink::HandleEndFolder(std::string& out) {
  if (open_.empty()) {
    Refuse("E", "no folder is open", out);
    return;
  }
  open_.pop_back();
  // Back in the folder that holds it; after the outermost one ends its folder stays the sink's.
  if (!open_.empty()) folder_ = open_.back();
  out += '\0';
}

void TScpSink::HandleStatus(char c, std::string& out) {
  if (c == '\0') {
    state_ = State::Control;
    EndOfFile(out);
  } else if (c == '\1' || c == '\2') {
    message_kind_ = c;
    state_ = State::SourceMessage;
    line_.clear();
  } else {
    ProtocolError(out);
  }
}

void TScpSink::EndOfFile(std::string& out) {
  FlushBuffer();
  int error = 0;
  // Commit runs only when every write succeeded, and is given the announced size.
  if (write_error_ == 0 && !upload_.Commit(size_, error)) write_error_ = error;
  if (write_error_ != 0) {
    AbandonFile();
    Refuse(file_name_, ErrorText(write_error_), out);
  } else {
    out += '\0';
  }
}

void TScpSink::WriteFileData(const char* data, size_t count) {
  // After a write error the remaining bytes are still consumed but discarded, which keeps the
  // stream in step with the protocol.
  if (write_error_ != 0 || count == 0) return;
  // A chunk of at least kBufferSize bytes with nothing buffered skips the append and is written at
  // once.
  if (buffer_.empty() && count >= kBufferSize) {
    buffer_.assign(data, count);
    FlushBuffer();
    return;
  }
  buffer_.append(data, count);
  if (buffer_.size() >= kBufferSize) FlushBuffer();
}

bool TScpSink::FlushBuffer() {
  size_t done = 0;
  while (write_error_ == 0 && done < buffer_.size()) {
    const ssize_t n = ::write(upload_.Fd(), buffer_.data() + done, buffer_.size() - done);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes is recorded as EIO so that the loop cannot spin.
      write_error_ = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The buffer is emptied even after an error, so the failed bytes are not written again.
  buffer_.clear();
  return write_error_ == 0;
}

void TScpSink::AbandonFile() {
  // Only an open upload is abandoned, so calling this again is harmless.
  if (!upload_.IsOpen()) return;
  failed_ = true;
  buffer_.clear();
  upload_.Discard();
  log_("Загрузка файла не завершена: " + LogText(file_name_));
}

void TScpSink::Finish() {
  // Some sources end the channel after the last byte of a file without its status byte: all the bytes
  // announced came, so the file is kept as if the byte had been 0.
  if (state_ == State::Status) {
    std::string unanswered;
    state_ = State::Control;
    EndOfFile(unanswered);
  }
  // A transfer cut off in the middle of a file, a message or a line counts as failed.
  if (state_ == State::Data || state_ == State::Status || state_ == State::SourceMessage || !line_.empty())
    failed_ = true;
  AbandonFile();
  line_.clear();
}

void TScpSink::ProtocolError(std::string& out) {
  AbandonFile();
  log_("Ошибка протокола SCP");
  // The "\2" answer is fatal to the source, and Ended tells the channel to close.
  out += "\2scp: protocol error\n";
  failed_ = true;
  state_ = State::Ended;
}

void TScpSink::Refuse(const std::string& name, const std::string& reason, std::string& out) {
  // A "\1" refusal is not fatal, so the source goes on with its next entry. The name is made
  // printable for the answer and escaped for the log.
  out += "\1scp: " + PrintableText(name) + ": " + reason + "\n";
  failed_ = true;
  refusal_log_("Ошибка загрузки: " + LogText(name) + ": " + reason);
}

}  // namespace uploadsrv
