// The report action through the web module, with a recording report server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Log.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "report_fakes.h"
#include "rtl/codepage.h"
#include "support/fake_ecb.h"
#include "support/warden_users.h"

namespace fs = std::filesystem;

namespace {

using qxtest::Enc;

// Report id sent with every request; Head expects it echoed in the repid attribute, and it is the
// id in the expected OpenReportById call.
const std::string kRepId = "{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90}";

// Splits the log into messages at CRLF, strips each line's time prefix, and converts the line from
// CP1251 to UTF-8. Text left after the last CRLF becomes a line of its own. A trailing CRLF adds
// no empty line, because pos then equals the size and the loop stops. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // A message's own line breaks continue it without a time prefix.
    const bool stamped = line.size() >= 25 && line[4] == '-' && line[23] == ':' && line[24] == ' ';
    // A prefixed line is taken to be 25 characters of prefix: '-' at index 4, then ": " at indexes
    // 23 and 24. Only the text after that prefix is kept.
    out.push_back(rtl::Cp1251ToUtf8(stamped ? line.substr(25) : line));
    pos = end + 2;
  }
  return out;
}

class GetReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of parallel runs and of different tests
    // apart. remove_all clears what an aborted earlier run left behind.
    root_ = fs::temp_directory_path() / ("qx_getrep_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "project");
    fs::create_directories(root_ / "reports");
    // These globals are read by the handler. TearDown zeroes or clears each of them so that no
    // test sees another's values.
    LifeTimeSess = 15;
    MaxCountIpVar = 255;
    MaxCountErr = 10;
    LifeTimeReport = 15;
    // The trailing backslash matters: FolderText and the expected export paths join the folder
    // name with backslashes too.
    ReportDir = (root_ / "reports").string() + "\\";
    Project = "P:\\demo\\";
    LogFileName = (root_ / "ext.log").string();
    ASSERT_TRUE(qxtest::AddWardenUser(root_ / "project", "user", "pw", "-"));
    // The Warden library is loaded only after the user file exists in the project folder. The
    // login must succeed, because every Report call sends this session.
    WardenDLL = std::make_unique<TWardenDLL_SH>();
    ASSERT_EQ(WardenDLL->LoadWardenDLL(QX_WARDEN_PATH, (root_ / "project").string() + "/"), 0);
    auto r = WardenDLL->LogIn("user", "pw", false, "ua", "ip", "10.0.0.1");
    ASSERT_EQ(r.Status, 0);
    sessid_ = Base64Encode(r.SessionId);
    // Set before the module is built, so the handler runs as in a started extension.
    ExtensionStarted = true;
    module_ = std::make_unique<TWebModuleMain>();
  }
  void TearDown() override {
    // The module goes before the Warden object it used. The checks below then require that no
    // report-server object is left alive and that COM init calls were balanced.
    module_.reset();
    WardenDLL.reset();
    ExtensionStarted = false;
    LifeTimeSess = MaxCountIpVar = MaxCountErr = LifeTimeReport = 0;
    ReportDir.clear();
    Project.clear();
    LogFileName.clear();
    EXPECT_EQ(servers::LiveServerObjects(), 0);
    EXPECT_EQ(servers::ComInitCount(), 0);
    fs::remove_all(root_);
  }
  qxtest::FakeEcb Get(const std::string& query) { return qxtest::Dispatch(*module_, "/getreport", query); }
  // Builds the standard request: session, IPVAR, this report id, then the caller's fields, which
  // must begin with '&'.
  std::string Report(const std::string& fields) {
    return Get("SESSID=" + Enc(sessid_) + "&IPVAR=ip&REPID=" + Enc(kRepId) + fields).response_body;
  }
  // The output folders made so far.
  std::vector<std::string> Folders() const {
    std::vector<std::string> out;
    // directory_iterator order is unspecified. Head and FolderText take at(0), so they need
    // exactly one folder, and at throws when there is none.
    for (const auto& e : fs::directory_iterator(root_ / "reports"))
      out.push_back(e.path().filename().string());
    return out;
  }
  // The expected opening tag of a successful answer. Its dir attribute is the name of the folder
  // just made, which is known only after the request.
  std::string Head(const std::string& from, const std::string& to) const {
    return "<rep status=\"0\" msg=\"OK\" repid=\"" + kRepId + "\" fdate=\"" + from + "\" tdate=\"" + to +
           "\" dir=\"" + Folders().at(0) + "\">";
  }
  // The folder's full path, with backslash separators and a trailing backslash, as passed to the
  // export calls.
  std::string FolderText() const { return (root_ / "reports").string() + "\\" + Folders().at(0) + "\\"; }
  std::vector<std::string> Log() const {
    // Binary mode keeps the CRLF pairs that Lines splits on.
    std::ifstream in(root_ / "ext.log", std::ios::binary);
    return Lines({std::istreambuf_iterator<char>(in), {}});
  }

  fs::path root_;
  std::string sessid_;
  std::unique_ptr<TWebModuleMain> module_;
  // Records every call the handler makes on the report server into script.calls. Its script fields
  // (results, sheet names) steer what the fake answers.
  qxtest::ServerFakes fakes_;
};

