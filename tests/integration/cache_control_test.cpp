// Every answer of the extension belongs to one session (bound to its client's address and agent): none may
// be kept by a cache between browser and host.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/extension_site.h"

namespace {

using qxtest::Get;

TEST(CacheControlTest, EveryExtensionAnswerIsNoStore) {
  qxtest::ExtensionSite site;
  ASSERT_TRUE(site.AddLiveStandIns());
  site.WriteSettings(site.Settings());
  site.StartHost();
  const auto auth = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(auth.body, m, std::regex("newsessid=\"([^\"]+)\""))) << auth.body;
  const std::string sessid = "SESSID=" + qxtest::UrlEncode(m[1].str());
  const std::string actions[] = {"/test",
                                 "/auth?COM=AUTH&USER=ivanov&PASS=wrong&IPVAR=",
                                 "/paramval?" + sessid + "&IPVAR=",
                                 "/paraminfo?" + sessid + "&IPVAR=",
                                 "/getsesslist?" + sessid + "&IPVAR=",
                                 "/getshema?" + sessid + "&SHEMAID=none",
                                 "/getshema?SHEMAID=top",
                                 "/eventlist?" + sessid,
                                 "/no-such-action"};
  for (const std::string& action : actions) {
    const auto r = Get(site.url(action));
    EXPECT_NE(r.status, 0) << action << ": " << r.error;
    EXPECT_EQ(r.headers.count("cache-control"), 1u) << action;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << action << " (status " << r.status << ")";
  }
  // A POST is answered the same way.
  const auto post = qxtest::Post(site.url("/auth"),
                                 "COM=AUTH&USER=ivanov&PASS=pw&IPVAR=", "application/x-www-form-urlencoded");
  EXPECT_EQ(post.header("Cache-Control"), "no-store");
}

}  // namespace
