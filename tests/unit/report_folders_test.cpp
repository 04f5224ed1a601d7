/*
 * Exercises the report-folder helpers against a real directory tree made per test under the system
 * temp folder: rotation of the site's temp folder, expiry of report folders named by a
 * Base64-encoded GUID text, deletion by mask, and small name, sheet-list and error helpers. The
 * fixture builds the tree and stamps each entry's times at offsets from an even base time, so each
 * test decides which entry counts as earliest. Directories handed to the code under test end in a
 * backslash. TearDown puts the global LifeTimeReport back to 0 and removes the whole tree.
 */
#include "Reportfolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "Qvdatetime.h"
#include "Reportbuild.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "servers/guid.h"

namespace fs = std::filesystem;

namespace {

class ReportFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs and tests apart; remove_all clears a tree left by an
    // earlier run.
    root_ = fs::temp_directory_path() / ("qx_repfold_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(Temp() / "RepList");
    fs::create_directories(root_ / "reports");
    log_ = (root_ / "ext.log").string();
    // Three hours back and rounded down to an even second, so offsets 0 and 1 share one two-second
    // step and offsets up to 9001 still lie in the past.
    base_ = (::time(nullptr) - 3 * 3600) / 2 * 2;
  }
  void TearDown() override {
    LifeTimeReport = 0;
    fs::remove_all(root_);
  }
  fs::path Temp() const { return root_ / "site" / "temp"; }
  std::string Site() const { return (root_ / "site").string(); }
  std::string ReportDir() const { return (root_ / "reports").string() + "\\"; }
  // An entry of temp written at base + seconds; the base is an even number of seconds.
  void File(const std::string& name, int seconds) {
    std::ofstream(Temp() / name) << "x";
    Stamp(Temp() / name, seconds);
  }
  void Folder(const std::string& name, int seconds) {
    fs::create_directories(Temp() / name);
    // The folder is stamped after its file is written, since writing the file would move the
    // folder's own time.
    std::ofstream(Temp() / name / "Sheet0.htm") << "x";
    Stamp(Temp() / name, seconds);
  }
  void Stamp(const fs::path& p, int seconds) const {
    const timespec t[2] = {{base_ + seconds, 0}, {base_ + seconds, 0}};
    // Sets access and modification time alike; a failed ASSERT here ends only this helper, not the
    // calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
  }
  // Pictures named {Fnnn}.gif, from seconds 100 on, one a minute.
  void Pictures(int n) {
    // For n = 3: {F100} at 100, {F101} at 160, {F102} at 220, all later than entries stamped at 0
    // to 99.
    for (int i = 0; i < n; ++i) File("{F" + std::to_string(100 + i) + "}.gif", 100 + 60 * i);
  }
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Temp())) out.insert(e.path().filename().string());
    return out;
  }
  // The shape IsReportFolderName accepts.
  static std::string NewFolderName() { return Base64Encode(servers::GuidToString(servers::NewGuid())); }
  // The creation time of a folder as the expiry reads it, in local time.
  static rtl::TDateTime CreatedLocal(const fs::path& p) {
    struct statx sx {};
    // Birth time is reported only where the file system records it; the modification time stands
    // in otherwise.
    EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return UTCToLocalTime(FileTimeToUTCDateTime(rtl::UnixToFileTime(t.tv_sec, t.tv_nsec)));
  }

  fs::path root_;
  std::string log_;
  time_t base_ = 0;
};

TEST_F(ReportFoldersTest, FortyNineEntriesStayAndTheFiftiethMakesTheEarliestGo) {
  // 48 pictures and {OLD} make 49 counted entries, so nothing goes; {NEW} makes 50 and the
  // earliest, {OLD} at 0, is removed.
  Pictures(48);
  File("{OLD}.gif", 0);
  RotateTempFolder(Site(), log_);
  EXPECT_EQ(Entries().size(), 50u);  // 49 counted and RepList
  File("{NEW}.gif", 9000);
  RotateTempFolder(Site(), log_);
  EXPECT_EQ(Entries().size(), 50u);
  EXPECT_FALSE(Entries().count("{OLD}.gif"));
  EXPECT_TRUE(Entries().count("RepList"));
}

TEST_F(ReportFoldersTest, RepListIsNeverCountedOrRemoved) {
  Pictures(49);
  // RepList is earliest of all yet, with 49 pictures, the count stays below 50 and nothing is
  // removed.
  Stamp(Temp() / "RepList", -3600);  // the oldest of all
  RotateTempFolder(Site(), log_);
  EXPECT_EQ(Entries().size(), 50u);
  EXPECT_TRUE(fs::is_directory(Temp() / "RepList"));
}

