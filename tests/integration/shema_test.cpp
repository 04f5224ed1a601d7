// Schemes through the web host: the tree in the log-in answer, and "/getshema" with its caching answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "rtl/codepage.h"
#include "support/extension_site.h"
#include "support/warden_users.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
using qxtest::HttpResult;
using qxtest::Post;
namespace fs = std::filesystem;

// Holds MnemoList.xml and the expected tree of each user, compared verbatim with the log-in
// answers.
const fs::path kFixtures = fs::path(QX_SOURCE_DIR) / "tests" / "fixtures" / "shemas";

// Each test calls Start once before any request: it copies the libraries, adds the users and
// files, and then starts the host.
class ShemaSiteTest : public ::testing::Test {
 protected:
  fs::path shemas() const { return site_.dir() / "project" / "shemas"; }
  fs::path mnemos() const { return site_.dir() / "project" / "JVision" / "Mnemos"; }

  // extra_options is inserted right after the "[options]\r\n" header of the settings, whose length
  // is 9 + 2 = 11; with_list false leaves MnemoList.xml out.
  void Start(const std::string& extra_options = "", bool with_list = true) {
    fs::copy_file(QX_WARDEN_PATH, site_.bin_dir() / "Warden.Dll");
    fs::copy_file(QX_VTDXML_PATH, site_.bin_dir() / "VTDXML.dll");
    const fs::path project = site_.dir() / "project";
    ASSERT_TRUE(qxtest::AddWardenUser(project, "Ivanov", "pw1", "AC,DC"));
    ASSERT_TRUE(qxtest::AddWardenUser(project, "Петров", "pw2", "DC"));
    ASSERT_TRUE(qxtest::AddWardenUser(project, "stranger", "pw3", "-"));
    ASSERT_TRUE(qxtest::AddWardenUser(project, "IVANOV", "pw4", "AC,DC"));  // another account than Ivanov
    fs::create_directories(mnemos());
    fs::create_directories(shemas());
    // The list decides which scheme ids each user may open: a2 opens for Петров but is refused to
    // Ivanov below.
    if (with_list) fs::copy_file(kFixtures / "MnemoList.xml", mnemos() / "MnemoList.xml");
    qxtest::WriteFile(shemas() / "top.xml", "<scheme>top</scheme>");
    qxtest::WriteFile(shemas() / "a2.xml", "<scheme>a2</scheme>");
    // noaccess.xml and notauthorized.xml become the bodies of the 403 and 401 answers, as
    // RefusalsAndMissingFiles checks.
    qxtest::WriteFile(shemas() / "noaccess.xml", "<noaccess/>");
    qxtest::WriteFile(shemas() / "notauthorized.xml", "<notauthorized/>");
    std::string settings = site_.Settings();
    settings.replace(settings.find("[options]\r\n") + 11, 0, extra_options);
    site_.WriteSettings(settings);
    site_.StartHost();
  }
  // The whole log-in answer, and the new session's SESSID.
  std::string LogIn(const std::string& user, const std::string& pass, std::string* sessid = nullptr) {
    // The user is URL-encoded since Петров is not ASCII; the password is sent as is, so it must
    // stay URL-safe.
    auto r = Get(site_.url("/auth") + "?COM=AUTH&USER=" + qxtest::UrlEncode(user) + "&PASS=" + pass);
    std::smatch m;
    // sessid is only written when the answer carries newsessid, so a refused log-in leaves the
    // caller's string as it was.
    if (sessid && std::regex_search(r.body, m, std::regex("newsessid=\"([^\"]+)\""))) *sessid = m[1];
    return r.body;
  }
  HttpResult Shema(const std::string& sessid, const std::string& id, const qxtest::Headers& headers = {}) {
    return Get(site_.url("/getshema") + "?SESSID=" + qxtest::UrlEncode(sessid) + "&SHEMAID=" + id, headers);
  }

  ExtensionSite site_;
};