TEST_F(GetReportTest, SessionStepWritesNothingWithoutSessidAndRefusesAnUnknownSession) {
  // No SESSID means no answer at all: an empty body and no XML content type.
  auto none = Get("REPID=x");
  EXPECT_EQ(none.response_body, "");
  EXPECT_EQ(none.response_headers.find("text/xml"), std::string::npos);
  // A well-formed session id that no login issued gets status 2, and nothing reaches the server or
  // the disk.
  auto bad = Get("SESSID=" + Enc(Base64Encode("{00000000-0000-0000-0000-000000000000}")) + "&IPVAR=ip&FT=0");
  EXPECT_EQ(bad.response_body, "<rep status=\"2\" msg=\"нет доступа\"></rep>");
  EXPECT_TRUE(fakes_.script.calls.empty());
  EXPECT_TRUE(Folders().empty());
}

TEST_F(GetReportTest, SingleFileExportRunsTheWholeSequenceAndListsTheFile) {
  const std::string body =
      Report("&FNAME=r.html&FDATE=2024-03-05%2000:00:00&TDATE=2024-03-06%2000:00:00&FT=0");
  ASSERT_EQ(Folders().size(), 1u);
  // Each FNAME is listed once, with the name also used as the description.
  EXPECT_EQ(body, Head("2024-03-05 00:00:00", "2024-03-06 00:00:00") +
                      "<file name=\"r.html\" desc=\"r.html\"/></rep>");
  // The exact order and the pauses matter. The dates reach SetPeriod as day numbers: 2024-03-05
  // 00:00:00 becomes 45356 and the next day 45357.
  const std::vector<std::string> want = {
      "pause 1000",
      "create report server",
      "pause 1000",
      "SetProject P:\\demo\\",
      "pause 2000",
      "pause 1000",
      "OpenReportById " + kRepId,
      "SetWindowHandle set",
      "pause 1000",
      "SetPeriod 45356.000000 45357.000000",
      "pause 1000",
      "BuildOpenedReport 0",
      "ExportSingleFile " + FolderText() + "r.html 0",
  };
  EXPECT_EQ(fakes_.script.calls, want);
  // The folder name is Base64 of a braced GUID text.
  EXPECT_TRUE(servers::TryStringToGuid(Base64Decode(Folders()[0]))) << Folders()[0];
}

TEST_F(GetReportTest, SheetExportNamesTheSheetsByNumberAndNeedsASeparatorAfterEachName) {
  // Sheet names are '|'-terminated. With two names and two separators, both are listed and
  // numbered from 0.
  fakes_.script.sheet_names = "Давления|Температуры|";
  fakes_.script.sheet_count = 2;
  std::string body = Report("&FNAME=ignored&FT=1");
  EXPECT_EQ(body, Head("", "") + "<file name=\"sheet0.html\" desc=\"Давления\"/>" +
                      "<file name=\"sheet1.html\" desc=\"Температуры\"/></rep>");
  EXPECT_EQ(fakes_.script.calls.end()[-2], "pause 1000");
  // For FT=1 the FNAME is ignored. The export gets the fixed prefix "sheet", and the files are
  // listed as sheet<N>.html.
  EXPECT_EQ(fakes_.script.calls.back(), "ExportSheets " + FolderText() + "sheet 0 fresh");

  // Head needs exactly one folder, so the old one is removed before the second request.
  fs::remove_all(root_ / "reports");
  fs::create_directories(root_ / "reports");
  // B has no closing '|', so only A is listed, although sheet_count is still 2.
  fakes_.script.sheet_names = "A|B";
  body = Report("&FT=1");
  EXPECT_EQ(body, Head("", "") + "<file name=\"sheet0.html\" desc=\"A\"/></rep>");
}

