// The parameter description actions inside requests, over the real catalogue stand-in with a small
// catalogue of its own, a store of the live-data stand-in and sessions of the real rights library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "Settings.h"
#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "stations_fixture.h"
#include "support/fake_ecb.h"
#include "support/warden_users.h"
#include "tagsmith_control.h"

namespace {

using qxtest::Enc;

namespace fs = std::filesystem;

// Paths are set where a test rewrites them; 1:2:1:3 takes the path of its nodes and has no zone or group.
const char kCatalogue[] = R"(type|1|Аналоговый вход
type|2|Дискретный вход
passproot|1|0|Паспорта
  station|2|1|Станция "Север" & Юг|SRV
    group|3|1|Насос 1
      passport|1:1:1:1|1|P1|Давление|МПа|100|0|80|20|90|10|Цех\Насос 1|Зона 1|Агрегаты
      passport|1:1:1:2|1|P2|Ток 'двигателя'|<А>|400.5|-1.25|320|10|360|0.126|Цех & склад|Зона "2"|Группа & <Б>
      passport|1:2:1:3|2|P3|Насос в работе||1|0|1|0|1|0
    end
    group|4|0|Насос 2
      passport|1:1:1:11|1|P1|Давление|МПа|100|0|80|20|90|10|Цех\Насос 2
      passport|1:1:1:12|1|P1|Давление|МПа|100|0|80|20|90|10|Склад\Насос 2
      passport|1:1:1:20|1|Q|Первое||1|0|1|0|1|0|Блок\Блок
      passport|1:1:1:21|1|Q|Второе||1|0|1|0|1|0|Узел\Блок
      passport|1:1:1:22|1|Q|Третье||1|0|1|0|1|0|Узел\Узел
      passport|1:1:1:40|1|R|Линия||1|0|1|0|1|0|Линия-Z
      passport|1:1:1:41|1|R|Линия||1|0|1|0|1|0|Линия
    end
  end
end
)";

// Fixture that builds a throw-away project holding the catalogue and one user "user". It logs that
// user in, then moves a store into Stations and loads the catalogue library over the project,
// before it creates the web module that each test dispatches requests to.
class ParamInfoTest : public qxtest::StationsFixture {
 protected:
  // The steps run in this order because each one needs the one before it. The catalogue file and
  // the user must be on disk before the rights and catalogue libraries load the project.
  // NuberOfDigits 2 is why the expected limits read like "100.00".
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    LifeTimeSess = 15;
    MaxCountIpVar = 255;
    MaxCountErr = 10;
    NuberOfDigits = 2;
    // The process id keeps concurrent test processes apart. The remove_all before creating the
    // directory clears anything left by an earlier run that did not reach TearDown.
    project_ = fs::temp_directory_path() / ("qx_paraminfo_" + std::to_string(::getpid()));
    fs::remove_all(project_);
    fs::create_directories(project_ / "Tagsmith");
    // Binary mode writes the catalogue bytes exactly as written here, with no newline translation.
    std::ofstream(project_ / "Tagsmith" / "Catalogue.txt", std::ios::binary) << kCatalogue;
    ASSERT_TRUE(qxtest::AddWardenUser(project_, "user", "pw", "-"));
    WardenDLL = std::make_unique<TWardenDLL_SH>();
    ASSERT_EQ(WardenDLL->LoadWardenDLL(QX_WARDEN_PATH, project_.string() + "/"), 0);
    auto r = WardenDLL->LogIn("user", "pw", false, "ua", "ip", "10.0.0.1");
    ASSERT_EQ(r.Status, 0);
    // The raw id is kept for matching in LastAccess. The Base64 form is what requests carry as
    // SESSID.
    session_id_ = r.SessionId;
    sessid_ = Base64Encode(r.SessionId);
    MakeStore();
    Stations = std::move(store_);
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ASSERT_TRUE(Tagsmith->Loaded) << Tagsmith->ErrorText;
    // The catalogue library is given the project directory with a trailing slash, as the rights
    // library is. The text of its last error is shown if it fails.
    ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, (project_.string() + "/").c_str())) << LastError();
    ExtensionStarted = true;
    module_ = std::make_unique<TWebModuleMain>();
  }
  // Tears down in the reverse order of SetUp, starting with the module that uses the others, then
  // zeroes the globals so the next test starts from known values.
  void TearDown() override {
    module_.reset();
    WardenDLL.reset();
    Stations.reset();
    Tagsmith.reset();
    ExtensionStarted = false;
    LifeTimeSess = MaxCountIpVar = MaxCountErr = 0;
    NuberOfDigits = 0;
    fs::remove_all(project_);
    qxtest::StationsFixture::TearDown();
  }
  std::string Body(const std::string& path, const std::string& query) {
    return qxtest::Dispatch(*module_, path, query).response_body;
  }
  // The Base64 id is query-encoded with Enc, so any characters of it that are special in a query
  // survive the round trip.
  std::string Session() const { return "SESSID=" + Enc(sessid_) + "&IPVAR=ip"; }
  // Pids go in unencoded, one PARAMS[] entry each, in the given order. An empty list sends the
  // session alone.
  std::string Info(const std::vector<std::string>& pids) {
    std::string query = Session();
    for (const auto& pid : pids) query += "&PARAMS[]=" + pid;
    return Body("/paraminfo", query);
  }
  // RTLD_NOLOAD only returns a handle when the library is already loaded, so no second copy is
  // brought in. The returned string is empty when it is not loaded. The dlclose balances the
  // reference taken by dlopen.
  static std::string LastError() {
    void* lib = dlopen(QX_TAGSMITH_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return "";
    char text[4096] = {};
    reinterpret_cast<TTagsmithTestLastError*>(dlsym(lib, "TagsmithTest_LastError"))(text, sizeof text);
    dlclose(lib);
    return text;
  }
  // Finds this fixture's session among the rights library's sessions. If it is gone, a non-fatal
  // failure is recorded and 0 is returned.
  rtl::TDateTime LastAccess() {
    for (const TSession& s : WardenDLL->Sessions())
      if (s.SessionId == session_id_) return s.LastAccessTime;
    ADD_FAILURE() << "no session";
    return 0;
  }

  fs::path project_;
  std::string session_id_, sessid_;
  std::unique_ptr<TWebModuleMain> module_;
};

