// The SCP sink as a state machine: input bytes to answer bytes and files, fed whole and one byte at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "UnitScpSink.h"
#include "upload_test_dir.h"

namespace fs = std::filesystem;
using uploadsrv::TScpRecord;
using uploadsrv::TScpSink;
using uploadtest::Read;
using uploadtest::TempRoot;
using uploadtest::Write;

namespace {

using namespace std::string_literals;

// The strerror text the sink puts into its error answers, so expected answers are built the same
// way.
std::string Err(int e) {
  return std::strerror(e);
}

// One row of the table: the bytes fed to the sink, what it must answer, and the files that must
// and must not exist afterwards.
struct SinkCase {
  std::string name;
  std::string input;
  std::string answer;                          // everything the sink sends after its ready byte
  std::map<std::string, std::string> files;    // path under the root -> exact content
  std::vector<std::string> absent;             // paths under the root that must not exist
  bool failed = false;                         // exit status 1
  bool ended = false;                          // the channel is to end
  std::function<void(const TempRoot&)> setup;  // besides the "tmp" folder
  // false leaves the root without "tmp", which is where files go until a D record names another
  // folder.
  bool make_tmp = true;
};

// In each input, a record line ends in '\n'. A C record is followed by exactly its declared number
// of data bytes and then one status byte from the client.
std::vector<SinkCase> Cases() {
  const std::string long_name(4096 - 8, 'n');  // "C0644 1 " + name: a line of exactly 4096 bytes
  // An answer is "\0" for each accepted record and each good status byte. A refused record gets
  // "\1scp: name: reason\n", after which the sink reads no data for it and waits for the next
  // record. A protocol error gets "\2scp: protocol error\n" and ends the channel. For example,
  // "C0644 5 a.txt\nhello\0" gets "\0" for the record and "\0" for the status byte.
  return {
      {.name = "one file into tmp",
       .input = "C0644 5 a.txt\nhello\0"s,
       .answer = "\0\0"s,
       .files = {{"tmp/a.txt", "hello"}}},
      {.name = "status byte and next record in the data chunk",
       .input = "C0644 3 a\nabc\0C0600 2 b\nxy\0"s,
       .answer = "\0\0\0\0"s,
       .files = {{"tmp/a", "abc"}, {"tmp/b", "xy"}}},
      {.name = "zero-length file is created",
       .input = "C0644 0 zero\n\0"s,
       .answer = "\0\0"s,
       .files = {{"tmp/zero", ""}}},
      {.name = "name with blanks is the rest of the line",
       .input = "C0644 4 a b  c\nwxyz\0"s,
       .answer = "\0\0"s,
       .files = {{"tmp/a b  c", "wxyz"}}},
      {.name = "binary data with newlines and zero bytes",
       .input = "C0644 6 bin\n\n\0\1\2\n\0\0"s,
       .answer = "\0\0"s,
       .files = {{"tmp/bin", "\n\0\1\2\n\0"s}}},
      {.name = "existing file is replaced",
       .input = "C0644 2 a\nxy\0"s,
       .answer = "\0\0"s,
       .files = {{"tmp/a", "xy"}},
       .setup = [](const TempRoot& r) { Write(r / "tmp" / "a", "much longer content"); }},
      {.name = "D record names the folder; E changes nothing",
       .input = "D0755 0 docs\nC0644 1 f\nx\0E\nC0644 1 g\ny\0"s,
       .answer = "\0\0\0\0\0\0"s,
       .files = {{"docs/f", "x"}, {"docs/g", "y"}},
       .absent = {"tmp/f", "tmp/g"}},
      {.name = "folders do not nest",
       .input = "D0755 0 docs\nD0755 0 sub\nC0644 1 f\nx\0E\nE\n"s,
       .answer = "\0\0\0\0\0\0"s,
       .files = {{"sub/f", "x"}},
       .absent = {"docs/sub", "docs/f"}},
      {.name = "a file after a subfolder's end goes back into the folder still open",
       .input = "D0755 0 updir\nC0644 1 b.txt\nb\0D0755 0 sub\nC0644 1 c.txt\nc\0E\nC0644 1 a.txt\na\0E\n"s,
       .answer = "\0\0\0\0\0\0\0\0\0\0"s,
       .files = {{"updir/b.txt", "b"}, {"sub/c.txt", "c"}, {"updir/a.txt", "a"}},
       .absent = {"sub/a.txt", "updir/sub"}},
      {.name = "E with no folder open is refused",
       .input = "D0755 0 docs\nE\nE\nC0644 1 f\nx\0"s,
       .answer = "\0\0\1scp: E: no folder is open\n\0\0"s,
       .files = {{"docs/f", "x"}},
       .failed = true},
      {.name = "D record of an existing folder",
       .input = "D0755 0 docs\nC0644 1 f\nx\0"s,
       .answer = "\0\0\0"s,
       .files = {{"docs/f", "x"}, {"docs/old", "o"}},
       .setup = [](const TempRoot& r) { Write(r / "docs" / "old", "o"); }},
      {.name = "T record is answered and ignored",
       .input = "T1700000000 0 1700000000 0\nC0644 1 f\nx\0"s,
       .answer = "\0\0\0"s,
       .files = {{"tmp/f", "x"}}},
      {.name = "D of .. is refused and the folder stays",
       .input = "D0755 0 ..\nC0644 1 f\nx\0"s,
       .answer = "\1scp: ..: invalid name\n\0\0"s,
       .files = {{"tmp/f", "x"}},
       .failed = true},
      {.name = "D names with a backslash, a slash, . or nothing are refused",
       .input = "D0755 0 a\\b\nD0755 0 a/b\nD0755 0 .\nD0755 0 \n"s,
       .answer =
           "\1scp: a\\b: invalid name\n\1scp: a/b: invalid name\n\1scp: .: invalid name\n\1scp: : invalid name\n"s,
       .absent = {"a\\b", "a"},
       .failed = true},
      {.name = "refused C leaves the sink waiting for the next record",
       .input = "C0644 1 ../evil\nC0644 1 ..\nC0644 2 ok\nok\0"s,
       .answer = "\1scp: ../evil: invalid name\n\1scp: ..: invalid name\n\0\0"s,
       .files = {{"tmp/ok", "ok"}},
       .absent = {"evil"},
       .failed = true},
      {.name = "missing upload folder",
       .input = "C0644 1 f\n"s,
       .answer = "\1scp: f: " + Err(ENOENT) + "\n",
       .absent = {"tmp"},
       .failed = true,
       .make_tmp = false},
      {.name = "a name that is a link to a file outside is not written through",
       .input = "C0644 3 evil\nbad\0"s,
       .answer = "\1scp: evil: " + Err(ELOOP) + "\n",
       .files = {{"outside/target", "safe"}},
       .failed = true,
       .setup =
           [](const TempRoot& r) {
             // The target lies outside "tmp"; it must still read "safe" after the sink refuses the
             // linked name.
             Write(r / "outside" / "target", "safe");
             // A link in the upload folder under the name the record uses; the expected answer is
             // ELOOP rather than writing through it.
             fs::create_symlink(r / "outside" / "target", r / "tmp" / "evil");
           }},
      {.name = "a folder that is a link to outside is refused, and its files go to the folder still open",
       .input = "D0755 0 link\nC0644 3 f\nabc\0"s,
       .answer = "\1scp: link: " + Err(ELOOP) + "\n\0\0"s,
       .files = {{"tmp/f", "abc"}},
       .absent = {"outside/f"},
       .failed = true,
       .setup =
           [](const TempRoot& r) {
             fs::create_directories(r / "outside");
             // The link sits in the root under the name the D record gives, so MakeFolder sees a
             // link where the folder would be.
             fs::create_directory_symlink(r / "outside", r / "link");
           }},
      {.name = "a line of exactly 4096 bytes is a record",
       .input = "C0644 1 " + long_name + "\n",
       .answer = "\1scp: " + long_name + ": " + Err(ENAMETOOLONG) + "\n",
       .failed = true},
      {.name = "a line over 4096 bytes is a protocol error",
       .input = "C0644 1 " + long_name + "n\nC0644 1 f\nx\0"s,
       .answer = "\2scp: protocol error\n",
       .absent = {"tmp/f"},
       .failed = true,
       .ended = true},
      {.name = "64-bit size, and the client's end in the middle of the data",
       .input = "C0644 5000000000 huge\nabc"s,
       .answer = "\0"s,
       .absent = {"tmp/huge"},
       .failed = true},
      {.name = "size beyond 63 bits is a protocol error",
       .input = "C0644 99999999999999999999 f\n"s,
       .answer = "\2scp: protocol error\n",
       .failed = true,
       .ended = true},
      {.name = "malformed records are protocol errors",
       .input = "C0644 x f\n"s,
       .answer = "\2scp: protocol error\n",
       .failed = true,
       .ended = true},
      {.name = "an empty line is a protocol error",
       .input = "\n"s,
       .answer = "\2scp: protocol error\n",
       .failed = true,
       .ended = true},
      {.name = "a mode that is not octal is a protocol error",
       .input = "C0849 1 f\n"s,
       .answer = "\2scp: protocol error\n",
       .failed = true,
       .ended = true},
      {.name = "client warning is logged, not answered",
       .input = "\1scp: local.txt: No such file or directory\nC0644 1 f\nx\0"s,
       .answer = "\0\0"s,
       .files = {{"tmp/f", "x"}},
       .failed = true},
      {.name = "client fatal message ends the channel",
       .input = "\2scp: fatal\nC0644 1 f\nx\0"s,
       .answer = "",
       .absent = {"tmp/f"},
       .failed = true,
       .ended = true},
      {.name = "client's error after the data is answered once",
       .input = "C0644 3 f\nab!\1scp: f: read error\nC0644 1 g\ny\0"s,
       .answer = "\0\0\0\0"s,
       .files = {{"tmp/g", "y"}},
       .absent = {"tmp/f"},
       .failed = true},
      {.name = "a status byte that is none of 0 1 2 is a protocol error",
       .input = "C0644 1 f\nxZ"s,
       .answer = "\0\2scp: protocol error\n"s,
       .absent = {"tmp/f"},
       .failed = true,
       .ended = true},
  };
}

// gtest prints each parameter through this function, so a failing case is shown by its name
// instead of the raw bytes of the struct.
void PrintTo(const SinkCase& c, std::ostream* os) {
  *os << c.name;
}

// The bool chooses whether input is fed in one call or one byte at a time. Every case runs both
// ways, so the answers must not depend on where chunks break.
class SinkTable : public testing::TestWithParam<std::tuple<SinkCase, bool>> {};

TEST_P(SinkTable, AnswersAndFiles) {
  const auto& [c, bytewise] = GetParam();
  TempRoot root;
  if (c.make_tmp) fs::create_directories(root / "tmp");
  if (c.setup) c.setup(root);
  std::vector<std::string> log;
  // The second argument receives log lines. This table collects them but does not check them.
  TScpSink sink(root.str(), [&](const std::string& line) { log.push_back(line); });
  std::string ready;
  // Begin writes the ready byte that lets the client start sending records.
  sink.Begin(ready);
  EXPECT_EQ(ready, "\0"s);

  std::string answer;
  if (bytewise)
    for (char ch : c.input) sink.Feed(std::string_view(&ch, 1), answer);
  else
    sink.Feed(c.input, answer);
  // Finish marks the end of the client's data. A file still waiting for data bytes at this point
  // makes the sink fail.
  sink.Finish();

  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(sink.Failed(), c.failed);
  EXPECT_EQ(sink.Ended(), c.ended);
  for (const auto& [path, content] : c.files) {
    // symlink_status makes a link at an expected path fail the regular-file check instead of being
    // followed to its target.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / path))) << path;
    EXPECT_EQ(Read(root / path), content) << path;
  }
  for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(root / path))) << path;
  // No other file, none left half-written under another name.
  std::vector<std::string> regular;
  // Every regular file that is not a link must be one listed in files. A leftover temporary file
  // or a file written anywhere else makes the lists differ.
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.is_regular_file() && !e.is_symlink())
      regular.push_back(fs::relative(e.path(), root.path()).string());
  std::sort(regular.begin(), regular.end());
  std::vector<std::string> expected;
  // std::map iterates in key order, so expected is already sorted like regular.
  for (const auto& [path, content] : c.files) expected.push_back(path);
  EXPECT_EQ(regular, expected);
}