TEST_F(GetReportTest, PdfExportAndKindsWithoutExport) {
  const std::string pdf = Report("&FNAME=r.pdf&FT=3");
  EXPECT_EQ(pdf, Head("", "") + "<file name=\"r.pdf\" desc=\"r.pdf\"/></rep>");
  EXPECT_EQ(fakes_.script.calls.back(), "ExportPdf " + FolderText() + "r.pdf 0");
  // Missing, unknown and non-numeric FT values behave like FT=2: the report is built but not
  // exported, and no file is listed.
  for (const std::string ft : {"&FT=2", "", "&FT=7", "&FT=x"}) {
    // Resets the folder and the recorded calls so that Head and calls.back() see this iteration
    // alone.
    fs::remove_all(root_ / "reports");
    fs::create_directories(root_ / "reports");
    fakes_.script.calls.clear();
    const std::string body = Report("&FNAME=r" + ft);
    EXPECT_EQ(body, Head("", "") + "</rep>") << ft;
    EXPECT_EQ(fakes_.script.calls.back(), "BuildOpenedReport 0") << ft;
  }
}

TEST_F(GetReportTest, EchoedFieldsAreEscaped) {
  // Quotes, angle brackets and ampersands in echoed request fields come back as XML entities.
  const std::string body = Report("&FNAME=" + Enc("a&b") + "&FDATE=" + Enc("\"<x>") + "&FT=0");
  EXPECT_EQ(body, Head("&quot;&lt;x&gt;", "") + "<file name=\"a&amp;b\" desc=\"a&amp;b\"/></rep>");
}