TEST_F(ReportFoldersTest, AReportPageGoesWithItsFilesFolderAndAPictureAlone) {
  // 47 pictures, the page, its folder and {S} make 50; the page at 0 is earliest and takes its
  // folder along although that is stamped 5000, leaving 48.
  Pictures(47);
  File("{R}.html", 0);
  Folder("{R}_files", 5000);
  File("{S}.gif", 1);
  RotateTempFolder(Site(), log_);
  EXPECT_FALSE(Entries().count("{R}.html"));
  EXPECT_FALSE(Entries().count("{R}_files"));
  EXPECT_TRUE(Entries().count("{S}.gif"));
  // Now the picture is earliest, but only 48 are counted: nothing goes.
  RotateTempFolder(Site(), log_);
  EXPECT_TRUE(Entries().count("{S}.gif"));
  // Two more make 50 again, and {S} at 1 is now earliest.
  File("{T}.gif", 9000);
  File("{U}.gif", 9001);
  RotateTempFolder(Site(), log_);
  EXPECT_FALSE(Entries().count("{S}.gif"));
  EXPECT_EQ(Entries().size(), 50u);
}

TEST_F(ReportFoldersTest, AnEarliestFilesFolderTakesItsPageAlong) {
  // 48 pictures plus folder and page make 50; the folder at 0 goes with its page, leaving 48 plus
  // RepList.
  Pictures(48);
  Folder("{R}_files", 0);
  File("{R}.html", 5000);
  RotateTempFolder(Site(), log_);
  EXPECT_FALSE(Entries().count("{R}_files"));
  EXPECT_FALSE(Entries().count("{R}.html"));
  EXPECT_EQ(Entries().size(), 49u);
}

TEST_F(ReportFoldersTest, TimesCountAtTwoSecondsAndTiesGoByName) {
  // 48 pictures and two more make 50, so exactly one goes.
  Pictures(48);
  // Both within one two-second step, the later one first by name.
  File("{A}.gif", 1);
  File("{B}.gif", 0);
  RotateTempFolder(Site(), log_);
  EXPECT_FALSE(Entries().count("{A}.gif"));
  EXPECT_TRUE(Entries().count("{B}.gif"));
}

TEST_F(ReportFoldersTest, AReportFolderGoesWithEverythingInsideIt) {
  // A web-page export holds folders of its own, as a real report server writes it.
  Pictures(48);
  File("{R}.html", 0);
  Folder("{R}_files", 1);
  // Nested folders with files check that removal reaches every level.
  fs::create_directories(Temp() / "{R}_files" / "images" / "deep");
  std::ofstream(Temp() / "{R}_files" / "images" / "deep" / "a.png") << "x";
  std::ofstream(Temp() / "{R}_files" / "images" / "b.png") << "x";
  RotateTempFolder(Site(), log_);
  EXPECT_FALSE(Entries().count("{R}.html"));
  EXPECT_FALSE(fs::exists(Temp() / "{R}_files"));
  EXPECT_EQ(Entries().size(), 49u);
}

TEST_F(ReportFoldersTest, AnEntryThatCannotGoIsSkippedForTheNextEarliest) {
  // A name outside the code page cannot be named back to the file system, so it can never be removed.
  Pictures(48);
  File("报告.gif", 0);
  File("{B}.gif", 2);
  for (int render = 0; render < 4; ++render) {
    RotateTempFolder(Site(), log_);
    EXPECT_EQ(Entries().size(), 50u) << "render " << render;  // 49 counted and RepList
    File("{N" + std::to_string(render) + "}.gif", 9000 + 2 * render);
  }
  EXPECT_TRUE(Entries().count("报告.gif"));
  EXPECT_FALSE(Entries().count("{B}.gif"));
  EXPECT_FALSE(Entries().count("{F100}.gif"));
  EXPECT_FALSE(Entries().count("{F101}.gif"));
  EXPECT_FALSE(Entries().count("{F102}.gif"));
  EXPECT_TRUE(Entries().count("{F103}.gif"));
}

