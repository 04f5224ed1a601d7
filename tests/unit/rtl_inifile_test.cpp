/*
 * Tests for TIniFile, which reads and rewrites INI-style files in place. Each test gets its own
 * temporary folder from SetUp, and TearDown removes it. Put and Get move raw bytes, so expected
 * files can be compared byte for byte, line endings included. The read tests pin down
 * case-insensitive and trimmed lookup, first-occurrence rules, quote stripping, and integer and
 * bool parsing. The write tests check that WriteString changes only the affected line or appends
 * CRLF lines, and that a failed or redirected rewrite leaves the content, the mode, symlinks and
 * the folder listing as the test expects.
 */
#include "rtl/inifile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtl/codepage.h"
#include "rtl/exception.h"

namespace {

using namespace rtl;

class RtlIniFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/rtl_ini_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing even when the folder is already gone.
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds a plain POSIX path, so the tests can check what TIniFile did on disk without going
  // through the library's own path resolution.
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  void Put(const std::string& name, const std::string& bytes) const {
    // Binary mode and truncation write exactly the given bytes, so CR, LF and BOM bytes reach the
    // disk unchanged.
    std::ofstream f(PathOf(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Get(const std::string& name) const {
    std::ifstream f(PathOf(name), std::ios::binary);
    // istreambuf_iterator reads every byte, whitespace included; a missing file yields an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

// LF-only lines, blank lines, comments, odd spacing, quotes, a repeated section, cp1251 bytes.
// clang-format off
const std::string kFixture =
    std::string("; leading comment\n") +
    "orphan=before any section\n"
    "\n"
    "[Main]\n"
    "  Name =  Station  \n"
    "Port=8080\n"
    "port=dup\n"
    ";Hidden=1\n"
    "  ; Indented=2\n"
    "Empty=\n"
    "Spaces =   \n"
    "Noequals\n"
    "\n"
    "; about Web\n"
    "[ web ]\n"
    "Root = 'C:\\Web'\n"
    "Title=\"Quoted\"\n"
    "Mixed=\"abc'\n"
    "One=\"\n"
    "Blank=\"\"\n"
    "Padded= \"  in quotes  \" \n"
    "Inner=a \"b\" c\n"
    "Expr=a=b\n"
    "\t\n"
    "\n"
    "[Main]\n"
    "Port=9090\n"
    "Later=only in the second Main\n"
    "[" + "Станция"_a + "]\n" +
    "Имя = Насос №1"_a + "\n"
    "Count= 42 \n"
    "Hex=$1F\n"
    "Bad=12a\n"
    "On=1\n"
    "Off=0\n"
    "Word=yes\n"
    "Big=2147483648\n"
    "[Tail]\n"
    "last=1";
// clang-format on

TEST_F(RtlIniFile, SectionAndKeyNamesInFileOrder) {
  Put("a.ini", kFixture);
  TIniFile ini(PathOf("a.ini"));
  // Each section once, whatever its case, and the keys of its first occurrence only.
  EXPECT_EQ(ini.ReadSections(), (std::vector<AnsiString>{"Main", "web", "Станция"_a, "Tail"}));
  // The lookup "main" ignores case. Both Port and port are listed, because ReadSection keeps
  // duplicate keys. Commented lines and Noequals are left out, and so is Later, which sits in the
  // second [Main].
  EXPECT_EQ(ini.ReadSection("main"), (std::vector<AnsiString>{"Name", "Port", "port", "Empty", "Spaces"}));
  EXPECT_EQ(ini.ReadSection("Tail"), std::vector<AnsiString>{"last"});
  EXPECT_TRUE(ini.ReadSection("None").empty());
  // A missing file gives no sections rather than an error.
  EXPECT_TRUE(TIniFile(PathOf("missing.ini")).ReadSections().empty());
}

TEST_F(RtlIniFile, ReadSemanticsTable) {
  Put("a.ini", kFixture);
  TIniFile ini(PathOf("a.ini"));
  // Quotes are stripped only when a trimmed value starts and ends with the same quote mark and is
  // at least two bytes long. So 'C:\Web' loses its quotes, while "abc' and a lone " are kept as
  // written. Padded is trimmed first and then unquoted, which keeps the inner blanks. Expr splits
  // only at the first '='.
  struct Case {
    std::string section, key, expected;
  } cases[] = {
      {"Main", "Name", "Station"},
      {"MAIN", "name", "Station"},
      {" main ", "  NAME ", "Station"},
      {"Main", "Port", "8080"},    // the first matching key and the first matching section
      {"Main", "Later", "<def>"},  // a later section of the same name does not count
      {"Main", "Hidden", "<def>"},
      {"Main", ";Hidden", "<def>"},
      {"Main", "Indented", "<def>"},
      {"Main", "Empty", ""},
      {"Main", "Spaces", ""},
      {"Main", "Noequals", "<def>"},
      {"Main", "Root", "<def>"},
      {"", "orphan", "<def>"},
      {"web", "Root", "C:\\Web"},
      {"WEB", "title", "Quoted"},
      {"web", "Mixed", "\"abc'"},
      {"web", "One", "\""},
      {"web", "Blank", ""},
      {"web", "Padded", "  in quotes  "},
      {"web", "Inner", "a \"b\" c"},
      {"web", "Expr", "a=b"},
      {std::string("СТАНЦИЯ"_a), std::string("имя"_a), std::string("Насос №1"_a)},
      {std::string("станция"_a), "count", "42"},
      {"Tail", "last", "1"},
      {"Missing", "x", "<def>"},
      {"Main", "Missing", "<def>"},
  };
  // The streamed section and key name the failing row.
  for (const Case& c : cases)
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected) << "[" << c.section << "] " << c.key;

  const std::string st(std::string("Станция"_a));
  // The trailing blank of "42 " is trimmed before parsing.
  EXPECT_EQ(ini.ReadInteger(st, "Count", -1), 42);
  // A leading $ marks hexadecimal: 1F = 1*16 + 15 = 31.
  EXPECT_EQ(ini.ReadInteger(st, "Hex", -1), 31);
  EXPECT_EQ(ini.ReadInteger(st, "Bad", -1), -1);
  // 2147483648 is one past the largest 32-bit int, so the default is returned instead of a wrapped
  // value.
  EXPECT_EQ(ini.ReadInteger(st, "Big", -1), -1);
  EXPECT_EQ(ini.ReadInteger(st, "Missing", 7), 7);
  EXPECT_EQ(ini.ReadInteger("Main", "Port", 0), 8080);
  EXPECT_TRUE(ini.ReadBool(st, "On", false));
  EXPECT_FALSE(ini.ReadBool(st, "Off", true));
  // "yes" is neither 1 nor 0, so the default comes back whichever default is passed.
  EXPECT_TRUE(ini.ReadBool(st, "Word", true));
  EXPECT_FALSE(ini.ReadBool(st, "Word", false));
  EXPECT_TRUE(ini.ReadBool(st, "Missing", true));

  EXPECT_TRUE(ini.SectionExists("main"));
  EXPECT_TRUE(ini.SectionExists("Web"));
  EXPECT_TRUE(ini.SectionExists("tail"));
  EXPECT_FALSE(ini.SectionExists("Missing"));
  // A key with an empty value still exists; a commented-out key does not.
  EXPECT_TRUE(ini.ValueExists("Main", "empty"));
  EXPECT_FALSE(ini.ValueExists("Main", "Hidden"));
  EXPECT_FALSE(ini.ValueExists("Missing", "Name"));
}

TEST_F(RtlIniFile, CrLfFilesRead) {
  // Every line ends in CRLF, and a blank CRLF line separates the sections; the CR must not end up
  // in the values.
  Put("crlf.ini", "[A]\r\nx = 1 \r\ny='two'\r\n\r\n[B]\r\nx=3\r\n");
  TIniFile ini(PathOf("crlf.ini"));
  EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "y", ""), "two");
  EXPECT_EQ(ini.ReadString("B", "x", ""), "3");
}

// A byte order mark before the first header is no part of it; a rewrite keeps it.
TEST_F(RtlIniFile, AByteOrderMarkBeforeTheFirstHeaderIsSkippedAndKept) {
  Put("bom.ini", "\xEF\xBB\xBF[Main]\r\nPort=8080\r\n");
  TIniFile ini(PathOf("bom.ini"));
  // The BOM bytes before [Main] are skipped, so the header is still recognised.
  EXPECT_EQ(ini.ReadInteger("Main", "Port", 0), 8080);
  // The BOM line is not reported as a stray line either.
  EXPECT_TRUE(ini.ReadStrayLines().empty());
  ini.WriteString("Main", "Port", "9090");
  // The rewrite keeps both the BOM and the file's CRLF endings.
  EXPECT_EQ(Get("bom.ini"), "\xEF\xBB\xBF[Main]\r\nPort=9090\r\n");
}

TEST_F(RtlIniFile, StrayLinesAreTextAndKeysOutsideEverySection) {
  // Line numbers are 1-based. The comment and the blank line are not stray. "Main]" is not a
  // header, so it is stray text, and key=2 after it still lies outside any section. "no equals
  // sign" inside [Main] is stray with an empty key.
  Put("stray.ini", "top=1\n; comment\n\nMain]\nkey=2\n[Main]\nPort=1\nno equals sign\n[Other]\nx=3\n");
  const auto stray = TIniFile(PathOf("stray.ini")).ReadStrayLines();
  // ASSERT rather than EXPECT, so the indexing below never runs past the end.
  ASSERT_EQ(stray.size(), 4u);
  EXPECT_EQ(stray[0].number, 1);
  EXPECT_EQ(stray[0].key, "top");
  EXPECT_EQ(stray[1].number, 4);
  EXPECT_EQ(stray[1].key, "");
  EXPECT_EQ(stray[2].number, 5);
  EXPECT_EQ(stray[2].key, "key");
  EXPECT_EQ(stray[3].number, 8);
  EXPECT_EQ(stray[3].key, "");
}

TEST_F(RtlIniFile, EmptySectionDoesNotExist) {
  // A section holding only a comment and a blank line counts as absent.
  Put("e.ini", "[Empty]\n; only a comment\n\n[Full]\nk=v\n");
  TIniFile ini(PathOf("e.ini"));
  EXPECT_FALSE(ini.SectionExists("Empty"));
  EXPECT_TRUE(ini.SectionExists("Full"));
}

TEST_F(RtlIniFile, MissingFileReadsDefaults) {
  TIniFile ini(PathOf("none.ini"));
  EXPECT_EQ(ini.ReadString("A", "b", "def"), "def");
  EXPECT_EQ(ini.ReadInteger("A", "b", 5), 5);
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_FALSE(ini.ValueExists("A", "b"));
}

// what labels the failing case; before and after are the full file bytes around one WriteString
// call.
struct WriteCase {
  const char* what;
  std::string before;
  std::string section, key, value;
  std::string after;
};

TEST_F(RtlIniFile, WriteKeepsEveryOtherByte) {
  const std::string cyr = std::string("Станция"_a);
  // A replaced line becomes key=value with the caller's spelling of the key, and it keeps its own
  // line end (LF, CRLF or none). New lines always end in CRLF. A new key goes after the last
  // non-blank line of the first section with that name, even when that line is a comment above the
  // next header. If the last line has no line end, a CRLF is added first: "[A]\nx=1" plus y=2
  // gives "[A]\nx=1\r\ny=2\r\n". A file ending in a lone CR gets nothing extra.
  const WriteCase cases[] = {
      {"replace a key, keep the LF of its line", "; c\n[Main]\nName=Old\nPort=8080\n\n[Web]\nPort=1\n",
       "main", "port", "1234", "; c\n[Main]\nName=Old\nport=1234\n\n[Web]\nPort=1\n"},
      {"replace an oddly spaced key: only that line changes", "[Main]\n  Name =  Station  \r\nX=1\n", "Main",
       "Name", "New", "[Main]\nName=New\r\nX=1\n"},
      {"replace the first of duplicate keys", "[A]\nk=1\nK=2\n", "a", "k", "3", "[A]\nk=3\nK=2\n"},
      {"replace in a last line without line end", "[A]\nk=1", "A", "k", "2", "[A]\nk=2"},
      {"add a key after the section's last non-blank line", "[Main]\nName=x\n\n; about web\n[Web]\nPort=1\n",
       "Main", "New", "v", "[Main]\nName=x\n\n; about web\nNew=v\r\n[Web]\nPort=1\n"},
      {"add a key before trailing blank lines", "[A]\nx=1\n\n\t\n\n", "A", "y", "2",
       "[A]\nx=1\ny=2\r\n\n\t\n\n"},
      {"add a key to a section holding only its header", "[A]\n\n[B]\nk=1\n", "A", "y", "2",
       "[A]\ny=2\r\n\n[B]\nk=1\n"},
      {"add a key when the file's last line has no line end", "[A]\nx=1", "A", "y", "2",
       "[A]\nx=1\r\ny=2\r\n"},
      {"add to the first of two sections of the same name", "[A]\nx=1\n[B]\n[A]\ny=1\n", "A", "y", "2",
       "[A]\nx=1\ny=2\r\n[B]\n[A]\ny=1\n"},
      {"a commented key is not the key", "[A]\n;k=1\n", "A", "k", "2", "[A]\n;k=1\nk=2\r\n"},
      {"append a section to a file ending in LF", "; c\n[A]\nx=1\n\n", "New", "k", "v",
       "; c\n[A]\nx=1\n\n[New]\r\nk=v\r\n"},
      {"append a section to a file without a last line end", "[A]\nx=1", "B", "k", "v",
       "[A]\nx=1\r\n[B]\r\nk=v\r\n"},
      {"append a section to a file ending in CR", "[A]\rx=1\r", "B", "k", "v", "[A]\rx=1\r[B]\r\nk=v\r\n"},
      {"append a section to an empty file", "", "S", "k", "v", "[S]\r\nk=v\r\n"},
      {"cp1251 bytes kept as they are",
       std::string("[") + cyr + "]\n\x98\xFF\x80=\xA0\n" + std::string("Имя=старое"_a) + "\n",
       std::string("СТАНЦИЯ"_a), std::string("ИМЯ"_a), std::string("новое"_a),
       std::string("[") + cyr + "]\n\x98\xFF\x80=\xA0\n" + std::string("ИМЯ=новое"_a) + "\n"},
      {"value written as given, blanks and quotes included", "[A]\nk=1\n", "A", "k", " 'q' ",
       "[A]\nk= 'q' \n"},
  };
  int n = 0;
  for (const WriteCase& c : cases) {
    // A separate file per case keeps one case's rewrite from feeding the next.
    std::string name = "w" + std::to_string(n++) + ".ini";
    Put(name, c.before);
    TIniFile ini(PathOf(name));
    ini.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(Get(name), c.after) << c.what;
  }
}

TEST_F(RtlIniFile, WriteToTheBigFixtureChangesOneLine) {
  Put("big.ini", kFixture);
  TIniFile ini(PathOf("big.ini"));
  ini.WriteString("WEB", "title", "New title");
  std::string expected = kFixture;
  const std::string old_line = "Title=\"Quoted\"";
  // Only the Title line differs: it now carries the caller's lower-case key and the new value, and
  // every other byte of the fixture is unchanged.
  expected.replace(expected.find(old_line), old_line.size(), "title=New title");
  EXPECT_EQ(Get("big.ini"), expected);
  // The same object returns the written value, with the key looked up ignoring case.
  EXPECT_EQ(ini.ReadString("web", "Title", ""), "New title");

  ini.WriteString("Tail", "added", "x");
  // The fixture's last line, last=1, has no line end, so a CRLF goes in before the added key.
  expected += "\r\nadded=x\r\n";
  EXPECT_EQ(Get("big.ini"), expected);

  ini.WriteInteger("Fresh", "n", -5);
  // No [Fresh] section exists, so a new header and key are appended at the end; WriteInteger
  // writes -5 as signed decimal text.
  expected += "[Fresh]\r\nn=-5\r\n";
  EXPECT_EQ(Get("big.ini"), expected);
  EXPECT_EQ(ini.ReadInteger("fresh", "N", 0), -5);
}

TEST_F(RtlIniFile, WriteCreatesAMissingFile) {
  TIniFile ini(PathOf("new.ini"));
  // The first write creates the file with a [Main] header, the second adds to that section, and
  // the third appends [Other].
  ini.WriteString("Main", "Name", "Station");
  ini.WriteInteger("Main", "Port", 8080);
  ini.WriteString("Other", "x", "1");
  EXPECT_EQ(Get("new.ini"), "[Main]\r\nName=Station\r\nPort=8080\r\n[Other]\r\nx=1\r\n");
  EXPECT_EQ(ini.ReadString("main", "name", ""), "Station");
  EXPECT_EQ(ini.ReadInteger("main", "port", 0), 8080);
}

TEST_F(RtlIniFile, PathGoesThroughFsPath) {
  std::filesystem::create_directory(dir_ + "/Configurator");
  std::ofstream(dir_ + "/Configurator/Stations.ini", std::ios::binary) << "[A]\nk=1\n";
  // Backslashes and wrong letter case are resolved against the existing Configurator/Stations.ini.
  TIniFile ini(dir_ + "\\configurator\\STATIONS.INI");
  EXPECT_EQ(ini.ReadString("a", "K", ""), "1");
  ini.WriteString("A", "k", "2");
  // The existing line keeps its LF ending.
  EXPECT_EQ(Get("Configurator/Stations.ini"), "[A]\nk=2\n");
  // No lower-case folder is created beside the real one.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/configurator"));
}

// The names in the folder, to see that no scratch file stays behind.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorting makes the comparison independent of directory_iterator order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RtlIniFile, AWriteThatDoesNotFitLeavesTheOldFileWhole) {
  // A file-size limit below the new file's size stands in for a full disk.
  const std::string before =
      "[paths]\r\nProject=C:\\Proj\r\n" + std::string(200, ';') + "\r\n[options]\r\nA=1\r\n";
  Put("s.ini", before);
  // The file-size limit and the ignored signal are set only in a child process, so they do not
  // affect the test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
  // process.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 100 bytes is below the size of before, which has 200 semicolons alone.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Exit code 3 means EInOutError, 4 any other exception, and 0 no exception. _exit skips the
    // runner's exit handlers in the child.
    try {
      TIniFile(PathOf("s.ini")).WriteString("snapshot", "Current", "0");
    } catch (const EInOutError&) {
      ::_exit(3);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the failed write raises EInOutError";
  EXPECT_EQ(Get("s.ini"), before);
  // The old bytes are intact and no scratch file is left in the folder.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"s.ini"});
}

TEST_F(RtlIniFile, ARewriteKeepsTheModeAndALinkedFileStaysLinked) {
  Put("s.ini", "[A]\nk=1\n");
  // An unusual mode, so the check shows that the rewrite kept it rather than falling back to a
  // default.
  ASSERT_EQ(::chmod(PathOf("s.ini").c_str(), 0640), 0);
  std::filesystem::create_directory(dir_ + "/real");
  Put("real/t.ini", "[A]\nk=1\n");
  ASSERT_EQ(::chmod(PathOf("real/t.ini").c_str(), 0604), 0);
  // t.ini is a relative symlink into real/; the write must go through it to the target.
  std::filesystem::create_symlink("real/t.ini", PathOf("t.ini"));
  TIniFile(PathOf("s.ini")).WriteString("A", "k", "2");
  TIniFile(PathOf("t.ini")).WriteString("A", "k", "3");
  EXPECT_EQ(Get("s.ini"), "[A]\nk=2\n");
  EXPECT_EQ(Get("real/t.ini"), "[A]\nk=3\n");
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("s.ini").c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(PathOf("real/t.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("t.ini")));
  // Neither folder holds a leftover scratch file, and t.ini is still a link rather than a regular
  // file.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"real", "s.ini", "t.ini"}));
  EXPECT_EQ(Names(dir_ + "/real"), std::vector<std::string>{"t.ini"});
}

TEST_F(RtlIniFile, WriteFailureThrows) {
  TIniFile ini(PathOf("no/such/folder/x.ini"));
  // The folder chain does not exist, so the write fails with EInOutError.
  EXPECT_THROW(ini.WriteString("A", "k", "v"), EInOutError);
}

}  // namespace