// gtest parameter names may contain only letters, digits and '_', so every other character becomes
// '_'. For example, "one file into tmp" fed bytewise becomes "one_file_into_tmp_bytewise".
std::string CaseName(const testing::TestParamInfo<std::tuple<SinkCase, bool>>& info) {
  std::string name = std::get<0>(info.param).name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name + (std::get<1>(info.param) ? "_bytewise" : "_whole");
}

// Combine pairs every case with false and with true.
INSTANTIATE_TEST_SUITE_P(Sink, SinkTable, testing::Combine(testing::ValuesIn(Cases()), testing::Bool()),
                         CaseName);

// The ways a transfer breaks in the middle of a file: each keeps the earlier copy, leaves nothing else
// behind and logs the incomplete file.
TEST(ScpSink, BrokenTransferKeepsTheEarlierCopy) {
  // end is the action applied after the input is fed.
  struct Case {
    std::string name;
    std::string input;
    std::function<void(TScpSink&)> end;
    bool failed = true;  // a new transfer starts without the errors of the last
  };
  // In the first two and the last case the record declares 10 bytes but only 5 arrive, so the file
  // is still in its data. In the others all 5 bytes arrive but the status byte is an error, a
  // fatal message or an invalid byte. Only Begin of a new transfer expects Failed() to be false.
  const Case cases[] = {
      {"client ends its data", "C0644 10 part\nhello"s, [](TScpSink& s) { s.Finish(); }},
      {"connection lost", "C0644 10 part\nhello"s, [](TScpSink& s) { s.AbandonFile(); }},
      {"client's error after the data", "C0644 5 part\nhello\1scp: part: read error\n"s, [](TScpSink&) {}},
      {"client's fatal error after the data", "C0644 5 part\nhello\2scp: gone\n"s, [](TScpSink&) {}},
      {"protocol error in the status byte", "C0644 5 part\nhelloX"s, [](TScpSink&) {}},
      {"next transfer begins", "C0644 10 part\nhello"s,
       [](TScpSink& s) {
         std::string ignored;
         s.Begin(ignored);
       },
       false},
  };
  for (const auto& c : cases) {
    TempRoot root;
    Write(root / "tmp" / "part", "earlier good copy");
    std::vector<std::string> log;
    TScpSink sink(root.str(), [&](const std::string& line) { log.push_back(line); });
    std::string out;
    sink.Begin(out);
    sink.Feed(c.input, out);
    // Until the end the final name keeps the earlier copy.
    EXPECT_EQ(Read(root / "tmp" / "part"), "earlier good copy") << c.name;
    c.end(sink);
    EXPECT_EQ(sink.Failed(), c.failed) << c.name;
    EXPECT_EQ(Read(root / "tmp" / "part"), "earlier good copy") << c.name;
    // Only "part" may remain, so the temporary file must have been removed in every case.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(root / "tmp"))
      entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"part"}) << c.name;
    // The exact log line the sink writes for a file that did not complete, followed by its name.
    EXPECT_THAT(log, testing::Contains("Загрузка файла не завершена: part")) << c.name;
  }
}