const std::string kHead = "<paramsinfo status=\"0\" msg=\"OK\">";
const std::string kTail = "</paramsinfo>";

// Catalogue columns after the name and unit are high, low, near-high, near-low, crash-high and
// crash-low. The answer lists each pair low first, so "100|0|80|20|90|10" becomes psscope 0.00,
// pescope 100.00, psnear 20.00, penear 80.00, pscrash 10.00, pecrash 90.00. The text is
// XML-escaped, and 0.126 at two digits prints as 0.13. 1:2:1:3 has no path column, so its ppath is
// passproot\station\group. An unknown pid answers "?" with pident from its last part, 77.
TEST_F(ParamInfoTest, DescribesKnownAndUnknownPassports) {
  const std::string body = Info({"1:1:1:1", "1:1:1:2", "1:2:1:3", "9:1:0:77"});
  EXPECT_EQ(
      body,
      kHead +
          "<param pid=\"1:1:1:1\" pstation=\"Станция &quot;Север&quot; &amp; Юг\" ptype=\"Аналоговый вход\" "
          "pgroup=\"Насос 1\" pident=\"1\" pcipher=\"P1\" pname=\"Давление\" pmeasure=\"МПа\" "
          "psscope=\"0.00\" pescope=\"100.00\" psnear=\"20.00\" penear=\"80.00\" pscrash=\"10.00\" "
          "pecrash=\"90.00\" ppath=\"Цех\\Насос 1\" pzone=\"Зона 1\" pdgroup=\"Агрегаты\"/>\r\n"
          "<param pid=\"1:1:1:2\" pstation=\"Станция &quot;Север&quot; &amp; Юг\" ptype=\"Аналоговый вход\" "
          "pgroup=\"Насос 1\" pident=\"2\" pcipher=\"P2\" pname=\"Ток &apos;двигателя&apos;\" "
          "pmeasure=\"&lt;А&gt;\" psscope=\"-1.25\" pescope=\"400.50\" psnear=\"10.00\" penear=\"320.00\" "
          "pscrash=\"0.13\" pecrash=\"360.00\" ppath=\"Цех &amp; склад\" pzone=\"Зона &quot;2&quot;\" "
          "pdgroup=\"Группа &amp; &lt;Б&gt;\"/>\r\n"
          "<param pid=\"1:2:1:3\" pstation=\"Станция &quot;Север&quot; &amp; Юг\" ptype=\"Дискретный вход\" "
          "pgroup=\"Насос 1\" pident=\"3\" pcipher=\"P3\" pname=\"Насос в работе\" pmeasure=\"\" "
          "psscope=\"0.00\" pescope=\"1.00\" psnear=\"0.00\" penear=\"1.00\" pscrash=\"0.00\" "
          "pecrash=\"1.00\" ppath=\"Паспорта\\Станция &quot;Север&quot; &amp; Юг\\Насос 1\" pzone=\"\" "
          "pdgroup=\"\"/>\r\n"
          "<param pid=\"9:1:0:77\" pstation=\"?\" ptype=\"?\" pgroup=\"?\" pident=\"77\" pcipher=\"?\" "
          "pname=\"?\" pmeasure=\"?\"/>\r\n" +
          kTail);
}

