// The session lists through the web host, in a zone three hours east of UTC.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "support/extension_site.h"
#include "support/warden_users.h"
#include "support/xml_check.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;

// Unix seconds of a "yyyy-mm-dd hh:nn:ss.zzz" text read as UTC.
int64_t Seconds(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return static_cast<int64_t>(timegm(&tm));
}

TEST(SessListSite, TimesAreLocalAndTheOwnLineIsFull) {
  ExtensionSite site;
  fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll");
  ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "ivanov", "pw", "AC,DC"));
  site.WriteSettings(site.Settings());
  site.StartHost({{"TZ", "MSK-3"}});

  auto login = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=lan");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
  const std::string sessid = m[1];
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  auto list = Get(site.url("/getsesslist") + "?SESSID=" + qxtest::UrlEncode(sessid) + "&IPVAR=lan");
  EXPECT_EQ(list.content_type, "text/xml; charset=utf-8");
  ASSERT_TRUE(std::regex_search(
      list.body, m,
      std::regex("<sess id=\"([^\"]*)\" user=\"ivanov\" ip=\"127.0.0.1\" ipvar=\"lan\" agent=\"[^\"]*\" "
                 "timec=\"([^\"]+)\" timeu=\"([^\"]+)\"/>\r\n")))
      << list.body;
  EXPECT_EQ(m[1], sessid);
  EXPECT_LE(std::abs(Seconds(m[2]) - (now + 3 * 3600)), 5) << m[2];

  auto diag = Get(site.url("/writesess"));
  ASSERT_TRUE(std::regex_search(diag.body, m, std::regex("timecreatesessutc=\"([^\"]+)\""))) << diag.body;
  EXPECT_LE(std::abs(Seconds(m[1]) - (now + 3 * 3600)), 5) << m[1];
  EXPECT_EQ(diag.body.find(sessid), std::string::npos);
}

// Control characters a client put into its address field or its user agent reach both lists; XML forbids
// them, so each one becomes "?" and the answers stay readable for an XML parser.
TEST(SessListSite, ControlCharactersOfTheClientKeepTheListsWellFormed) {
  ExtensionSite site;
  fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll");
  ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "ivanov", "pw", "AC,DC"));
  site.WriteSettings(site.Settings());
  site.StartHost();

  const std::string ipvar = qxtest::UrlEncode(std::string("lan\x01\x0B\x1F<"));
  const qxtest::Headers agent = {{"User-Agent", "probe\x02&"}};
  auto login = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=" + ipvar, agent);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;

  auto list =
      Get(site.url("/getsesslist") + "?SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=" + ipvar, agent);
  ASSERT_EQ(qxtest::XmlError(list.body), "") << list.body;
  EXPECT_EQ(qxtest::XmlAttrs(list.body, "sess", "ipvar"), std::vector<std::string>{"lan\?\?\?<"})
      << list.body;
  EXPECT_EQ(qxtest::XmlAttrs(list.body, "sess", "agent"), std::vector<std::string>{"probe?&"});

  auto diag = Get(site.url("/writesess"));
  ASSERT_EQ(qxtest::XmlError(diag.body), "") << diag.body;
  EXPECT_EQ(qxtest::XmlAttrs(diag.body, "sess", "addrip"), std::vector<std::string>{"lan\?\?\?<"})
      << diag.body;
  EXPECT_EQ(qxtest::XmlAttrs(diag.body, "sess", "agent"), std::vector<std::string>{"probe?&"});
}

// The diagnostics page shows what every session is bound to, so only the host itself may read it: a
// loopback client, judged by the address a trusted proxy names. Anyone else is answered as for a path the
// extension does not serve.
TEST(SessListSite, TheDiagnosticsPageAnswersTheHostAlone) {
  ExtensionSite site;
  fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll");
  ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "ivanov", "pw", "AC,DC"));
  site.WriteSettings(site.Settings());
  site.StartHost({}, {"TrustedProxies=127.0.0.1"});
  auto login = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=lan");
  ASSERT_NE(login.body.find("newsessid=\""), std::string::npos) << login.body;
  const auto unknown = Get(site.url("/nosuchaction"));
  ASSERT_EQ(unknown.status, 404) << unknown.body;

  const struct {
    const char* from;       // the connection's own address
    const char* forwarded;  // X-Forwarded-For, none when empty
    bool served;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.8.9.10", true},
      {"127.0.0.1", "::1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1, 192.0.2.7", false},  // the proxy's own entry is the last
      {"127.0.0.1", "192.0.2.7", false},
      {"127.0.0.1", "10.0.0.1", false},
      {"127.0.0.1", "128.0.0.1", false},
      {"127.0.0.1", "2001:db8::1", false},
      {"127.0.0.1", "::ffff:192.0.2.7", false},
      {"127.0.0.2", "192.0.2.7", true},  // no trusted proxy: the header is the client's own claim
  };
  for (const auto& c : cases) {
    qxtest::Headers headers;
    if (*c.forwarded) headers.emplace_back("X-Forwarded-For", c.forwarded);
    const auto r = Get(site.url("/writesess"), headers, {.from = c.from});
    const std::string what = std::string(c.from) + " / " + c.forwarded;
    if (c.served) {
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(qxtest::XmlAttrs(r.body, "sess", "user"), std::vector<std::string>{"ivanov"})
          << what << r.body;
    } else {
      EXPECT_EQ(r.status, unknown.status) << what;
      EXPECT_EQ(r.content_type, unknown.content_type) << what;
      EXPECT_EQ(r.body, unknown.body) << what;
    }
  }
}

}  // namespace