// Some sources end their data after a file's last byte without the status byte: the file is whole.
TEST(ScpSink, FileWhoseBytesAllCameIsKeptWhenTheSourceEndsWithoutItsStatusByte) {
  // The first input delivers all 10 declared bytes. The second declares zero bytes, so the file is
  // complete right after its record line.
  for (const std::string& input : {"C0644 10 part\nhelloworld"s, "C0644 0 part\n"s}) {
    TempRoot root;
    Write(root / "tmp" / "part", "earlier");
    std::vector<std::string> log;
    TScpSink sink(root.str(), [&](const std::string& line) { log.push_back(line); });
    std::string out;
    sink.Begin(out);
    sink.Feed(input, out);
    // Without a status byte, nothing is replaced before Finish.
    EXPECT_EQ(Read(root / "tmp" / "part"), "earlier") << input;
    sink.Finish();
    EXPECT_FALSE(sink.Failed()) << input;
    // The expected content is everything after the record line: "helloworld" for the first input
    // and "" for the second.
    EXPECT_EQ(Read(root / "tmp" / "part"), input.substr(input.find('\n') + 1)) << input;
    EXPECT_THAT(log, testing::IsEmpty()) << input;
    // A second end changes nothing.
    sink.Finish();
    EXPECT_FALSE(sink.Failed()) << input;
  }
}