TEST_F(GetReportTest, AFileNameThatIsNoPlainNameIsRefusedBeforeAnythingIsMade) {
  // Path steps (.. and /), a backslash (%5C), an empty name and a drive-style colon are refused.
  // This holds for both single-file and PDF export.
  for (const std::string name : {"../x", "a/b", "a%5Cb", "", "c:x"}) {
    EXPECT_EQ(Report("&FNAME=" + name + "&FT=0"), "<rep status=\"11\" msg=\"Отчет не найден\"></rep>")
        << name;
    EXPECT_EQ(Report("&FNAME=" + name + "&FT=3"), "<rep status=\"11\" msg=\"Отчет не найден\"></rep>")
        << name;
  }
  EXPECT_TRUE(fakes_.script.calls.empty());
  EXPECT_TRUE(Folders().empty());
  // The "../x" name must not have escaped the reports folder.
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(GetReportTest, AReportThatDoesNotOpenIsNotFound) {
  fakes_.script.open_result = 1;
  EXPECT_EQ(Report("&FNAME=r&FT=0"), "<rep status=\"11\" msg=\"Отчет не найден\"></rep>");
  // The last recorded call is the open, so a failed open ends the sequence before SetPeriod, build
  // or export.
  EXPECT_EQ(fakes_.script.calls.back(), "OpenReportById " + kRepId);
}

TEST_F(GetReportTest, AnOutputFolderThatCannotBeMadeIsNotFound) {
  // A ReportDir whose folder does not exist. The failure comes before the report server is
  // created, since no call was recorded.
  ReportDir = (root_ / "missing").string() + "\\";
  EXPECT_EQ(Report("&FNAME=r&FT=0"), "<rep status=\"11\" msg=\"Отчет не найден\"></rep>");
  EXPECT_TRUE(fakes_.script.calls.empty());
}

struct FailureCase {
  const char* name;
  std::function<void(qxtest::ServerScript&)> script;
  std::string fields;
  // Expected log lines after the handler's first line. A leading "<dir>" stands for the output
  // folder, which is known only once the request has run.
  std::vector<std::string> log;  // after the first line of the handler
};

TEST_F(GetReportTest, FailuresAreLoggedAndAnsweredAsUnknownErrors) {
  const FailureCase cases[] = {
      {"not a GUID", [](auto&) {}, "&REPID=abc&FNAME=r&FT=0", {"'abc' is not a valid GUID value"}},
      {"build",
       [](auto& s) { s.build_result = 5; },
       "&FNAME=r&FT=0",
       {"Ошибка при формировании рапорта 'r'!"}},
      {"export",
       [](auto& s) { s.export_result = 5; },
       "&FNAME=r&FT=3",
       {"Ошибка при экспорте рапорта 'r' в файл", "<dir>r"}},
      {"server", [](auto& s) { s.create_report = false; }, "&FNAME=r&FT=0", {"Error Code - 0x80040154"}},
      // A line break the client sent stays inside its line; the message's own one still parts two.
      {"not a GUID, broken",
       [](auto&) {},
       "&REPID=" + Enc("a\r\nb") + "&FNAME=r&FT=0",
       {"'a\\x0D\\x0Ab' is not a valid GUID value"}},
      {"build, broken name",
       [](auto& s) { s.build_result = 5; },
       "&FNAME=" + Enc("r\r\nx") + "&FT=0",
       {"Ошибка при формировании рапорта 'r\\x0D\\x0Ax'!"}},
      {"export, broken name",
       [](auto& s) { s.export_result = 5; },
       "&FNAME=" + Enc("r\nx") + "&FT=3",
       {"Ошибка при экспорте рапорта 'r\\x0Ax' в файл", "<dir>r\\x0Ax"}},
  };
  // Each case starts from an empty reports folder, no log and a fresh script, so the log and
  // folder checks see this case alone.
  for (const FailureCase& c : cases) {
    fs::remove_all(root_ / "reports");
    fs::create_directories(root_ / "reports");
    fs::remove(root_ / "ext.log");
    fakes_.script = {};
    c.script(fakes_.script);
    const auto call = Get("SESSID=" + Enc(sessid_) + "&IPVAR=ip" +
                          (c.fields.starts_with("&REPID") ? "" : "&REPID=" + Enc(kRepId)) + c.fields);
    // Every failure in the handler's sequence ends in the same status 12 answer, still sent as
    // UTF-8 XML.
    EXPECT_EQ(call.response_body, "<rep status=\"12\" msg=\"Неизвестная ошибка\"></rep>") << c.name;
    EXPECT_NE(call.response_headers.find("text/xml; charset=utf-8"), std::string::npos) << c.name;
    std::vector<std::string> want = {"Ошибка при обработке запроса getreport:"};
    for (std::string line : c.log) {
      // Puts the real folder path in place of the placeholder, e.g. "<dir>r" becomes FolderText()
      // + "r".
      if (line.starts_with("<dir>")) line = FolderText() + line.substr(5);
      want.push_back(line);
    }
    EXPECT_EQ(Log(), want) << c.name;
    // The folder made for the report stays until it expires.
    EXPECT_EQ(Folders().size(), 1u) << c.name;
  }
}

TEST_F(GetReportTest, OldOutputFoldersExpireBeforeANewOneIsMade) {
  // With a lifetime of 0, any output folder older than the present moment expires.
  LifeTimeReport = 0;
  // Only names that decode to a braced GUID text are output folders. The "keep" folder does not
  // decode to one, so it is not expired.
  const std::string old_name = Base64Encode("{11111111-2222-3333-4444-555555555555}");
  fs::create_directories(root_ / "reports" / old_name);
  std::ofstream(root_ / "reports" / old_name / "r.html") << "x";
  fs::create_directories(root_ / "reports" / "keep");
  ::usleep(20000);
  // The expiry runs while this request makes its own folder, and the request's result does not
  // matter here.
  Report("&FNAME=r&FT=2");
  EXPECT_FALSE(fs::exists(root_ / "reports" / old_name));
  EXPECT_TRUE(fs::exists(root_ / "reports" / "keep"));
}

TEST_F(GetReportTest, AnEmptyReportDirRunsNoExpiryAndWritesBesideTheCurrentFolder) {
  // Same old folder and zero lifetime as above; only the empty ReportDir differs.
  LifeTimeReport = 0;
  const fs::path cwd = root_ / "cwd";
  const std::string old_name = Base64Encode("{11111111-2222-3333-4444-555555555555}");
  fs::create_directories(cwd / old_name);
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  ReportDir.clear();
  ::usleep(20000);
  const std::string body = Report("&FNAME=r&FT=0");
  // The working folder is restored before any check, so a failing ASSERT cannot leave later tests
  // in cwd.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_directory(cwd / old_name));
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(cwd))
    if (e.path().filename() != old_name) made.push_back(e.path().filename().string());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_NE(body.find("dir=\"" + made[0] + "\""), std::string::npos) << body;
  // With no ReportDir, the export path is relative: the bare folder name, a backslash, then the
  // file name.
  EXPECT_EQ(fakes_.script.calls.back(), "ExportSingleFile " + made[0] + "\\r 0");
}

}  // namespace
