/*
 * Tests ReadSettings on an ini file written into a per-test temp folder: the required [paths]
 * keys, trailing-delimiter adjustments, [options] defaults for absent, non-integer and
 * non-positive values, log lines, and the [snapshot] section it adds when missing. Each test
 * writes the file with WriteIni, then Read runs ReadSettings and returns a thrown rtl::Exception's
 * message, or "" on success. SetUp calls ResetSettings first, so every test starts from the
 * initial globals.
 */
#include "Settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

namespace {

using rtl::operator""_a;

class SettingsTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test's name, so tests and parallel runs never
  // share files; TearDown removes it whole.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qx_settings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ini_path_ = (dir_ / "Quintrel.ini").string();
    log_path_ = (dir_ / "Quintrel.log").string();
    ResetSettings();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps CR LF and windows-1251 bytes exactly as given.
  void WriteIni(const std::string& text) { std::ofstream(ini_path_, std::ios::binary) << text; }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Reads and returns the exception text, or "" when the reading went through.
  std::string Read() {
    rtl::TIniFile ini(ini_path_);
    try {
      ReadSettings(ini, log_path_);
    } catch (const rtl::Exception& e) {
      return e.Message();
    }
    return "";
  }

  std::filesystem::path dir_;
  std::string ini_path_, log_path_;
};

// All five required path keys; only WebProjectDir ends in a delimiter, which lets the tests see
// delimiters added and removed.
const char* const kPaths =
    "[paths]\r\nProject=C:\\Proj\\demo.prj\r\nWebServerDir=D:\\www\r\nWebProjectDir=scada\\\r\n"
    "QuarvelBin=C:\\Bin\r\nShemasDir=C:\\Shemas\r\n";

// The bound of an events database's calls: never unbounded.
TEST_F(SettingsTest, EventsDatabaseBound) {
  // Absent, valid, zero, negative and non-integer values; only a positive integer is taken, every
  // other case gives 10000.
  const std::pair<const char*, int32_t> cases[] = {
      {"", 10000},
      {"TimeOutEventsDB=2500\r\n", 2500},
      {"TimeOutEventsDB=0\r\n", 10000},
      {"TimeOutEventsDB=-1\r\n", 10000},
      {"TimeOutEventsDB=x\r\n", 10000},
  };
  for (const auto& [line, bound] : cases) {
    // Preset to 1, so a value that ReadSettings left alone would show up as 1 instead of the
    // expected bound.
    TimeOutEventsDB = 1;
    WriteIni(std::string(kPaths) + "[options]\r\n" + line);
    ASSERT_EQ(Read(), "");
    EXPECT_EQ(TimeOutEventsDB, bound) << line;
  }
}

// The ceiling of an event-list answer's lines: never unbounded.
TEST_F(SettingsTest, EventListCeiling) {
  const std::pair<const char*, int32_t> cases[] = {
      {"", 100000},
      {"EventListMaxLines=500\r\n", 500},
      {"EventListMaxLines=0\r\n", 100000},
      {"EventListMaxLines=-3\r\n", 100000},
      {"EventListMaxLines=x\r\n", 100000},
  };
  for (const auto& [line, ceiling] : cases) {
    EventListMaxLines = 1;
    WriteIni(std::string(kPaths) + "[options]\r\n" + line);
    ASSERT_EQ(Read(), "");
    EXPECT_EQ(EventListMaxLines, ceiling) << line;
  }
}

TEST_F(SettingsTest, PathsAreAdjustedAndOptionsGetDefaults) {
  WriteIni(std::string(kPaths) + "[options]\r\nLifeTimeSess=abc\r\nTimeOutUpd=500\r\n");
  ASSERT_EQ(Read(), "");
  EXPECT_EQ(Project, "C:\\Proj\\demo.prj");
  // WebServerDir, QuarvelBin and ShemasDir gain a trailing backslash, WebProjectDir loses its one,
  // and ReportDir stays empty because its key is absent.
  EXPECT_EQ(WebServerDir, "D:\\www\\");
  EXPECT_EQ(WebProjectDir, "scada");
  EXPECT_EQ(ReportDir, "");
  EXPECT_EQ(QuarvelBin, "C:\\Bin\\");
  EXPECT_EQ(ShemasDir, "C:\\Shemas\\");
  EXPECT_EQ(LifeTimeSess, 15);  // not an integer: the default
  EXPECT_EQ(TimeOutUpd, 500);
  EXPECT_EQ(TimeLockSess, 10);
  EXPECT_EQ(MaxCountErr, 10);
  EXPECT_EQ(MaxCountIpVar, 255);
  EXPECT_EQ(NuberOfDigits, 6);
  EXPECT_EQ(PeriodPollingGroupPassp, 1000);
  EXPECT_EQ(LifeTimeReport, 15);
  EXPECT_EQ(MaxCountSnapShots, 100000);
  EXPECT_TRUE(ChangeParamValue);
  EXPECT_TRUE(ChangeParamQuality);
  EXPECT_FALSE(ChangeParamTime);
  EXPECT_FALSE(IsGetEventChange);
  // Current comes from [snapshot]; with no such section it is 0.
  EXPECT_EQ(Current, 0);
  const std::string log = ReadFile(log_path_);
  // The log is written in windows-1251, so the expected prefix uses the _a literal.
  EXPECT_NE(log.find("Путь к проекту: "_a + "C:\\Proj\\demo.prj\r\n"), std::string::npos);
  EXPECT_NE(log.find("Путь к исполняемым файлам SCADA-системы: "_a + "C:\\Bin\\\r\n"), std::string::npos);
}