// The earlier copy is replaced when the status byte arrives, not when the last data byte does.
TEST(ScpSink, CompleteFileReplacesTheEarlierCopyAtItsStatusByte) {
  TempRoot root;
  Write(root / "tmp" / "f", "earlier");
  std::vector<std::string> log;
  TScpSink sink(root.str(), [&](const std::string& line) { log.push_back(line); });
  std::string out;
  sink.Begin(out);
  sink.Feed("C0644 3 f\nnew"s, out);
  EXPECT_EQ(Read(root / "tmp" / "f"), "earlier");
  sink.Feed("\0"s, out);
  EXPECT_EQ(Read(root / "tmp" / "f"), "new");
  // The ready byte, the record's acknowledgement and the status byte's acknowledgement.
  EXPECT_EQ(out, "\0\0\0"s);
  sink.Finish();
  EXPECT_FALSE(sink.Failed());
  EXPECT_THAT(log, testing::IsEmpty());
}

// The refused "..", a C record, makes the transfer fail, but the folder set by the D record stays.
// The next Begin clears the failure while keeping "docs", so the new file lands in docs/f.
TEST(ScpSink, FolderCarriesOverToTheNextTransferButErrorsDoNot) {
  TempRoot root;
  TScpSink sink(root.str(), [](const std::string&) {});
  std::string out;
  sink.Begin(out);
  sink.Feed("D0755 0 docs\nC0644 1 ..\n"s, out);
  sink.Finish();
  EXPECT_TRUE(sink.Failed());
  EXPECT_EQ(sink.Folder(), "docs");

  out.clear();
  sink.Begin(out);
  EXPECT_FALSE(sink.Failed());
  sink.Feed("C0644 2 f\nok\0"s, out);
  // The ready byte, then "\0" for the record and "\0" for its status byte.
  EXPECT_EQ(out, "\0\0\0"s);
  EXPECT_EQ(Read(root / "docs" / "f"), "ok");
}