// The auth element up to its end, without the time attributes that change.
std::string Shemas(const std::string& answer) {
  // Returns everything after "</auth>" (7 characters): the shemas tree and the closing result tag,
  // leaving the auth element with its changing times out of the comparison.
  const size_t at = answer.find("</auth>");
  if (at == std::string::npos) return "(no auth element)";
  return answer.substr(at + 7);
}

TEST_F(ShemaSiteTest, LogInAnswerCarriesEachUsersTree) {
  Start();
  EXPECT_EQ(Shemas(LogIn("Ivanov", "pw1")),
            "<shemas>" + qxtest::ReadFile(kFixtures / "tree_ivanov.xml") + "</shemas></result>");
  std::string sessid;
  EXPECT_EQ(Shemas(LogIn("Петров", "pw2", &sessid)),
            "<shemas>" + qxtest::ReadFile(kFixtures / "tree_petrov.xml") + "</shemas></result>");
  // A restore carries the tree of the session's user.
  auto restored = Get(site_.url("/auth") + "?COM=&SESSID=" + qxtest::UrlEncode(sessid));
  EXPECT_EQ(Shemas(restored.body),
            "<shemas>" + qxtest::ReadFile(kFixtures / "tree_petrov.xml") + "</shemas></result>");
  // Accepted by the rights library but not in the scheme list: no tree at all.
  EXPECT_EQ(Shemas(LogIn("stranger", "pw3")), "</result>");
  // Refused: no tree either.
  EXPECT_EQ(Shemas(LogIn("Ivanov", "wrong")), "</result>");
  // The load line names the list relative to the project folder, with backslashes.
  bool logged = false;
  for (const auto& line : site_.LogMessages())
    logged = logged || line == "Успешная загрузка JVision\\Mnemos\\MnemoList.xml";
  EXPECT_TRUE(logged) << qxtest::Joined(site_.LogMessages());
}

