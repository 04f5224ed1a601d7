// "/ShowPage" inside requests: which template a request renders, the tags the page action renders itself,
// and the second rendering after a page made passports join the polling, over the live-data and catalogue
// stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Settings.h"
#include "Tagsmithdll.h"
#include "WebmoduleShowPage.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "stations_fixture.h"
#include "support/fake_ecb.h"

namespace {

namespace fs = std::filesystem;
using rtl::AnsiString;

// Catalogue text of nested blocks, each closed by "end", with '|' between fields. It holds one
// passport, 1:1:0:1, and the page test expects its name field, "Давление на входе", from PasspName
// for PasspID=1.
const char kCatalogue[] = R"(passproot|1|0|Паспорта
  station|2|1|Северная|SRV
    group|3|1|Насос 1
      passport|1:1:0:1|1|S1.H1_PIN|Давление на входе|МПа|1.6|0|1.2|0.2|1.4|0.1
    end
  end
end
)";

// Builds a fresh tree per test: root_/site/scada is the site folder with a mnemo subfolder, and
// root_/project/Tagsmith holds the catalogue. It points the WebServerDir and WebProjectDir globals
// at that tree, and TearDown puts the saved values back for the tests that follow.
class ShowPageTest : public qxtest::StationsFixture {
 protected:
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    // The process id keeps concurrent test processes apart, and remove_all clears whatever a run
    // that stopped before its TearDown left behind.
    root_ = fs::temp_directory_path() / ("qx_showpage_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    site_ = root_ / "site" / "scada";
    fs::create_directories(site_ / "mnemo");
    fs::create_directories(root_ / "project" / "Tagsmith");
    // Written in binary mode so the bytes of kCatalogue reach the file unchanged.
    std::ofstream(root_ / "project" / "Tagsmith" / "Catalogue.txt", std::ios::binary) << kCatalogue;
    // Kept so that TearDown can restore both globals exactly.
    saved_server_dir_ = WebServerDir;
    saved_project_dir_ = WebProjectDir;
    // As the start-up leaves them: the site folder is the server folder joined with the project folder.
    WebServerDir = (root_ / "site").string() + "\\" + "scada";
    WebProjectDir = "scada";
    ExtensionStarted = true;
    module_ = std::make_unique<TWebModuleMain>();
  }
  void TearDown() override {
    module_.reset();
    Stations.reset();
    Tagsmith.reset();
    ExtensionStarted = false;
    WebServerDir = saved_server_dir_;
    WebProjectDir = saved_project_dir_;
    fs::remove_all(root_);
    qxtest::StationsFixture::TearDown();
  }

  // Templates are stored in CP1251 and Body converts the answer back from CP1251, so every
  // expectation can be written as a UTF-8 literal.
  void Page(const fs::path& file, const std::string& utf8_text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << rtl::Utf8ToCp1251(utf8_text);
  }
  // The path defaults to "/ShowPage"; the tests pass other spellings to show that matching the
  // path is case-sensitive.
  qxtest::FakeEcb Get(const std::string& query, const std::string& path = "/ShowPage") {
    return qxtest::Dispatch(*module_, path, query);
  }
  // The answer in UTF-8.
  std::string Body(const std::string& query, const std::string& path = "/ShowPage") {
    return rtl::Cp1251ToUtf8(Get(query, path).response_body);
  }
  // Moves the started store into the global Stations, which leaves store_ empty for the base
  // TearDown, then loads Tagsmith and initialises it with the project folder ending in '/'. An
  // ASSERT here ends only this helper, not the calling test.
  void LiveData(const std::vector<const char*>& pids) {
    StartedStore(pids);
    Stations = std::move(store_);
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ASSERT_TRUE(Tagsmith->Loaded) << Tagsmith->ErrorText;
    ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, ((root_ / "project").string() + "/").c_str()));
  }

  fs::path root_, site_;
  AnsiString saved_server_dir_, saved_project_dir_;
  std::unique_ptr<TWebModuleMain> module_;
};