TEST_F(SettingsTest, ServerDirAlwaysGainsADelimiterAndReportDirOnlyWhenSet) {
  WriteIni(
      "[paths]\r\nProject=p\r\nWebServerDir=D:\\www\\\r\nWebProjectDir=a\\\\\r\nReportDir=R:\\out\r\n"
      "QuarvelBin=b\r\nShemasDir=s\r\n");
  ASSERT_EQ(Read(), "");
  // WebServerDir gains a delimiter even when it already ends in one: "D:\www\" becomes "D:\www\\".
  EXPECT_EQ(WebServerDir, "D:\\www\\\\");
  // The source "a\\\\" is "a" with two backslashes; removing one leaves "a\".
  EXPECT_EQ(WebProjectDir, "a\\");  // only one delimiter goes
  EXPECT_EQ(ReportDir, "R:\\out\\");
}

TEST_F(SettingsTest, MissingPathKeyStopsWithItsTextAndLeavesLaterSettingsInitial) {
  struct Case {
    std::string drop;
    std::string error;
  };
  const Case cases[] = {
      {"Project", "Ошибка при чтении пути проекта !"_a},
      {"WebServerDir", "Ошибка при чтении пути Web сервера !"_a},
      {"WebProjectDir", "Ошибка при чтении пути Web проекта !"_a},
      {"QuarvelBin", "Ошибка при чтении пути к исполняемым файлам SCADA-системы!"_a},
      {"ShemasDir", "Ошибка при чтении пути к Shemas!"_a},
  };
  // Each case drops one required key; ResetSettings runs per case so values from the previous case
  // cannot hide a missing read.
  for (const auto& c : cases) {
    ResetSettings();
    std::string text = kPaths;
    size_t at = text.find(c.drop + "=");
    // Erases from the key to just past the following CR LF (the +2), removing the whole line.
    text.erase(at, text.find("\r\n", at) + 2 - at);
    WriteIni(text + "[options]\r\nTimeOutUpd=500\r\nMaxCountIpVar=7\r\n");
    EXPECT_EQ(Read(), c.error) << c.drop;
    // Reading stops at the missing key, so options after it stay at their reset value of 0;
    // LifeTimeSess does not even get its default of 15.
    EXPECT_EQ(TimeOutUpd, 0) << c.drop;
    EXPECT_EQ(MaxCountIpVar, 0) << c.drop;
    EXPECT_EQ(LifeTimeSess, 0) << c.drop;
  }
  // A value written as -1 counts as missing.
  ResetSettings();
  // A value of -1 is treated as the key being absent, and Project stays empty.
  WriteIni("[paths]\r\nProject=-1\r\n");
  EXPECT_EQ(Read(), "Ошибка при чтении пути проекта !"_a);
  EXPECT_EQ(Project, "");
}

TEST_F(SettingsTest, MissingSnapshotSectionIsAddedKeepingEveryOtherByte) {
  // LF line ends, a comment and spaces around a value; the original bytes must remain as the
  // file's prefix, with the section appended after them.
  const std::string original = std::string(kPaths) + "; comment\n[options]\nLifeTimeSess = 20 \n";
  WriteIni(original);
  ASSERT_EQ(Read(), "");
  EXPECT_EQ(LifeTimeSess, 20);
  const std::string after = ReadFile(ini_path_);
  ASSERT_EQ(after.compare(0, original.size(), original), 0) << after;
  EXPECT_NE(after.find("[snapshot]"), std::string::npos);
  EXPECT_NE(after.find("Current=0"), std::string::npos);

  // The second start reads what the first wrote and changes nothing.
  ResetSettings();
  ASSERT_EQ(Read(), "");
  EXPECT_EQ(ReadFile(ini_path_), after);
}

TEST_F(SettingsTest, ASnapshotSectionThatCannotBeWrittenIsLoggedAndTheFileStaysWhole) {
  const std::string original =
      std::string(kPaths) + "[options]\r\nLifeTimeSess=20\r\n; " + std::string(1000, '-') + "\r\n";
  WriteIni(original);
  // The file-size limit and the ignored signal are set in a child process, so they never touch the
  // test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file-size limit below the rewritten file's size stands in for a full disk; the log line is short
    // enough to fit under it.
    ::signal(SIGXFSZ, SIG_IGN);
    // Original size plus 4 lets the file as written stay, while any rewrite that appends the
    // section goes over the limit.
    const rlimit limit{original.size() + 4, original.size() + 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = Read();
    ::_exit(error.empty() && LifeTimeSess == 20 && Current == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "every setting is read and the start-up goes on";
  // The failed write left the ini file exactly as it was.
  EXPECT_EQ(ReadFile(ini_path_), original);
  // The log is in windows-1251 and is converted to UTF-8 to search for the UTF-8 literal.
  const std::string log = rtl::Cp1251ToUtf8(ReadFile(log_path_));
  EXPECT_NE(log.find("Не могу записать конфигурационный файл " + ini_path_), std::string::npos) << log;
}

TEST_F(SettingsTest, CurrentIsReadFromAnExistingSnapshotSection) {
  WriteIni(std::string(kPaths) + "[snapshot]\r\nCurrent=4711\r\n");
  ASSERT_EQ(Read(), "");
  EXPECT_EQ(Current, 4711);
}

}  // namespace