TEST_F(ShemaSiteTest, CachingAnswers) {
  Start();
  std::string sessid;
  LogIn("Ivanov", "pw1", &sessid);
  ASSERT_FALSE(sessid.empty());

  auto first = Shema(sessid, "top");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "<scheme>top</scheme>");
  EXPECT_EQ(first.content_type, "text/xml; charset=utf-8");
  const std::string tag = first.header("ETag");
  const std::string modified = first.header("Last-Modified");
  // The tag is 32 lowercase hex digits, and Last-Modified is an HTTP date in GMT with whole
  // seconds.
  EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{32}"))) << tag;
  EXPECT_TRUE(std::regex_match(
      modified, std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
      << modified;

  // Only the browser keeps the user's answer, and it revalidates before each use.
  EXPECT_EQ(first.headers.count("cache-control"), 1u);
  EXPECT_EQ(first.header("Cache-Control"), "private, no-cache");

  // Both validators match the file, so the answer is 304 with no body, repeating the tag and the
  // cache header.
  auto again = Shema(sessid, "top", {{"If-None-Match", tag}, {"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.header("ETag"), tag);
  EXPECT_EQ(again.headers.count("cache-control"), 1u);
  EXPECT_EQ(again.header("Cache-Control"), "private, no-cache");

  // A POST with both validators, or If-Modified-Since alone, or another tag: the whole file.
  auto post =
      Post(site_.url("/getshema"), "SESSID=" + qxtest::UrlEncode(sessid) + "&SHEMAID=top",
           "application/x-www-form-urlencoded", {{"If-None-Match", tag}, {"If-Modified-Since", modified}});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "<scheme>top</scheme>");
  EXPECT_EQ(Shema(sessid, "top", {{"If-Modified-Since", modified}}).status, 200);
  // Dropping the first digit and appending '0' keeps the length, so only the tag's value no longer
  // matches.
  EXPECT_EQ(
      Shema(sessid, "top", {{"If-None-Match", tag.substr(1) + "0"}, {"If-Modified-Since", modified}}).status,
      200);
  // A matching tag with a date older than the file still gets the whole file: both validators must
  // hold for a 304.
  EXPECT_EQ(
      Shema(sessid, "top", {{"If-None-Match", tag}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}})
          .status,
      200);

  // Rewritten: a new tag and the new content.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  qxtest::WriteFile(shemas() / "top.xml", "<scheme>top v2</scheme>");
  // The file time is pushed 2 seconds ahead so it leaves the second of the first answer whatever
  // the clock's granularity.
  fs::last_write_time(shemas() / "top.xml", fs::file_time_type::clock::now() + std::chrono::seconds(2));
  auto changed = Shema(sessid, "top", {{"If-None-Match", tag}, {"If-Modified-Since", modified}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "<scheme>top v2</scheme>");
  EXPECT_NE(changed.header("ETag"), tag);
}

// The rights library tells IVANOV from Ivanov; so do the tree and the door.
TEST_F(ShemaSiteTest, ANameInAnotherLetterCaseIsAnotherUser) {
  Start();
  std::string upper;
  // IVANOV is accepted with status 0 yet has no tree, and each id, including top, which Ivanov may
  // open, is refused with 403 and the noaccess body.
  const std::string answer = LogIn("IVANOV", "pw4", &upper);
  ASSERT_NE(answer.find("status=\"0\""), std::string::npos) << answer;
  EXPECT_EQ(Shemas(answer), "</result>");
  for (const char* id : {"top", "a1", "b1"}) {
    auto r = Shema(upper, id);
    EXPECT_EQ(r.status, 403) << id;
    EXPECT_EQ(r.body, "<noaccess/>") << id;
  }
  std::string ivanov;
  LogIn("Ivanov", "pw1", &ivanov);
  EXPECT_EQ(Shema(ivanov, "top").status, 200);
}

// HTTP dates carry whole seconds; the tag must tell apart two writes within one.
TEST_F(ShemaSiteTest, ASchemeRewrittenWithinTheSameSecondIsSentAgain) {
  Start();
  std::string sessid;
  LogIn("Ivanov", "pw1", &sessid);
  const fs::path file = shemas() / "top.xml";
  // Floors the file time to a whole second; 100 ms and 700 ms past it both fall in that second, so
  // Last-Modified stays equal.
  const auto second = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file));
  fs::last_write_time(file, second + std::chrono::milliseconds(100));
  auto first = Shema(sessid, "top");
  ASSERT_EQ(first.status, 200);
  const qxtest::Headers validators = {{"If-None-Match", first.header("ETag")},
                                      {"If-Modified-Since", first.header("Last-Modified")}};
  EXPECT_EQ(Shema(sessid, "top", validators).status, 304);
  // The same length, the same second.
  qxtest::WriteFile(file, "<scheme>TOP</scheme>");
  fs::last_write_time(file, second + std::chrono::milliseconds(700));
  auto rewritten = Shema(sessid, "top", validators);
  EXPECT_EQ(rewritten.status, 200);
  EXPECT_EQ(rewritten.body, "<scheme>TOP</scheme>");
  EXPECT_NE(rewritten.header("ETag"), first.header("ETag"));
  EXPECT_EQ(rewritten.header("Last-Modified"), first.header("Last-Modified"));
}

TEST_F(ShemaSiteTest, RefusalsAndMissingFiles) {
  Start();
  std::string ivanov, petrov;
  LogIn("Ivanov", "pw1", &ivanov);
  LogIn("Петров", "pw2", &petrov);

  // Each case is a raw query sent to /getshema with the status and body it must draw.
  struct Case {
    std::string query;
    long status;
    std::string body;
  } cases[] = {
      {"SHEMAID=top", 401, "<notauthorized/>"},  // no SESSID
      {"SESSID=" + qxtest::UrlEncode("e0FCQ30=") + "&SHEMAID=top", 401,
       "<notauthorized/>"},                                                         // no such session
      {"SESSID=" + qxtest::UrlEncode(ivanov) + "&SHEMAID=a2", 403, "<noaccess/>"},  // not Ivanov's
      {"SESSID=" + qxtest::UrlEncode(petrov) + "&SHEMAID=a2", 200, "<scheme>a2</scheme>"},
      {"SESSID=" + qxtest::UrlEncode(petrov) + "&SHEMAID=a3", 404, ""},  // permitted, file missing
      {"SESSID=" + qxtest::UrlEncode(petrov) + "&SHEMAID=..%2Fshemas%2Fa2", 403,
       "<noaccess/>"},  // not an id of the list
      {"SESSID=" + qxtest::UrlEncode(ivanov) + "&SHEMAID=", 403, "<noaccess/>"},
  };
  for (const auto& c : cases) {
    auto r = Get(site_.url("/getshema") + "?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // With the refusal files gone: an empty refusal while IniErrf is 0.
  fs::remove(shemas() / "noaccess.xml");
  fs::remove(shemas() / "notauthorized.xml");
  auto refused = Shema(ivanov, "a2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(Get(site_.url("/getshema")).status, 401);
}

TEST_F(ShemaSiteTest, MissingRefusalFilesAreNotFoundWhenIniErrfIsSet) {
  // Inserted into [options], IniErrf=1 turns a missing refusal file into 404 instead of an empty
  // 403.
  Start("IniErrf=1\r\n");
  std::string ivanov;
  LogIn("Ivanov", "pw1", &ivanov);
  fs::remove(shemas() / "noaccess.xml");
  EXPECT_EQ(Shema(ivanov, "a2").status, 404);
  // A refusal file that exists takes part in the not-modified answer.
  auto first = Get(site_.url("/getshema"));
  ASSERT_EQ(first.status, 401);
  auto again = Get(site_.url("/getshema"), {{"If-None-Match", first.header("ETag")},
                                            {"If-Modified-Since", first.header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
}

// Each case gets its own site and host, so one case's list cannot affect the other's start-up.
TEST(ShemaStartUp, LogsAMissingAndAMalformedList) {
  struct Case {
    std::string list;  // empty: no file
    std::string line;  // the start-up line, "*" at the end matching any rest
  } cases[] = {
      {"", "Отсутствует файл JVision\\Mnemos\\MnemoList.xml"},
      {"<MnemoList><UsersNames>", "VTDXML: *"},
  };
  for (const auto& c : cases) {
    ExtensionSite site;
    fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll");
    fs::copy_file(QX_VTDXML_PATH, site.bin_dir() / "VTDXML.dll");
    ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "Ivanov", "pw1", "AC,DC"));
    fs::create_directories(site.dir() / "project" / "JVision" / "Mnemos");
    if (!c.list.empty())
      qxtest::WriteFile(site.dir() / "project" / "JVision" / "Mnemos" / "MnemoList.xml", c.list);
    site.WriteSettings(site.Settings());
    site.StartHost();
    auto r = Get(site.url("/auth") + "?COM=AUTH&USER=Ivanov&PASS=pw1");
    // The log-in still succeeds with status 0, but no tree is sent when the list is missing or
    // malformed.
    EXPECT_NE(r.body.find("status=\"0\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<shemas>"), std::string::npos) << r.body;
    // A trailing '*' turns the exact match into a prefix match: "VTDXML: *" accepts any line
    // starting with "VTDXML: ", tested by rfind(want, 0) == 0.
    const bool prefix = c.line.back() == '*';
    const std::string want = prefix ? c.line.substr(0, c.line.size() - 1) : c.line;
    bool logged = false;
    for (const auto& line : site.LogMessages())
      logged = logged || (prefix ? line.rfind(want, 0) == 0 : line == want);
    EXPECT_TRUE(logged) << c.line << "\n" << qxtest::Joined(site.LogMessages());
  }
}

}  // namespace