// Only the text before the first '&' names the file. '=' stays part of the name, %5C is read as a
// separator, letter case is ignored and "." and ".." segments are resolved. A missing file, a
// folder or a NUL gives an empty body.
TEST_F(ShowPageTest, TheFirstQueryItemNamesTheTemplateUnderTheSiteFolder) {
  Page(site_ / "mnemo" / "main.htm", "главная");
  Page(site_ / "other.htm", "другая");
  Page(site_ / "page=1.htm", "с равенством");
  Page(site_ / "mnemo" / "sub" / "deep.htm", "глубоко");
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"mnemo/main.htm", "главная"},
      {"mnemo/main.htm&other.htm", "главная"},
      {"mnemo%5Cmain.htm", "главная"},
      {"MNEMO/Main.HTM", "главная"},  // written on Windows, where names ignore case
      {"page=1.htm", "с равенством"},
      {"page=1.htm&REFRESH=5", "с равенством"},
      {"mnemo/sub/../main.htm", "главная"},
      {"./mnemo/sub/./deep.htm", "глубоко"},
      {"mnemo/missing.htm", ""},
      // A NUL would cut the name short and render another page.
      {"mnemo/main.htm%00.txt", ""},
      {"other.htm%00/../mnemo/main.htm", ""},
      {"%00", ""},
      {"mnemo", ""},
  };
  // Every case answers 200, including those that render nothing; only the body tells them apart.
  for (const auto& c : cases) {
    const qxtest::FakeEcb r = Get(c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(rtl::Cp1251ToUtf8(r.response_body), c.want) << c.query;
  }
}

// link.htm points at a file one level above the site folder, and linked points at a folder outside
// the tree. Every escape, including a lone "..", a leading "/" and an empty query, must render
// empty.
TEST_F(ShowPageTest, NothingOutsideTheSiteFolderIsServed) {
  Page(root_ / "site" / "secret.htm", "секрет");
  Page(root_ / "outside" / "page.htm", "снаружи");
  Page(site_ / "inside.htm", "внутри");
  fs::create_symlink(root_ / "site" / "secret.htm", site_ / "link.htm");
  fs::create_directory_symlink(root_ / "outside", site_ / "linked");
  fs::create_symlink(site_ / "inside.htm", site_ / "mnemo" / "alias.htm");
  // The last two queries show the check is made on where a path ends up, not on how the query is
  // spelled.
  const char* escapes[] = {"../secret.htm",
                           "mnemo/../../secret.htm",
                           "..%5Csecret.htm",
                           "../../outside/page.htm",
                           "link.htm",
                           "linked/page.htm",
                           "/../secret.htm",
                           "..",
                           ""};
  for (const char* query : escapes) EXPECT_EQ(Body(query), "") << query;
  // A way out and back in, and a link that stays inside, are inside.
  EXPECT_EQ(Body("../scada/inside.htm"), "внутри");
  EXPECT_EQ(Body("mnemo/alias.htm"), "внутри");
}

// The first request proves the file renders; the loop then uses the same module instance with
// other letter cases of the action path.
TEST_F(ShowPageTest, OnlyTheExactPathRendersAndNothingIsRenderedAgain) {
  Page(site_ / "main.htm", "страница");
  EXPECT_EQ(Body("main.htm"), "страница");
  // The instance that just rendered a page renders nothing for another spelling of the path.
  for (const char* path : {"/showpage", "/SHOWPAGE", "/Showpage"}) {
    const qxtest::FakeEcb r = Get("main.htm", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.response_body, "") << path;
  }
}

// An empty query gives status 200, no body and no text/xml content type.
TEST_F(ShowPageTest, WithoutAQueryNothingIsWritten) {
  Page(site_ / "main.htm", "страница");
  const qxtest::FakeEcb r = Get("");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.response_body, "");
  EXPECT_EQ(r.response_headers.find("Content-Type: text/xml"), std::string::npos);
}

// No live data is loaded here, so the passport tags render the library error text. PasspValue and
// PasspTimeStamp put two spaces before "Смотрите", while PasspName and PasspCipher put one. The
// Refresh tag name must match case exactly and its attribute name need not. The other tags,
// including a lowercase passpname, render as nothing.
TEST_F(ShowPageTest, TagsTheActionRendersItself) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {
      {"<#Refresh Content=30>", "<meta http-equiv=REFRESH CONTENT='30'>"},
      {"<#Refresh content=7>", "<meta http-equiv=REFRESH CONTENT='7'>"},
      {"<#report Name=r1>", ""},
      {"<#REFRESH Content=30>", ""},
      {"<#date>", ""},
      {"<#Unknown a=1>", ""},
      {"<#LINK href=x>", ""},
      {"<#PasspName PasspID=1>", "Ошибка инициализации библиотеки Tagsmith.dll\n Смотрите QUINTREL.log "},
      {"<#PasspCipher PasspID=1>", "Ошибка инициализации библиотеки Tagsmith.dll\n Смотрите QUINTREL.log "},
      {"<#passpname PasspID=1>", ""},
      {"<#passpvalue PasspID=1>", "Ошибка инициализации библиотеки Tagsmith.dll\n  Смотрите QUINTREL.log "},
      {"<#PASSPTIMESTAMP PasspID=1>",
       "Ошибка инициализации библиотеки Tagsmith.dll\n  Смотрите QUINTREL.log "},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so each render sees only that case's tag.
    Page(site_ / "t.htm", std::string("<p>") + c.tag + "</p>");
    EXPECT_EQ(Body("t.htm"), std::string("<p>") + c.want + "</p>") << c.tag;
  }
}