TEST(ScpSink, LargeFileSplitAcrossChunksOfOddSizes) {
  TempRoot root;
  fs::create_directories(root / "tmp");
  // 3 * 1024 * 1024 + 17 = 3145745 bytes. Each byte is derived from its index, so a byte lost,
  // repeated or moved across a chunk boundary changes the content.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string stream = "C0644 " + std::to_string(data.size()) + " big\n" + data + "\0"s;
  TScpSink sink(root.str(), [](const std::string&) {});
  std::string out;
  sink.Begin(out);
  // Chunk sizes run 1, 8, 57, 400, 2801, 19608, 17257 and so on, never above 40000. Boundaries
  // therefore fall inside the record line, the data and next to the status byte.
  for (size_t pos = 0, step = 1; pos < stream.size(); pos += step, step = step * 7 % 40000 + 1)
    sink.Feed(std::string_view(stream).substr(pos, step), out);
  EXPECT_EQ(out, "\0\0\0"s);
  EXPECT_FALSE(sink.Failed());
  // EXPECT_TRUE on == is used so a mismatch does not print both multi-megabyte strings.
  EXPECT_TRUE(Read(root / "tmp" / "big") == data);
}

TEST(ScpSink, ClientMessagesAreLoggedWithControlCharactersEscaped) {
  TempRoot root;
  std::vector<std::string> log;
  TScpSink sink(root.str(), [&](const std::string& line) { log.push_back(line); });
  std::string out;
  sink.Begin(out);
  // The message contains ESC, CR and the terminating LF.
  sink.Feed("\1scp: bad\x1b[31m name\r\n"s, out);
  ASSERT_EQ(log.size(), 1u);
  // The log line is a fixed prefix plus the message. ESC becomes \x1B and CR becomes \x0D, and the
  // final LF is not logged because it ends the record.
  EXPECT_EQ(log[0], "Сообщение клиента SCP: scp: bad\\x1B[31m name\\x0D");
}

// The mode is one or more octal digits, up to four; "C644" passes and "C06444" does not. The size
// is decimal and at most 2^63 - 1. Single spaces separate the fields, and the name is the rest of
// the line, so it may start with a blank or, for D, be empty. E must stand alone, and T needs four
// numbers.
TEST(ScpRecord, Parsing) {
  struct Case {
    std::string line;
    TScpRecord::Kind kind;
    uint64_t size;
    std::string name;
  };
  using K = TScpRecord::Kind;
  const Case cases[] = {
      {"C0644 5 a.txt", K::File, 5, "a.txt"},
      {"C644 0 x", K::File, 0, "x"},
      {"C0644 12 a b", K::File, 12, "a b"},
      {"C0644 1  lead", K::File, 1, " lead"},
      {"C0644 9223372036854775807 max", K::File, 9223372036854775807ull, "max"},
      {"C0644 9223372036854775808 over", K::Invalid, 0, ""},
      {"D0755 0 dir", K::Folder, 0, "dir"},
      {"D0755 0 ", K::Folder, 0, ""},
      {"C06444 1 f", K::Invalid, 0, ""},
      {"C 1 f", K::Invalid, 0, ""},
      {"C0644 1", K::Invalid, 0, ""},
      {"C0644  1 f", K::Invalid, 0, ""},
      {"C0644 -1 f", K::Invalid, 0, ""},
      {"E", K::EndFolder, 0, ""},
      {"Ex", K::Invalid, 0, ""},
      {"T1 0 2 0", K::Times, 0, ""},
      {"T1 0 2", K::Invalid, 0, ""},
      {"x", K::Invalid, 0, ""},
      {"", K::Invalid, 0, ""},
  };
  for (const auto& c : cases) {
    const TScpRecord r = uploadsrv::ParseScpRecord(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    // Size and name are compared only for File and Folder records; for the other kinds they are
    // not checked.
    if (c.kind == K::File || c.kind == K::Folder) {
      EXPECT_EQ(r.size, c.size) << c.line;
      EXPECT_EQ(r.name, c.name) << c.line;
    }
  }
}

}  // namespace
