// Text a client sends reaches the extension's log only inside one line: a CR LF in a field cannot start a
// line that reads like one of the log's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;

const std::string kForged = "2026-01-01 00:00:00.000: FORGED log-in of admin accepted";

// The raw log lines that begin with the forged text, as a new line of the log would.
size_t ForgedLines(const std::string& log) {
  size_t n = log.starts_with(kForged) ? 1 : 0;
  for (size_t at = log.find("\r\n" + kForged); at != std::string::npos;
       at = log.find("\r\n" + kForged, at + 1))
    ++n;
  return n;
}

TEST(LogLinesSite, ControlCharactersOfAFieldStayInsideTheirLine) {
  ExtensionSite site;
  ASSERT_TRUE(site.AddLiveStandIns());
  fs::copy_file(QX_HISTREL_PATH, site.bin_dir() / "Histrel.dll");
  site.WriteSettings(site.Settings());
  site.StartHost();
  const auto login = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=ip");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
  const std::string session = "SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=ip";
  const std::string sent = qxtest::UrlEncode("1x\r\n" + kForged);
  const std::string logged = "1x\\x0D\\x0A" + kForged;

  const struct {
    std::string request;
    std::vector<std::string> lines;  // the lines the request adds to the log
  } cases[] = {
      {"/paramhist?" + session + "&FROMDATE=2026-01-01&TODATE=2026-01-02&DBALIAS=demo&DBPIDS[]=" + sent,
       {"Ошибка при обработке запроса paramhist:", "'" + logged + "' is not a valid integer value"}},
      {"/setparamvalatime?" + session + "&PID=1:1:0:1&SEQ=once&RANGE=0&ATIME=0&VAL=" + sent,
       {"Ошибка при обработке запроса setparamvalatime:",
        "'" + logged + "' is not a valid floating point value"}},
  };
  for (const auto& c : cases) {
    const size_t before = site.LogMessages().size();
    const auto r = Get(site.url(c.request));
    EXPECT_EQ(r.status, 200) << c.request;
    const std::vector<std::string> log = site.LogMessages();
    ASSERT_GE(log.size(), before) << qxtest::Joined(log);
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(before), log.end()), c.lines)
        << c.request << "\n"
        << qxtest::Joined(log);
  }
  EXPECT_EQ(ForgedLines(site.LogBytes()), 0u) << site.LogBytes();
}

}  // namespace
