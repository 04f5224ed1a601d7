// The history library's start-up step and "/paramhist" through the web host, with the real history and
// rights stand-ins in the programs folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/extension_site.h"
#include "support/warden_users.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;

// Joins the log messages into one text with a newline after each, so a failed comparison prints
// the whole log.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The messages from the history library's first line on, as many as want holds.
std::vector<std::string> HistoryLines(const std::vector<std::string>& log, size_t count) {
  // Finds the first message that mentions Histrel.dll; when none does, first is log.end() and the
  // result is empty.
  auto first = std::find_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("Histrel.dll") != std::string::npos; });
  // The count is clamped to the messages left from the match on, so asking for 2 when only 1
  // remains yields one element instead of reading past the end.
  return std::vector<std::string>(first, first + std::min<ptrdiff_t>(count, log.end() - first));
}

class ParamhistHttp : public ::testing::Test {
 protected:
  void Start(const std::map<std::string, std::string>& env = {}) {
    fs::copy_file(QX_HISTREL_PATH, site_.bin_dir() / "Histrel.dll", fs::copy_options::overwrite_existing);
    fs::copy_file(QX_WARDEN_PATH, site_.bin_dir() / "Warden.Dll", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(qxtest::AddWardenUser(site_.dir() / "project", "operator", "pw", "-"));
    site_.WriteSettings(site_.Settings());
    site_.StartHost(env);
    // The trailing backslash lets the expected log lines be written as bin_ followed directly by
    // the file name.
    bin_ = site_.bin_dir().string() + "\\";
  }
  std::string LogIn() {
    const auto r = Get(site_.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw&IPVAR=ip");
    // 11 is the length of newsessid=" so the id is the text between that quote and the next one;
    // without it the failed expectation is reported and an empty id is returned.
    const size_t at = r.body.find("newsessid=\"");
    EXPECT_NE(at, std::string::npos) << r.body;
    if (at == std::string::npos) return "";
    return r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
  }
  std::string History(const std::string& sessid, const std::string& rest) {
    // The session id is URL-encoded because ids may hold characters such as '=' that a query would
    // otherwise split or alter.
    return Get(site_.url("/paramhist") + "?SESSID=" + qxtest::UrlEncode(sessid) + "&IPVAR=ip" + rest).body;
  }

  ExtensionSite site_;
  std::string bin_;
};

TEST_F(ParamhistHttp, TheStandInLoadsAndInitialisesWithTheProject) {
  Start();
  ASSERT_EQ(Get(site_.url("/test")).status, 200);
  const std::vector<std::string> want = {"Успешная загрузка " + bin_ + "Histrel.dll",
                                         "Успешная инициализация библиотеки " + bin_ + "Histrel.dll"};
  EXPECT_EQ(HistoryLines(site_.LogMessages(), 2), want) << Joined(site_.LogMessages());
  // Without the catalogue the action still answers, with its status 6.
  const std::string sessid = LogIn();
  EXPECT_EQ(History(sessid, "&FROMDATE=2026-01-15&TODATE=2026-01-16&PIDS[]=1:1:1:1"),
            "<paramhist status=\"6\" msg=\"нет доступа к библиотеке Tagsmith.dll\"></paramhist>");
  // Without SESSID the action answers with an empty body.
  EXPECT_EQ(Get(site_.url("/paramhist") + "?FROMDATE=2026-01-15&TODATE=2026-01-16&PIDS[]=1:1:1:1").body, "");
  // An id that names no open session gets status 2 and no history.
  EXPECT_EQ(History("bm9wZQ==", "&PIDS[]=1:1:1:1"),
            "<paramhist status=\"2\" msg=\"нет доступа\"></paramhist>");
}

TEST_F(ParamhistHttp, AFailedInitialisationIsLoggedWithItsCode) {
  // The environment value is passed to the host process, and the expected failure line carries the
  // same -3 between the message and the library path.
  Start({{"HISTREL_FORCE_INITIALIZE", "-3"}});
  ASSERT_EQ(Get(site_.url("/test")).status, 200);
  const std::vector<std::string> want = {"Успешная загрузка " + bin_ + "Histrel.dll",
                                         "Ошибка инициализации библиотеки -3 " + bin_ + "Histrel.dll"};
  EXPECT_EQ(HistoryLines(site_.LogMessages(), 2), want) << Joined(site_.LogMessages());
}

}  // namespace