// Each case reformats the low and high limits of 1:1:1:2, which are -1.25 and 400.5, at a
// different digit count. The trailing space in the searched text makes the match cover the whole
// value.
TEST_F(ParamInfoTest, LimitsFollowTheNumberOfDigits) {
  const struct {
    int32_t digits;
    const char* low;
    const char* high;
  } cases[] = {{0, "-1", "400"}, {1, "-1.2", "400.5"}, {4, "-1.2500", "400.5000"}};
  for (const auto& c : cases) {
    NuberOfDigits = c.digits;
    const std::string body = Info({"1:1:1:2"});
    EXPECT_NE(body.find(std::string(" psscope=\"") + c.low + "\" pescope=\"" + c.high + "\" "),
              std::string::npos)
        << c.digits << ": " << body;
  }
}

// Processing stops at the first pid that does not parse: one that is not a number, one that is
// empty, or one with only three parts. Pids before it are still answered and the head is still
// written. Valid pids are answered in request order.
TEST_F(ParamInfoTest, ABadPidEndsTheList) {
  const struct {
    std::vector<std::string> pids;
    std::vector<std::string> answered;
  } cases[] = {
      {{"1:1:1:1", "x", "1:1:1:2"}, {"1:1:1:1"}},
      {{"1:1:1:1", "", "1:1:1:2"}, {"1:1:1:1"}},  // an empty value ends it as well
      {{"1:1:1", "1:1:1:2"}, {}},
      {{"1:1:1:2", "1:1:1:1"}, {"1:1:1:2", "1:1:1:1"}},
  };
  for (const auto& c : cases) {
    const std::string body = Info(c.pids);
    std::vector<std::string> answered;
    const std::regex pid("<param pid=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pid); it != std::sregex_iterator(); ++it)
      answered.push_back((*it)[1]);
    EXPECT_EQ(answered, c.answered) << body;
    // rfind at position 0 tests that the body starts with the head.
    EXPECT_EQ(body.rfind(kHead, 0), 0u) << body;
  }
}

// A request without PARAMS answers one empty param line, with no CRLF after it, and leaves the
// session's last access where the log-in put it. Only a request that carries a pid moves it.
TEST_F(ParamInfoTest, LastAccessMovesOnlyWithParams) {
  const rtl::TDateTime logged_in = LastAccess();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // lets the clock move past the log-in
  EXPECT_EQ(Body("/paraminfo", Session()),
            kHead +
                "<param pid=\"\" pstation=\"\" ptype=\"\" pgroup=\"\" pident=\"\" pcipher=\"\" pname=\"\" "
                "pmeasure=\"\"/>" +
                kTail);
  EXPECT_EQ(LastAccess(), logged_in);
  Info({"1:1:1:1"});
  EXPECT_GT(LastAccess(), logged_in);
}

// A SESSID that matches no session answers status 2. A request without SESSID, or with an empty
// query, answers an empty body. The content type is XML in UTF-8.
TEST_F(ParamInfoTest, SessionAndRequestChecks) {
  const std::string no_access = "<paramsinfo status=\"2\" msg=\"нет доступа\"></paramsinfo>";
  EXPECT_EQ(Body("/paraminfo", "SESSID=e0FCQ30%3D&PARAMS[]=1:1:1:1"), no_access);
  EXPECT_EQ(Body("/paraminfo", "PARAMS[]=1:1:1:1"), "");
  EXPECT_EQ(Body("/paraminfo", ""), "");
  // The path is compared lower-cased.
  EXPECT_NE(Body("/PARAMINFO", Session() + "&PARAMS[]=1:1:1:1").find("pid=\"1:1:1:1\""), std::string::npos);
  const auto call = qxtest::Dispatch(*module_, "/paraminfo", Session() + "&PARAMS[]=1:1:1:1");
  EXPECT_NE(call.response_headers.find("text/xml; charset=utf-8"), std::string::npos)
      << call.response_headers;
}

// With the catalogue unloaded, or with no store, only the head and tail are answered, even with
// pids. The catalogue is reloaded between the halves so that the last request tests the missing
// store alone.
TEST_F(ParamInfoTest, WithoutCatalogueOrStoreOnlyTheHead) {
  Tagsmith.reset();
  EXPECT_EQ(Info({"1:1:1:1"}), kHead + kTail);
  EXPECT_EQ(Body("/paraminfo", Session()), kHead + kTail);
  ASSERT_TRUE((Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH))->Loaded);
  ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, (project_.string() + "/").c_str()));
  Stations.reset();
  EXPECT_EQ(Info({"1:1:1:1"}), kHead + kTail);
}

