/*
 * Tests for the path layer that turns Windows-style path text into POSIX paths and performs file
 * operations with it. SetUp builds a temporary tree with mixed-case names, UTF-8 Cyrillic names, a
 * pair of names that differ only in case, and a Find folder for mask searches. It also saves the
 * working folder, which TearDown restores because several tests change it. FsPath resolution
 * underlies the file, folder, byte-I/O and FindFiles tests. The last two suites check the mask
 * matcher and the pure path-text helpers, and they touch no disk.
 */
#include "rtl/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"

namespace {

using namespace rtl;
namespace fs = std::filesystem;

class RtlPaths : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rtl_paths_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saved before any test can call current_path or SetCurrentDir.
    old_cwd_ = fs::current_path();
    Touch("Configurator/Stations.ini", "[A]\n");
    Touch("Configurator/Sub/Deep.txt", "deep");
    Touch("Данные/Отчёт.txt", "report");  // UTF-8 names on disk
    // Dup and DUP both exist, so these tests need a case-sensitive file system.
    Touch("Dup", "1");
    Touch("DUP", "2");
    Touch("Find/Alpha.txt", "12345");
    Touch("Find/beta.TXT", "");
    Touch("Find/gamma.ini", "");
    Touch("Find/README", "");
    Touch("Find/a.b.c", "");
    // A dot-file with no stem, used to show that FindFiles does not hide such names.
    Touch("Find/.hidden", "");
    Touch("Find/Отчёт.txt", "");
    // An empty subfolder, so the FindFiles results include a directory entry.
    fs::create_directory(dir_ + "/Find/Sub");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Touch(const std::string& rel, const std::string& bytes) const {
    // Parent folders are created as needed, so any relative name can be touched.
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << bytes;
  }
  // The temp folder as a cp1251 text with Windows delimiters.
  std::string Win(const std::string& rel_cp1251) const { return dir_ + "\\" + rel_cp1251; }

  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(RtlPaths, EmptyIsTheCurrentFolder) {
  // An empty path resolves to ".", so DirectoryExists("") is true.
  EXPECT_EQ(FsPath(""), ".");
  EXPECT_TRUE(DirectoryExists(""));
}

TEST_F(RtlPaths, AbsolutePathsMatchEachSegmentIgnoringCase) {
  const std::string d = dir_;
  struct Case {
    std::string in, out;
  } cases[] = {
      {Win("Configurator\\Stations.ini"), d + "/Configurator/Stations.ini"},
      {Win("configurator\\STATIONS.INI"), d + "/Configurator/Stations.ini"},
      {Win("CONFIGURATOR\\sub\\deep.TXT"), d + "/Configurator/Sub/Deep.txt"},
      {Win(std::string("ДАННЫЕ\\ОТЧЁТ.TXT"_a)), d + "/Данные/Отчёт.txt"},
      {Win(std::string("данные\\отчёт.txt"_a)), d + "/Данные/Отчёт.txt"},
      {Win("configurator\\NewDir\\x.ini"), d + "/Configurator/NewDir/x.ini"},  // the rest kept
      {Win("missing\\STATIONS.INI"), d + "/missing/STATIONS.INI"},
      {Win("configurator\\\\stations.ini"), d + "/Configurator/Stations.ini"},
      {Win("configurator\\"), d + "/Configurator/"},
      {Win("configurator\\..\\CONFIGURATOR\\stations.ini"), d + "/Configurator/../Configurator/Stations.ini"},
      {Win(".\\configurator"), d + "/./Configurator"},
      {Win("Dup"), d + "/Dup"},  // exact name wins
      {Win("DUP"), d + "/DUP"},
      {Win("dUp"), d + "/DUP"},  // several match: the smallest name, whatever the enumeration order
      {d + "/configurator/stations.ini", d + "/Configurator/Stations.ini"},
      {"/", "/"},
      {"\\", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(FsPath(c.in), c.out) << c.in;
  // Leading "/" kept, repeated ones collapsed.
  EXPECT_EQ(FsPath("//tmp"), "/tmp");
  EXPECT_EQ(FsPath("\\tmp"), "/tmp");
}

TEST_F(RtlPaths, RelativePathsStayRelative) {
  fs::current_path(dir_);
  // With the working folder set to dir_, results stay relative and carry no dir_ prefix.
  EXPECT_EQ(FsPath("configurator\\STATIONS.INI"), "Configurator/Stations.ini");
  EXPECT_EQ(FsPath("Configurator"), "Configurator");
  EXPECT_EQ(FsPath("configurator"), "Configurator");
  EXPECT_EQ(FsPath("missing\\x"), "missing/x");
  EXPECT_EQ(FsPath(".\\configurator\\stations.ini"), "./Configurator/Stations.ini");
  // dup has no exact match after ../.., so the smallest matching name, DUP, is picked.
  EXPECT_EQ(FsPath("configurator\\sub\\..\\..\\dup"), "Configurator/Sub/../../DUP");
  EXPECT_TRUE(FileExists("configurator\\STATIONS.INI"));
  EXPECT_EQ(ReadFileBytes("CONFIGURATOR\\SUB\\DEEP.TXT"), "deep");
  EXPECT_EQ(ReadFileBytes("данные\\отчёт.txt"_a), "report");
}

TEST_F(RtlPaths, ExistenceChecks) {
  EXPECT_TRUE(FileExists(Win("configurator\\stations.ini")));
  // FileExists is false for a folder.
  EXPECT_FALSE(FileExists(Win("configurator")));
  EXPECT_FALSE(FileExists(Win("nothing.ini")));
  EXPECT_TRUE(DirectoryExists(Win("CONFIGURATOR")));
  // A trailing backslash does not stop DirectoryExists from finding the folder.
  EXPECT_TRUE(DirectoryExists(Win("CONFIGURATOR\\")));
  EXPECT_FALSE(DirectoryExists(Win("configurator\\stations.ini")));
  EXPECT_FALSE(DirectoryExists(Win("nothing")));
}

TEST_F(RtlPaths, CreateAndRemove) {
  EXPECT_TRUE(CreateDir(Win("New")));
  // CreateDir returns false when the folder exists or its parent is missing; it never creates
  // parents.
  EXPECT_FALSE(CreateDir(Win("new")));  // exists, found ignoring case
  EXPECT_TRUE(fs::is_directory(dir_ + "/New"));
  EXPECT_FALSE(CreateDir(Win("no\\such\\parent")));

  // Creates the whole chain and reuses the existing New found ignoring case, so no separate "new"
  // folder appears.
  EXPECT_TRUE(ForceDirectories(Win("new\\a\\b\\c\\")));
  EXPECT_TRUE(fs::is_directory(dir_ + "/New/a/b/c"));
  // Already existing counts as success.
  EXPECT_TRUE(ForceDirectories(Win("NEW\\A")));
  // A file in the way makes it fail.
  EXPECT_FALSE(ForceDirectories(Win("configurator\\stations.ini\\x")));
  EXPECT_FALSE(ForceDirectories(""));

  fs::current_path(dir_);
  EXPECT_TRUE(ForceDirectories("rel\\one"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/rel/one"));

  // DeleteFile refuses folders and returns false for a missing file.
  EXPECT_FALSE(DeleteFile(Win("configurator")));  // a folder
  EXPECT_TRUE(DeleteFile(Win("configurator\\sub\\DEEP.TXT")));
  EXPECT_FALSE(fs::exists(dir_ + "/Configurator/Sub/Deep.txt"));
  EXPECT_FALSE(DeleteFile(Win("configurator\\sub\\DEEP.TXT")));

  // RemoveDir fails on a folder that still has entries.
  EXPECT_FALSE(RemoveDir(Win("configurator")));  // not empty
  EXPECT_TRUE(RemoveDir(Win("configurator\\SUB")));
  EXPECT_FALSE(fs::exists(dir_ + "/Configurator/Sub"));
}

TEST_F(RtlPaths, CurrentFolder) {
  ASSERT_TRUE(SetCurrentDir(Win("configurator\\SUB")));
  EXPECT_EQ(fs::current_path(), fs::canonical(dir_ + "/Configurator/Sub"));
  // GetCurrentDir gives the canonical path, so the comparison goes through fs::canonical.
  EXPECT_EQ(GetCurrentDir(), fs::canonical(dir_ + "/Configurator/Sub").string());
  EXPECT_FALSE(SetCurrentDir(Win("nothing")));
  ASSERT_TRUE(SetCurrentDir(Win("данные"_a)));
  // GetCurrentDir returns cp1251 text, which is converted back to UTF-8 before comparing with the
  // on-disk name.
  EXPECT_EQ(Cp1251ToUtf8(GetCurrentDir()), fs::canonical(dir_ + "/Данные").string());
}

TEST_F(RtlPaths, ReadAndWriteBytes) {
  // The bytes include a NUL, so the length is given explicitly instead of stopping at the first
  // zero.
  const std::string bytes("\0\x01\xFF\r\n\x98 \xCF\xF0\xE8\xE2\xE5\xF2", 14);
  WriteFileBytes(Win("bin.dat"), bytes);
  EXPECT_EQ(ReadFileBytes(Win("BIN.DAT")), bytes);
  // The existing bin.dat is found ignoring case and overwritten; no second file named BIN.DAT is
  // created.
  WriteFileBytes(Win("BIN.DAT"), "short");  // replaces the existing file, found ignoring case
  EXPECT_EQ(ReadFileBytes(Win("bin.dat")), "short");
  EXPECT_FALSE(fs::exists(dir_ + "/BIN.DAT"));
  // A zero-byte file reads back as an empty string rather than failing.
  WriteFileBytes(Win("empty"), "");
  EXPECT_EQ(ReadFileBytes(Win("empty")), "");
  WriteFileBytes(Win("Отчёт 2.txt"_a), "x");
  EXPECT_TRUE(fs::exists(dir_ + "/Отчёт 2.txt"));
}

TEST_F(RtlPaths, ReadAndWriteErrorsNameTheFile) {
  const std::string missing = Win("missing.txt");
  try {
    ReadFileBytes(missing);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    // The message contains the path exactly as passed in, so the user sees the name they gave.
    EXPECT_NE(e.Message().find(missing), std::string::npos) << e.Message();
  }
  const std::string bad = Win("no\\such\\folder\\f.txt");
  try {
    WriteFileBytes(bad, "x");
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_NE(e.Message().find(bad), std::string::npos) << e.Message();
  }
  // A folder can be neither read nor written as a file; both calls throw EInOutError.
  EXPECT_THROW(ReadFileBytes(Win("configurator")), EInOutError);  // a folder cannot be read
  EXPECT_THROW(WriteFileBytes(Win("configurator"), "x"), EInOutError);
}

// Keeps only the names, so FindFiles results can be compared with plain string lists.
std::vector<std::string> Names(const std::vector<TSearchRec>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Name);
  return out;
}

TEST_F(RtlPaths, FindFilesWithMasks) {
  const std::string otchet(std::string("Отчёт.txt"_a));
  using V = std::vector<std::string>;
  // Lists ".", "..", and hidden entries. The expected order, which EXPECT_EQ makes binding, sorts
  // names ignoring ASCII case, with the Cyrillic name last.
  const V all = {".",        "..",        ".hidden", "a.b.c", "Alpha.txt",
                 "beta.TXT", "gamma.ini", "README",  "Sub",   otchet};
  struct Case {
    std::string mask;
    V names;
  } cases[] = {
      {"*.*", all},
      {"*", all},
      {"*.txt", {"Alpha.txt", "beta.TXT", otchet}},
      {"*.TXT", {"Alpha.txt", "beta.TXT", otchet}},
      {"?eta.*", {"beta.TXT"}},
      {"readme", {"README"}},
      {"README.*", {"README"}},  // ".*" at the end also matches a name without a dot
      {"a*.*", {"a.b.c", "Alpha.txt"}},
      {"a*", {"a.b.c", "Alpha.txt"}},
      {"*.c", {"a.b.c"}},
      {"*.b", {}},
      {"*.b.*", {"a.b.c"}},
      {"sub", {"Sub"}},
      {"???", {"Sub"}},
      {"?", {"."}},
      {"??", {".."}},
      {".*", {".", "..", ".hidden"}},
      {"*a*", {"a.b.c", "Alpha.txt", "beta.TXT", "gamma.ini", "README"}},
      {std::string("ОТЧЁТ.*"_a), {otchet}},
      {std::string("отчет.*"_a), {}},  // е is not ё
      {"nothing", {}},
      {"", {}},
  };
  // Both the folder and the mask ignore case.
  for (const Case& c : cases) EXPECT_EQ(Names(FindFiles(Win("FIND"), c.mask)), c.names) << c.mask;
  EXPECT_TRUE(FindFiles(Win("missing"), "*.*").empty());
  // A path that names a file rather than a folder gives an empty result, not an error.
  EXPECT_TRUE(FindFiles(Win("find\\alpha.txt"), "*.*").empty());  // not a folder
  fs::current_path(dir_);
  EXPECT_EQ(Names(FindFiles("find", "*.ini")), V{"gamma.ini"});
}

TEST_F(RtlPaths, FindFilesFillsSizeKindAndTimes) {
  const std::string alpha = dir_ + "/Find/Alpha.txt";
  struct timespec times[2];
  times[0].tv_sec = 1709622489;  // 2024-03-05 07:08:09 UTC
  times[0].tv_nsec = 123456700;
  times[1] = times[0];
  // Sets both the access and modification times to a fixed instant with sub-second precision.
  ASSERT_EQ(::utimensat(AT_FDCWD, alpha.c_str(), times, 0), 0);
  // File times count 10,000,000 ticks per second, so 600ull * 10000000 below is a ten-minute
  // window.
  const uint64_t now_ft = UnixToFileTime(::time(nullptr), 0);

  std::vector<TSearchRec> recs = FindFiles(Win("find"), "*");
  // At least ".", ".." and some entries must be present before recs[0] and recs[1] are read.
  ASSERT_GE(recs.size(), 5u);
  EXPECT_EQ(recs[0].Name, ".");
  EXPECT_TRUE(recs[0].IsDirectory);
  EXPECT_EQ(recs[1].Name, "..");
  EXPECT_TRUE(recs[1].IsDirectory);
  bool seen_alpha = false, seen_sub = false;
  for (const TSearchRec& r : recs) {
    if (r.Name == "Alpha.txt") {
      seen_alpha = true;
      EXPECT_FALSE(r.IsDirectory);
      EXPECT_EQ(r.Size, 5u);
      EXPECT_EQ(r.LastWriteTime, UnixToFileTime(1709622489, 123456700));
      // 123456700 ns shows as .123, so milliseconds are truncated rather than rounded.
      EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", FileTimeToDateTime(r.LastWriteTime)),
                "2024-03-05 07:08:09.123");
      // Birth time, or the status-change time: now, give or take.
      EXPECT_GT(r.CreationTime, now_ft - 600ull * 10000000);
      EXPECT_LT(r.CreationTime, now_ft + 600ull * 10000000);
    }
    if (r.Name == "Sub") {
      seen_sub = true;
      EXPECT_TRUE(r.IsDirectory);
      // A folder reports size 0.
      EXPECT_EQ(r.Size, 0u);
      // Sub was created in SetUp, so its write time must be recent.
      EXPECT_GT(r.LastWriteTime, now_ft - 600ull * 10000000);
    }
  }
  EXPECT_TRUE(seen_alpha);
  EXPECT_TRUE(seen_sub);
}

TEST(RtlPathText, MatchesMaskTable) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.txt", "*.txt", true}, {"A.TXT", "*.txt", true}, {"a.txt", "*.*", true},
      {"abc", "*.*", true},     {"abc", "*", true},       {"", "*", true},
      {"abc", "a?c", true},     {"ac", "a?c", false},     {"abbc", "a?c", false},
      {"abc", "a*c", true},     {"ac", "a*c", true},      {"abcd", "a*c", false},
      {"a.b.c", "*.c", true},   {"abc", "abc.*", true},   {"abc.d", "abc.*", true},
      {"abcd", "abc.*", false}, {"abc", "abc.", false},   {"x.txt.bak", "*.txt", false},
      {"aaa", "*a", true},      {"ab", "*a", false},      {"mississippi", "m*iss*pi", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
  // Case folding also covers Cyrillic letters, Ё included.
  EXPECT_TRUE(MatchesMask("Ёлка.ini"_a, "ёлка.*"_a));
}

TEST(RtlPathText, Helpers) {
  EXPECT_EQ(IncludeTrailingBackslash(""), "\\");  // as the class library gives it
  // A "\" is added only when the text does not already end in "/" or "\".
  EXPECT_EQ(IncludeTrailingBackslash("C:\\Web"), "C:\\Web\\");
  EXPECT_EQ(IncludeTrailingBackslash("C:\\Web\\"), "C:\\Web\\");
  EXPECT_EQ(IncludeTrailingBackslash("/srv/web/"), "/srv/web/");
  EXPECT_EQ(IncludeTrailingBackslash("web"), "web\\");

  // Strips one trailing separator of either kind.
  EXPECT_EQ(ExcludeTrailingBackslash("C:\\Web\\"), "C:\\Web");
  EXPECT_EQ(ExcludeTrailingBackslash("/srv/web/"), "/srv/web");
  EXPECT_EQ(ExcludeTrailingBackslash("web"), "web");
  EXPECT_EQ(ExcludeTrailingBackslash(""), "");

  // Keeps everything up to and including the last "/" or "\", whichever comes later.
  EXPECT_EQ(ExtractFilePath("C:\\Web\\index.html"), "C:\\Web\\");
  EXPECT_EQ(ExtractFilePath("Configurator/Stations.ini"), "Configurator/");
  EXPECT_EQ(ExtractFilePath("a/b\\c"), "a/b\\");
  EXPECT_EQ(ExtractFilePath("file.txt"), "");
  EXPECT_EQ(ExtractFilePath("dir\\"), "dir\\");

  EXPECT_EQ(ExtractFileName("C:\\Web\\index.html"), "index.html");
  EXPECT_EQ(ExtractFileName("a/b\\c.txt"), "c.txt");
  EXPECT_EQ(ExtractFileName("file.txt"), "file.txt");
  // A path ending in a separator has an empty file name.
  EXPECT_EQ(ExtractFileName("dir\\"), "");

  // Only a dot after the last separator starts the extension.
  EXPECT_EQ(ChangeFileExt("Stations.ini", ".bak"), "Stations.bak");
  EXPECT_EQ(ChangeFileExt("a.b.c", ".d"), "a.b.d");
  EXPECT_EQ(ChangeFileExt("README", ".txt"), "README.txt");
  // The dot in "dir.d" sits before a separator, so the extension is appended rather than replacing
  // ".d\file".
  EXPECT_EQ(ChangeFileExt("dir.d\\file", ".txt"), "dir.d\\file.txt");
  EXPECT_EQ(ChangeFileExt("dir.d/file", ".txt"), "dir.d/file.txt");
  // An empty extension just removes the old one.
  EXPECT_EQ(ChangeFileExt("C:\\Web\\page.html", ""), "C:\\Web\\page");
  // A bare trailing dot counts as an empty extension and is replaced.
  EXPECT_EQ(ChangeFileExt("name.", ".x"), "name.x");
  EXPECT_EQ(ChangeFileExt("", ".x"), ".x");
}

}  // namespace
