// Reports and trend pictures through the web host, with the report-server and trend-panel stand-ins on
// the demo project's definitions and values from the history stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "rtl/codepage.h"
#include "support/extension_site.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;

const std::string kDemoReport = "{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90}";

uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Be16(const std::string& b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}

std::pair<uint32_t, uint32_t> GifSize(const std::string& b) {
  if (b.size() < 10 || !(b.starts_with("GIF87a") || b.starts_with("GIF89a")) || !b.ends_with(";"))
    return {0, 0};
  return {Le16(b, 6), Le16(b, 8)};
}

std::pair<uint32_t, uint32_t> JpegSize(const std::string& b) {
  if (b.size() < 4 || !b.starts_with("\xFF\xD8") || !b.ends_with("\xFF\xD9")) return {0, 0};
  for (size_t at = 2; at + 9 < b.size() && static_cast<uint8_t>(b[at]) == 0xFF;) {
    const uint8_t marker = static_cast<uint8_t>(b[at + 1]);
    if (marker == 0xC0 || marker == 0xC2) return {Be16(b, at + 7), Be16(b, at + 5)};
    at += 2 + Be16(b, at + 2);
  }
  return {0, 0};
}

class ReportsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(QX_HISTREL_PATH, site_.bin_dir() / "Histrel.dll", fs::copy_options::overwrite_existing);
    fs::copy_file(QX_WARDEN_PATH, site_.bin_dir() / "Warden.Dll", fs::copy_options::overwrite_existing);
    const fs::path project = site_.dir() / "project";
    ASSERT_TRUE(qxtest::AddWardenUser(project, "operator", "pw", "-"));
    for (const char* folder : {"Reports", "Panels"})
      fs::copy(fs::path(QX_SOURCE_DIR) / "demo" / "project" / folder, project / folder,
               fs::copy_options::recursive);
    fs::copy_file(fs::path(QX_SOURCE_DIR) / "demo" / "site" / "scada" / "reports.html",
                  site_.site_dir() / "reports.html");
    // The last day at one value a minute, as the demo makes it.
    const std::string fill = std::string("timeout 60 ") + QX_HISTRELFILL_PATH + " " +
                             (site_.bin_dir() / "Histrel.dll").string() + " " + project.string() +
                             " demo 86400 60 1:1:1:1 1:1:1:2 1:1:1:3 2:1:1:1 2:1:1:2 1:2:1:6:d";
    ASSERT_EQ(std::system(fill.c_str()), 0) << fill;
    fs::create_directories(site_.dir() / "reports");
    site_.WriteSettings(site_.Settings() + "LifeTimeReport=15\r\n");
    site_.StartHost({{"QX_SERVER_PAUSE_PERCENT", "0"}});
  }
  std::string LogIn() {
    const auto r = Get(site_.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw&IPVAR=ip");
    const size_t at = r.body.find("newsessid=\"");
    EXPECT_NE(at, std::string::npos) << r.body;
    if (at == std::string::npos) return "";
    return r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
  }
  std::string Report(const std::string& sessid, const std::string& rest) {
    return Get(site_.url("/getreport") + "?SESSID=" + qxtest::UrlEncode(sessid) +
                   "&IPVAR=ip&REPID=" + qxtest::UrlEncode(kDemoReport) + rest,
               {}, {std::chrono::milliseconds(30000)})
        .body;
  }
  // The output folder that the answer names.
  fs::path OutputFolder(const std::string& answer) const {
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex("dir=\"([A-Za-z0-9+/=]{52})\""))) return {};
    return site_.dir() / "reports" / m[1].str();
  }
  std::string Page(const std::string& query) {
    return rtl::Cp1251ToUtf8(
        Get(site_.url("/ShowPage") + "?" + query, {}, {std::chrono::milliseconds(30000)}).body);
  }

  ExtensionSite site_;
};