// --- /paramreplace ---

struct Replace {
  std::string fpath, tpath, reqtime, todatetime;
  std::vector<std::string> pairs;
  bool parsed = false;
};

// regex_match requires the whole body to fit: the OK head, then zero or more pid lines each ending
// in CRLF, then the closing tag. Any other body leaves parsed false and every field empty.
Replace ParseReplace(const std::string& body) {
  Replace r;
  std::smatch m;
  if (!std::regex_match(
          body, m,
          std::regex("<replace status=\"0\" msg=\"OK\" fpath=\"([^\"]*)\" tpath=\"([^\"]*)\" "
                     "todatetime=\"([^\"]+)\" reqtime=\"([^\"]+)\">((?:<pid [^>]*/>\r\n)*)</replace>")))
    return r;
  r.parsed = true;
  r.fpath = m[1];
  r.tpath = m[2];
  r.todatetime = m[3];
  r.reqtime = m[4];
  const std::string lines = m[5];
  const std::regex pid("<pid fid=\"([^\"]+)\" tid=\"([^\"]+)\"/>");
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), pid); it != std::sregex_iterator(); ++it)
    r.pairs.push_back((*it)[1].str() + ">" + (*it)[2].str());
  return r;
}

class ParamReplaceTest : public ParamInfoTest {
 protected:
  // FPATH and TPATH are query-encoded because they hold Cyrillic, spaces, '|' and '\'. Pids go in
  // raw.
  std::string Query(const std::string& fpath, const std::string& tpath,
                    const std::vector<std::string>& pids) {
    std::string query = Session() + "&FPATH=" + Enc(fpath) + "&TPATH=" + Enc(tpath);
    for (const auto& pid : pids) query += "&PIDS[]=" + pid;
    return query;
  }
  // A body of the wrong shape fails the test but still returns the empty result, so the later
  // comparisons in the loop also report.
  Replace Run(const std::string& fpath, const std::string& tpath, const std::vector<std::string>& pids) {
    const std::string body = Body("/paramreplace", Query(fpath, tpath, pids));
    Replace r = ParseReplace(body);
    EXPECT_TRUE(r.parsed) << body;
    return r;
  }
};

