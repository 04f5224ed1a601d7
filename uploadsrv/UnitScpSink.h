// The receiving side (sink) of an SCP upload, independent of SSH: bytes from the channel go in, answer
// bytes come out. Each D record makes its folder directly under the upload root (folders do not nest),
// and a file lands in the folder of the innermost D record still open; once the outermost one has
// ended, in its folder still, and in "tmp" before any.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UnitUploadFiles.h"

namespace uploadsrv {

// A control line of the SCP protocol, without its "\n".
struct TScpRecord {
  enum class Kind { File, Folder, EndFolder, Times, Warning, Fatal, Invalid };
  Kind kind = Kind::Invalid;
  uint64_t size = 0;
  std::string name;     // File and Folder: the rest of the line after the size
  std::string message;  // Warning and Fatal: the text after the leading byte
};

// "C<mode> <size> <name>", "D<mode> <size> <name>", "E", "T<mtime> 0 <atime> 0", "\1text", "\2text".
// The mode is 1 to 4 octal digits, the size decimal within 63 bits, the name everything after the blank
// that follows the size (blanks included). Anything else is Invalid.
TScpRecord ParseScpRecord(std::string_view line);

// Whether an exec command asks for the sink: "scp" followed by options among -v -r -p -d -q, alone or run
// together ("-pt"), including -t, never -f, up to "--" or the target.
bool IsScpSinkCommand(std::string_view command);

// A text from the peer made fit for an answer: control characters and bytes that are not UTF-8 become "?".
std::string PrintableText(std::string_view text);
// A text from the peer made fit for a log line: C0 controls and DEL escaped ("\x0D"), so that it cannot
// end the line or start one of its own; C1 controls and bytes that are not UTF-8 become "?".
std::string LogText(std::string_view text);
bool IsValidUtf8(std::string_view text);

class TScpSink {
 public:
  using LogFn = std::function<void(const std::string&)>;

  static constexpr size_t kMaxLine = 4096;

  // refusal_log: the line of each file or folder the sink refuses, with its reason (a throttled log);
  // none: log.
  TScpSink(std::string root, LogFn log, LogFn refusal_log = {});
  TScpSink(const TScpSink&) = delete;
  TScpSink& operator=(const TScpSink&) = delete;
  ~TScpSink();

  // A new transfer on a channel: fresh protocol state (the folder stays), the sink's ready byte in out.
  void Begin(std::string& out);
  // Channel data; answers appended to out.
  void Feed(std::string_view data, std::string& out);
  // The client's end of data: a file whose bytes all came is kept as if its status byte had been 0; one
  // still being received is abandoned, and counts as an error.
  void Finish();

  // A protocol error or the client's fatal message: the channel is to be ended.
  bool Ended() const { return state_ == State::Ended; }
  // Whether the transfer had any error (the exit status of the channel).
  bool Failed() const { return failed_; }
  const std::string& Folder() const { return folder_; }

  // A file still being received is dropped and logged as incomplete; an earlier copy under its name stays.
  void AbandonFile();

 private:
  enum class State { Control, Data, Status, SourceMessage, Ended };

  void FeedControl(char c, std::string& out);
  void HandleLine(std::string& out);
  void HandleFile(const TScpRecord& record, std::string& out);
  void HandleFolder(const TScpRecord& record, std::string& out);
  void HandleEndFolder(std::string& out);
  void HandleStatus(char c, std::string& out);
  void EndOfFile(std::string& out);
  void WriteFileData(const char* data, size_t count);
  bool FlushBuffer();
  void ProtocolError(std::string& out);
  void Refuse(const std::string& name, const std::string& reason, std::string& out);

  std::string root_;
  LogFn log_;
  LogFn refusal_log_;
  std::string folder_ = "tmp";
  std::vector<std::string> open_;  // the folders of the D records not ended yet, innermost last
  State state_ = State::Control;
  std::string line_;
  std::string file_name_;
  uint64_t size_ = 0;
  uint64_t remaining_ = 0;
  TUploadFile upload_;
  int write_error_ = 0;
  char message_kind_ = 0;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace uploadsrv