TEST_F(ReportsHttp, EachExportKindWritesItsFilesAndAnswersThem) {
  const std::string sessid = LogIn();

  std::string answer = Report(sessid, "&FNAME=day.html&FDATE=2020-01-01&TDATE=2100-01-01&FT=0");
  fs::path out = OutputFolder(answer);
  ASSERT_FALSE(out.empty()) << answer;
  EXPECT_TRUE(answer.starts_with("<rep status=\"0\" msg=\"OK\" repid=\"" + kDemoReport +
                                 "\" fdate=\"2020-01-01\" tdate=\"2100-01-01\" dir=\""))
      << answer;
  EXPECT_TRUE(answer.ends_with("\"><file name=\"day.html\" desc=\"day.html\"/></rep>")) << answer;
  const std::string single = qxtest::ReadFile(out / "day.html");
  EXPECT_NE(single.find("Суточная сводка: станция 1"), std::string::npos);
  EXPECT_NE(single.find("<td>1:1:1:3</td><td>Температура подшипника, °C</td><td>avg</td><td>"),
            std::string::npos);
  EXPECT_EQ(single.find("<td>avg</td><td>-</td>"), std::string::npos) << "every demo passport has values";

  answer = Report(sessid, "&FT=1");
  out = OutputFolder(answer);
  EXPECT_TRUE(
      answer.ends_with("\"><file name=\"sheet0.html\" desc=\"Давления\"/>"
                       "<file name=\"sheet1.html\" desc=\"Температуры\"/>"
                       "<file name=\"sheet2.html\" desc=\"Насос 1\"/></rep>"))
      << answer;
  for (const char* f : {"sheet0.html", "sheet1.html", "sheet2.html"})
    EXPECT_TRUE(fs::is_regular_file(out / f)) << f;

  answer = Report(sessid, "&FNAME=day.pdf&FT=3");
  out = OutputFolder(answer);
  EXPECT_TRUE(answer.ends_with("\"><file name=\"day.pdf\" desc=\"day.pdf\"/></rep>")) << answer;
  EXPECT_TRUE(qxtest::ReadFile(out / "day.pdf").starts_with("%PDF-"));

  answer = Report(sessid, "&FNAME=x&FT=2");
  out = OutputFolder(answer);
  EXPECT_TRUE(answer.ends_with("\"></rep>")) << answer;
  EXPECT_EQ(answer.find("<file"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  EXPECT_EQ(Report(sessid, "&FNAME=..%2Fx&FT=0"), "<rep status=\"11\" msg=\"Отчет не найден\"></rep>");
  EXPECT_FALSE(fs::exists(site_.dir() / "x"));
}

TEST_F(ReportsHttp, TheDemoPageShowsTrendPicturesAndLinksToReportsThatBuild) {
  const std::string page = Page("reports.html");
  std::smatch gif, jpg, link;
  ASSERT_TRUE(std::regex_search(page, gif,
                                std::regex("<IMG  src=\"(/scada/Temp/\\{[0-9A-F-]{36}\\}\\.gif)\" "
                                           "alt=\"Давления станции 1\">")))
      << page;
  ASSERT_TRUE(
      std::regex_search(page, jpg, std::regex("<IMG  src=\"(/scada/Temp/\\{[0-9A-F-]{36}\\}\\.jpg)\"")))
      << page;
  const auto gif_file = Get(site_.host().url(gif[1].str()));
  EXPECT_EQ(gif_file.status, 200);
  EXPECT_EQ(gif_file.content_type, "image/gif");
  EXPECT_EQ(GifSize(gif_file.body), std::make_pair(640u, 320u));
  EXPECT_EQ(JpegSize(Get(site_.host().url(jpg[1].str())).body), std::make_pair(640u, 320u));

  // The link goes to the report's stub page, whose tag builds the report and redirects to its first sheet;
  // both are root-relative, so they reach this host on its own port.
  ASSERT_TRUE(std::regex_search(page, link,
                                std::regex("<A HREF =\"/scada/Quintrel\\.dll/ShowPage\\?(temp/RepList/"
                                           "rep\\.[%0-9A-F]+\\.html)\">Сводка по станции 1</A>")))
      << page;
  const std::string stub = Page(link[1].str());
  std::smatch sheet;
  ASSERT_TRUE(std::regex_search(stub, sheet,
                                std::regex("<meta http-equiv=REFRESH "
                                           "CONTENT='0;URL=/scada/temp/([%0-9A-F]+)_files/Sheet0\\.htm'>")))
      << stub;
  const auto first_sheet = Get(site_.host().url("/scada/temp/" + sheet[1].str() + "_files/Sheet0.htm"));
  EXPECT_EQ(first_sheet.status, 200);
  EXPECT_NE(first_sheet.body.find("<h2>Давления</h2>"), std::string::npos) << first_sheet.body;
  // Every sheet is reached from the first, and leads back to it.
  for (const char* other : {"Sheet1.htm", "Sheet2.htm"}) {
    EXPECT_NE(first_sheet.body.find(std::string("<a href=\"") + other + "\">"), std::string::npos)
        << other << " from\n"
        << first_sheet.body;
    const auto sheet_page = Get(site_.host().url("/scada/temp/" + sheet[1].str() + "_files/" + other));
    EXPECT_EQ(sheet_page.status, 200) << other;
    EXPECT_NE(sheet_page.body.find("<a href=\"Sheet0.htm\">Давления</a>"), std::string::npos)
        << sheet_page.body;
  }
  int pages = 0;
  for (const auto& e : fs::directory_iterator(site_.site_dir() / "temp"))
    if (e.path().extension() == ".html") ++pages;
  EXPECT_EQ(pages, 1);
}

// Started under umask 000, the extension still keeps its log, its report and temp folders and the pages
// and pictures in them from other users: the log and pages 0640, the folders 0750.
class ReportsUnderOpenUmask : public ReportsHttp {
 protected:
  void SetUp() override {
    saved_ = ::umask(0);
    ReportsHttp::SetUp();
  }
  void TearDown() override { ::umask(saved_); }
  mode_t saved_ = 0;
};

TEST_F(ReportsUnderOpenUmask, LogReportsAndTempPagesAreNotWorldReadable) {
  const std::string sessid = LogIn();
  for (const char* kind : {"&FNAME=day.html&FT=0", "&FT=1", "&FNAME=day.pdf&FT=3", "&FNAME=web.html&FT=2"})
    EXPECT_FALSE(OutputFolder(Report(sessid, kind)).empty()) << kind;
  // Pictures and a report page into temp: the demo page, then its report link.
  const std::string page = Page("reports.html");
  std::smatch link;
  ASSERT_TRUE(std::regex_search(page, link, std::regex("ShowPage\\?(temp/RepList/rep\\.[%0-9A-F]+\\.html)")))
      << page;
  Page(link[1].str());

  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()); };
  EXPECT_EQ(mode(site_.log_path()), 0640u);
  int files = 0, folders = 0;
  // ReportDir itself is the operator's; what the extension makes under it is checked.
  for (const fs::path& root : {site_.dir() / "reports", site_.site_dir() / "temp"}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const bool folder = e.is_directory();
      (folder ? folders : files)++;
      EXPECT_EQ(mode(e.path()), folder ? 0750u : 0640u) << e.path();
    }
  }
  EXPECT_EQ(mode(site_.site_dir() / "temp"), 0750u);
  // Four report folders, a web page's sheet folder, RepList and the temp report's sheet folder.
  EXPECT_GE(folders, 6);
  EXPECT_GE(files, 10);
}