// FPATH and TPATH are split on '|' into pieces. Each from-piece is replaced by the to-piece at the
// same place, within the working path built from the passport's path and cipher. Example: "Насос
// 1|Цех" to "Насос 2|Склад" turns "Цех\Насос 1\P1" into "Цех\Насос 2\P1", which is 1:1:1:11, then
// into "Склад\Насос 2\P1", which is 1:1:1:12.
TEST_F(ParamReplaceTest, PiecesAndPairs) {
  const struct {
    const char* fpath;
    const char* tpath;
    std::vector<std::string> pids;
    std::vector<std::string> pairs;
  } cases[] = {
      {"Насос 1", "Насос 2", {"1:1:1:1"}, {"1:1:1:1>1:1:1:11"}},
      // Each step keeps the change before it, and each step that finds a passport gives a line.
      {"Насос 1|Цех", "Насос 2|Склад", {"1:1:1:1"}, {"1:1:1:1>1:1:1:11", "1:1:1:1>1:1:1:12"}},
      // The to-list has no second piece: the second from-piece is not replaced.
      {"Насос 1|Цех", "Насос 2", {"1:1:1:1"}, {"1:1:1:1>1:1:1:11"}},
      // An inner empty piece keeps the places of those after it; it never matches.
      {"|Насос 1", "X|Насос 2", {"1:1:1:1"}, {"1:1:1:1>1:1:1:11"}},
      {"Насос 1||", "Насос 2", {"1:1:1:1"}, {"1:1:1:1>1:1:1:11"}},
      // An empty tail is dropped: no to-piece, nothing replaced; "|" gives one empty to-piece.
      {"-Z", "", {"1:1:1:40"}, {}},
      {"-Z|", "|", {"1:1:1:40"}, {"1:1:1:40>1:1:1:41"}},
      // Only the first occurrence is replaced.
      {"Блок", "Узел", {"1:1:1:20"}, {"1:1:1:20>1:1:1:21"}},
      // Pieces match case-sensitively; a rewritten path that leads nowhere gives nothing.
      {"насос 1", "Насос 2", {"1:1:1:1"}, {}},
      {"Насос 1", "Насос 9", {"1:1:1:1"}, {}},
      // Unknown passports give nothing; a bad pid ends the list.
      {"Насос 1", "Насос 2", {"9:1:0:77", "1:1:1:1", "bad", "1:1:1:1"}, {"1:1:1:1>1:1:1:11"}},
      {"Насос 1", "Насос 2", {}, {}},
      // The cipher is part of the working path.
      {"P1", "P2", {"1:1:1:1"}, {}},
      {"Насос 1\\P1", "Насос 2\\P1", {"1:1:1:1"}, {"1:1:1:1>1:1:1:11"}},
  };
  for (const auto& c : cases) {
    const Replace r = Run(c.fpath, c.tpath, c.pids);
    EXPECT_EQ(r.pairs, c.pairs) << c.fpath << " -> " << c.tpath;
    // These inputs hold no markup, so the echoed head text equals the input.
    EXPECT_EQ(r.fpath, c.fpath);
    EXPECT_EQ(r.tpath, c.tpath);
  }
}

// '&', '"', '<' and '>' in FPATH and TPATH come back escaped in the head. reqtime is fixed-width
// "yyyy-mm-dd hh:mm:ss.mmm", which is why comparing it to todatetime as strings orders the times.
TEST_F(ParamReplaceTest, HeadEscapesAndCarriesTimes) {
  const Replace r = Run("Цех & \"склад\"", "<x>", {"1:1:1:2"});
  EXPECT_EQ(r.fpath, "Цех &amp; &quot;склад&quot;");
  EXPECT_EQ(r.tpath, "&lt;x&gt;");
  EXPECT_TRUE(std::regex_match(r.reqtime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
      << r.reqtime;
  EXPECT_LE(r.reqtime, r.todatetime);
  // Without FPATH and TPATH the head carries empty texts and there are no lines.
  const Replace none = ParseReplace(Body("/paramreplace", Session() + "&PIDS[]=1:1:1:1"));
  ASSERT_TRUE(none.parsed);
  EXPECT_EQ(none.fpath, "");
  EXPECT_TRUE(none.pairs.empty());
}

// Unlike /paraminfo, a path in other letter case answers an empty body, and so does a request made
// after the catalogue is unloaded.
TEST_F(ParamReplaceTest, SessionPathAndCatalogueChecks) {
  const std::string query = Query("Насос 1", "Насос 2", {"1:1:1:1"});
  EXPECT_EQ(Body("/paramreplace", "SESSID=e0FCQ30%3D&PIDS[]=1:1:1:1"),
            "<replace status=\"2\" msg=\"нет доступа\"></replace>");
  EXPECT_EQ(Body("/paramreplace", "PIDS[]=1:1:1:1"), "");
  EXPECT_EQ(Body("/paramreplace", ""), "");
  // The path is compared as received.
  EXPECT_EQ(Body("/PARAMREPLACE", query), "");
  EXPECT_EQ(Body("/paramReplace", query), "");
  EXPECT_EQ(ParseReplace(Body("/paramreplace", query)).pairs, std::vector<std::string>{"1:1:1:1>1:1:1:11"});
  Tagsmith.reset();
  EXPECT_EQ(Body("/paramreplace", query), "");
}

}  // namespace
