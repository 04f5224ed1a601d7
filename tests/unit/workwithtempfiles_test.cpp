/*
 * Tests for the site's temp folder helpers: creating temp and its RepList subfolder, clearing
 * generated reports, deleting one report subfolder, and building the temp path from a site folder.
 * Each test gets its own site folder under the system temp directory, named after the process id
 * and the test name, plus a log file placed beside that folder which is handed to the helpers.
 */
#include "Workwithtempfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rtl/codepage.h"

namespace fs = std::filesystem;

namespace {

using rtl::operator""_a;

class TempFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the folder name gives every test its own empty site.
    site_ = fs::temp_directory_path() / ("qx_site_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(site_);
    fs::create_directories(site_);
    // The log sits beside the site folder, not inside it, so clearing the site cannot remove it
    // before the check that nothing was logged.
    log_ = (site_.parent_path() / (site_.filename().string() + ".log")).string();
  }
  void TearDown() override {
    fs::remove_all(site_);
    fs::remove(log_);
  }
  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // The site folder as the settings give it: Windows delimiters, cp1251.
  std::string Site() const {
    std::string s = site_.string();
    // The helpers receive the path with backslash separators, the form the settings use.
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  fs::path site_;
  std::string log_;
};

TEST_F(TempFoldersTest, EnsureMakesTempFirstAndRepListOnTheNextCall) {
  EnsureTempFolders(Site(), log_);
  EXPECT_TRUE(fs::is_directory(site_ / "temp"));
  // The first call makes only temp; RepList appears only on the second call.
  EXPECT_FALSE(fs::exists(site_ / "temp" / "RepList"));
  EnsureTempFolders(Site(), log_);
  EXPECT_TRUE(fs::is_directory(site_ / "temp" / "RepList"));
}

TEST_F(TempFoldersTest, ClearEmptiesReportsPicturesAndRepListAndMakesRepListAgain) {
  const fs::path temp = site_ / "temp";
  fs::create_directories(temp / "RepList");
  fs::create_directories(temp / "{A}_files");
  Touch(temp / "{A}.html");
  Touch(temp / "{A}_files" / "Sheet0.htm");
  Touch(temp / "{B}.png");
  Touch(temp / "RepList" / "rep.X.html");
  ClearTempFolder(Site(), log_);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
  // After clearing, only RepList remains, recreated empty.
  EXPECT_EQ(left, std::vector<std::string>{"RepList"});
  EXPECT_TRUE(fs::is_empty(temp / "RepList"));
}

TEST_F(TempFoldersTest, SubfolderDeletionTakesEverythingInsideButNoLinkedFolder) {
  const fs::path temp = site_ / "temp";
  const fs::path outside = site_ / "outside";
  fs::create_directories(temp / "{C}_files" / "deeper" / "deepest");
  fs::create_directories(outside);
  Touch(temp / "{C}_files" / "a.htm");
  Touch(temp / "{C}_files" / "deeper" / "deepest" / "b.png");
  Touch(outside / "keep.htm");
  // A directory link inside the subfolder points outside temp; the deletion must remove the link
  // without following it.
  fs::create_directory_symlink(outside, temp / "{C}_files" / "deeper" / "linked");
  EXPECT_TRUE(DeleteTempSubfolder(Site(), "{C}_files", log_));
  EXPECT_FALSE(fs::exists(temp / "{C}_files"));
  EXPECT_TRUE(fs::exists(outside / "keep.htm"));
  // A successful deletion writes nothing to the log.
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(DeleteTempSubfolder(Site(), "{C}_files", log_));  // nothing left to remove
}

TEST_F(TempFoldersTest, ClearWithoutTempDoesNothing) {
  ClearTempFolder(Site(), log_);
  EXPECT_FALSE(fs::exists(site_ / "temp"));
}

TEST(TempFolderPath, EmptySiteIsTheCurrentFolderNotTheRoot) {
  // An empty site gives the relative "temp", not a folder at the root, and a trailing separator on
  // the site is not doubled.
  EXPECT_EQ(TempFolder(""), "temp");
  EXPECT_EQ(TempFolder("D:\\www\\scada"), "D:\\www\\scada\\temp");
  EXPECT_EQ(TempFolder("D:\\www\\"), "D:\\www\\temp");
}

}  // namespace