// A real browser on the demo's page: it follows the report link as it resolves it, then the stub page's
// redirect, and lands on the report's first sheet. Links that name a host or port of their own end in an
// error page here, since the host listens on a port of its own.
TEST_F(ReportsHttp, ABrowserFollowsTheReportLinkAndTheRedirectToTheFirstSheet) {
  if (qxtest::RunCommand("command -v chromium").exit_code != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/setup-deps installs it)";
  // A page of the same site that opens the rendered page and goes where its first link points, as a click
  // would; the browser resolves the link against the page it was served in.
  qxtest::WriteFile(site_.site_dir() / "follow.html",
                    "<html><body><iframe id=f src=\"/scada/Quintrel.dll/ShowPage?reports.html\" "
                    "onload=\"location.href = this.contentDocument.links[0].href\"></iframe></body></html>");
  const qxtest::TempDir profile;
  const std::string command =
      "timeout 40 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      qxtest::Quoted(profile.path()) + " --virtual-time-budget=15000 --dump-dom " +
      qxtest::Quoted(site_.host().url("/scada/follow.html")) + " 2>/dev/null";
  const qxtest::CommandResult dom = qxtest::RunCommand(command);
  EXPECT_EQ(dom.exit_code, 0) << dom.output;
  EXPECT_NE(dom.output.find("<h2>Давления</h2>"), std::string::npos) << dom.output;
  EXPECT_EQ(dom.output.find("<iframe"), std::string::npos) << "the link was not followed: " << dom.output;
}

}  // namespace