TEST_F(ReportFoldersTest, RemovalNeverFollowsALinkOrLeavesTemp) {
  // Each case starts from 49 pictures plus its own entry at 0, so rotation removes exactly that
  // entry; it must be gone even as a dangling link, while files outside temp, the site's x.gif and
  // {F100} survive.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "keep.txt") << "x";
  std::ofstream(outside / "inner" / "keep.txt") << "x";
  std::ofstream(root_ / "site" / "x.gif") << "x";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string entry;
  } cases[] = {
      {"a link inside a report folder",
       [&] {
         Folder("{L}_files", 0);
         fs::create_directory_symlink(outside, Temp() / "{L}_files" / "link");
         Stamp(Temp() / "{L}_files", 0);
       },
       "{L}_files"},
      {"a report folder that is a link",
       [&] {
         fs::create_directory_symlink(outside, Temp() / "{K}_files");
         // AT_SYMLINK_NOFOLLOW stamps the link itself; the target is stamped at base too, so the
         // entry is earliest whichever time is read.
         const timespec t[2] = {{base_, 0}, {base_, 0}};
         ::utimensat(AT_FDCWD, (Temp() / "{K}_files").c_str(), t, AT_SYMLINK_NOFOLLOW);
         Stamp(outside, 0);
       },
       "{K}_files"},
      {"a name holding the path delimiter of the settings", [&] { File("..\\x.gif", 0); }, "..\\x.gif"},
  };
  for (const Case& c : cases) {
    // Everything but RepList is cleared between cases.
    for (const auto& e : fs::directory_iterator(Temp()))
      if (e.path().filename() != "RepList") fs::remove_all(e.path());
    Pictures(49);
    c.make();
    RotateTempFolder(Site(), log_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Temp() / c.entry))) << c.what;
    EXPECT_TRUE(Entries().count("{F100}.gif")) << c.what;
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << c.what;
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt")) << c.what;
    EXPECT_TRUE(fs::exists(root_ / "site" / "x.gif")) << c.what;
  }
}

TEST_F(ReportFoldersTest, WithoutTempTheRotationMakesItThenRepList) {
  fs::remove_all(Temp());
  // The first rotation only makes temp; RepList appears on the next one.
  RotateTempFolder(Site(), log_);
  EXPECT_TRUE(fs::is_directory(Temp()));
  EXPECT_FALSE(fs::exists(Temp() / "RepList"));
  RotateTempFolder(Site(), log_);
  EXPECT_TRUE(fs::is_directory(Temp() / "RepList"));
}