// A Refresh with no Content, with non-digits or with trailing letters empties the whole answer,
// including the text before it and the rendered Time, and the status is still 200.
TEST_F(ShowPageTest, ARefreshWithoutAWholeNumberEmptiesThePage) {
  for (const char* tag :
       {"<#Refresh>", "<#Refresh Content=abc>", "<#Refresh Content=3x>", "<#Refresh Content>"}) {
    Page(site_ / "t.htm", std::string("before <#Time> ") + tag + " after");
    const qxtest::FakeEcb r = Get("t.htm");
    EXPECT_EQ(r.status, 200) << tag;
    EXPECT_EQ(r.response_body, "") << tag;
  }
}

TEST_F(ShowPageTest, DateAndTimeInTheRegionalFormats) {
  Page(site_ / "t.htm", "<#Date>|<#Time>");
  // The date is read both before and after the render, so a day boundary crossed during the
  // request still matches one of them.
  const std::string before = rtl::FormatDateTime("dd.mm.yyyy", rtl::Now());
  const std::string body = Body("t.htm");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"((\d\d\.\d\d\.\d{4})\|(\d{1,2}):\d\d:\d\d)"))) << body;
  const std::string after = rtl::FormatDateTime("dd.mm.yyyy", rtl::Now());
  EXPECT_TRUE(m[1] == before || m[1] == after) << body;
  // Long time has no leading zero in the hour.
  EXPECT_TRUE(m[2].length() == 1 || m[2].str()[0] != '0') << body;
}

// Only 1:1:0:1 joins the polling, but the page also asks for PasspID=2. The first render asks for
// a poll once (NEEDSTART), and the second render shows 1:1:0:2 as "Ош.255" until a restart of the
// polling.
TEST_F(ShowPageTest, APageThatAddsPassportsRendersAgainAfterAskingForAPoll) {
  LiveData({"1:1:0:1"});
  SetAnalog("1:1:0:1", 1.25f);
  // A tick result of 1 means one poll ran and the value 1.25 reached the store before the page
  // renders.
  ASSERT_EQ(standin_.Tick(), 1);
  Page(site_ / "t.htm",
       "<#PasspValue StationID=1 PasspType=1 GroupID=0 PasspID=1 Precision=2>|"
       "<#PasspValue StationID=1 PasspType=1 GroupID=0 PasspID=2 Precision=2>|<#PasspName StationID=1 "
       "PasspType=1 GroupID=0 PasspID=1>");
  // The second rendering is what the client gets: the new passport now holds the key's qualities, since
  // only a restart of the polling hands it to the library.
  EXPECT_EQ(Body("t.htm"), "1,25|Ош.255|Давление на входе");
  EXPECT_EQ(standin_.Calls("NEEDSTART").size(), 1u);

  // The restart runs with the compare busy byte taken, and the byte is released before the next
  // tick polls the new passport.
  ASSERT_TRUE(TakeCompareBusy(1000));
  ASSERT_EQ(Stations->RestartPollingGroups(), 0);
  ReleaseCompareBusy();
  SetAnalog("1:1:0:2", 7.5f);
  ASSERT_EQ(standin_.Tick(), 1);
  // The value 7.5 prints with a comma and two digits, as 1.25 did.
  EXPECT_EQ(Body("t.htm"), "1,25|7,50|Давление на входе");
  // Every passport was polled already: one rendering, no poll asked.
  EXPECT_EQ(standin_.Calls("NEEDSTART").size(), 1u);
}

// PasspID=3 is not polled, so the page asks for a poll and renders again. The Refresh without a
// number in that second rendering raises, and the exception reaches Get rather than becoming an
// empty body.
TEST_F(ShowPageTest, AFailureInTheSecondRenderingReachesTheFramework) {
  LiveData({"1:1:0:1"});
  Page(site_ / "t.htm", "<#PasspValue StationID=1 PasspType=1 PasspID=3> <#Refresh>");
  EXPECT_ANY_THROW(Get("t.htm"));
  EXPECT_EQ(standin_.Calls("NEEDSTART").size(), 1u);
}

TEST(SiteTemplateFile, NeedsAnExistingSiteFolder) {
  // A site folder that does not exist fails before the name is looked at.
  EXPECT_FALSE(SiteTemplateFile("/nonexistent-qx-site", "a.htm"));
  // Empty settings leave the site folder the current folder, never the root folder.
  EXPECT_FALSE(SiteTemplateFile("", "etc/passwd"));
}

}  // namespace