TEST_F(ReportFoldersTest, ExpiryBoundaryIsStrictlyOlderThanTheLifeTime) {
  LifeTimeReport = 15;
  const std::string name = NewFolderName();
  const fs::path folder = root_ / "reports" / name;
  fs::create_directories(folder);
  std::ofstream(folder / "r.html") << "x";
  std::ofstream(folder / ".hidden") << "x";
  const rtl::TDateTime created = CreatedLocal(folder);
  // TDateTime counts days, so 15.0 / 1440 is fifteen minutes; exactly that age keeps the folder,
  // one second more removes it with its hidden file.
  ExpireReportFolders(ReportDir(), created + 15.0 / 1440);
  EXPECT_TRUE(fs::exists(folder / "r.html"));
  ExpireReportFolders(ReportDir(), created + 15.0 / 1440 + 1.0 / 86400);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ReportFoldersTest, ExpiryLeavesForeignEntriesBusyFoldersAndFoldersWithSubfolders) {
  LifeTimeReport = 1;
  const fs::path reports = root_ / "reports";
  fs::create_directories(reports / "archive");
  std::ofstream(reports / "notes.txt") << "x";
  // A name of the right shape that does not decode to a GUID text.
  const std::string not_guid = Base64Encode(std::string(38, 'x'));
  fs::create_directories(reports / not_guid);
  const std::string nested = NewFolderName();
  fs::create_directories(reports / nested / "sub");
  const std::string busy_name = NewFolderName();
  TReportFolder busy(ReportDir(), busy_name);
  ASSERT_TRUE(busy.Ok());
  // Path joins the directory and name and ends in a backslash.
  EXPECT_EQ(busy.Path(), ReportDir() + busy_name + "\\");
  // A day later is past the one-minute life time, so only the kinds of entry listed in the test
  // name keep these folders.
  ExpireReportFolders(ReportDir(), rtl::Now() + 1);
  EXPECT_TRUE(fs::is_directory(reports / "archive"));
  EXPECT_TRUE(fs::exists(reports / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(reports / not_guid));
  EXPECT_TRUE(fs::is_directory(reports / nested / "sub"));
  EXPECT_TRUE(fs::is_directory(reports / busy_name));
}

TEST_F(ReportFoldersTest, ABusyFolderExpiresOnceReleased) {
  LifeTimeReport = 1;
  const std::string name = NewFolderName();
  { TReportFolder f(ReportDir(), name); }
  ExpireReportFolders(ReportDir(), rtl::Now() + 1);
  EXPECT_FALSE(fs::exists(root_ / "reports" / name));
}

TEST_F(ReportFoldersTest, AFolderThatCannotBeMadeIsNotHeld) {
  // The parent folder does not exist, so the folder cannot be made.
  TReportFolder f(ReportDir() + "missing\\", NewFolderName());
  EXPECT_FALSE(f.Ok());
}

TEST_F(ReportFoldersTest, DeleteFilesByMaskDeletesMatchingFilesWhateverTheirNamesButNotFolders) {
  const fs::path d = root_ / "reports" / "d";
  fs::create_directories(d / "sub");
  for (const char* n : {"a.txt", ".hidden", "b.HTML", "c.html"}) std::ofstream(d / n) << "x";
  // Matching ignores case, so b.HTML goes; the later *.* also takes a name with a leading dot but
  // leaves the subfolder.
  DeleteFilesByMask(ReportDir() + "d\\", "*.html");
  EXPECT_FALSE(fs::exists(d / "b.HTML"));
  EXPECT_FALSE(fs::exists(d / "c.html"));
  EXPECT_TRUE(fs::exists(d / "a.txt"));
  DeleteFilesByMask(ReportDir() + "d\\", "*.*");
  EXPECT_FALSE(fs::exists(d / "a.txt"));
  EXPECT_FALSE(fs::exists(d / ".hidden"));
  EXPECT_TRUE(fs::is_directory(d / "sub"));
}

TEST(ReportFolderName, OnlyBase64OfABracedGuidText) {
  EXPECT_TRUE(IsReportFolderName(Base64Encode(servers::GuidToString(servers::NewGuid()))));
  // Lowercase digits pass; a short last group with a trailing character, or a text without braces,
  // fails.
  EXPECT_TRUE(IsReportFolderName(Base64Encode("{6f1d2c3a-9b8e-4a7d-8c61-2e5f4b3a1d90}")));
  EXPECT_FALSE(IsReportFolderName(Base64Encode("{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D9}x")));
  EXPECT_FALSE(IsReportFolderName(Base64Encode("6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90")));
  EXPECT_FALSE(IsReportFolderName("archive"));
}

TEST(SheetNames, EveryNameNeedsItsSeparator) {
  struct Case {
    std::string buffer;
    int32_t count;
    std::vector<std::string> names;
  };
  // A name counts only if its separator follows; "|" anywhere makes it the separator over code 1;
  // count caps the names, a larger count yields those present, and a NUL ends the buffer.
  const Case cases[] = {
      {"A|B|", 2, {"A", "B"}},
      {"A|B", 2, {"A"}},
      // A "|" anywhere wins over an earlier character of code 1.
      {std::string("A\x01"
                   "B|"),
       2,
       {std::string("A\x01"
                    "B")}},
      {std::string("A\x01"
                   "B\x01"),
       2,
       {"A", "B"}},
      {"A|B|C|", 2, {"A", "B"}},
      {"A|B|", 3, {"A", "B"}},
      {"|", 1, {""}},
      {"A|", 0, {}},
      {std::string("A|\0B|", 5), 2, {"A"}},
  };
  for (const Case& c : cases) {
    rtl::TStringList list;
    SplitSheetNames(c.buffer, c.count, list);
    std::vector<std::string> got(list.begin(), list.end());
    EXPECT_EQ(got, c.names) << c.buffer << " x" << c.count;
  }
}

TEST(PlainFileName, RefusesWhatCouldLeaveTheFolder) {
  // Refused: empty, either slash, a drive colon and any "..", even inside a name.
  for (const char* ok : {"report", "r.xls", "Сводка.pdf", "a.b.c"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
  for (const char* bad : {"", "../x", "..", "a/b", "a\\b", "c:x", "x..y"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
}

TEST(SystemError, TextOfTheSystemOrTheCodeInHex) {
  // Returns the raised message, or "not raised" if nothing was thrown.
  auto message = [](int32_t code) {
    try {
      RaiseSystemError(code);
    } catch (const rtl::Exception& e) {
      return e.Message();
    }
    return std::string("not raised");
  };
  EXPECT_EQ(message(ENOENT), "No such file or directory");
  // Codes without system text give eight uppercase hex digits: 100000 is 0x000186A0.
  EXPECT_EQ(message(static_cast<int32_t>(0x80040154u)), "Error Code - 0x80040154");
  EXPECT_EQ(message(100000), "Error Code - 0x000186A0");
  // Code 0 takes the current errno instead.
  errno = EACCES;
  EXPECT_EQ(message(0), "Permission denied");
}

}  // namespace
