// What the extension logs while it starts and stops reaches the host's stderr (the journal under systemd)
// in UTF-8, and names in its settings that nothing reads are logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
using qxtest::Joined;

// The log's messages that carry text (blank and "=====" lines left out), as stderr should repeat them.
std::vector<std::string> TextLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.find_first_not_of(" =") != std::string::npos) out.push_back(m);
  return out;
}

// The extension's lines on stderr, without their prefix.
std::vector<std::string> StderrLines(const std::string& text) {
  std::vector<std::string> out;
  const std::string prefix = "Quintrel.dll: ";
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return out;
}

// Each way the start-up can fail, and one that does not: stderr repeats every line of the log, in order.
TEST(StartupStderrTest, EveryStartUpAndTearDownLineReachesStderr) {
  const struct {
    std::string name;
    std::vector<std::string> drop;  // settings keys left out; "-" for no settings file
    bool stand_ins;
    std::string expected;  // a line stderr must hold
  } cases[] = {
      {"NoSettings", {"-"}, false, "Не найден конфигурационный файл  "},
      {"NoProject", {"Project"}, false, "Ошибка при чтении пути проекта !"},
      {"NoLibraries", {}, false, "Инициализация завершена..."},
      {"Started", {}, true, "Инициализация завершена..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionSite site;
    if (c.stand_ins) {
      ASSERT_TRUE(site.AddLiveStandIns());
    }
    if (c.drop != std::vector<std::string>{"-"}) site.WriteSettings(site.Settings(c.drop));
    auto& host = site.StartHost();
    EXPECT_EQ(Get(site.url("/test")).status, 200);
    EXPECT_EQ(host.Stop(), 0);
    const auto log = TextLines(site.LogMessages());
    const auto err = StderrLines(host.stderr_text());
    ASSERT_GE(log.size(), 5u) << Joined(site.LogMessages());
    EXPECT_EQ(err, log) << "stderr:\n" << host.stderr_text() << "log:\n" << Joined(log);
    bool found = false;
    for (const auto& line : err) found = found || line.starts_with(c.expected);
    EXPECT_TRUE(found) << c.expected << " missing in\n" << host.stderr_text();
    ASSERT_FALSE(err.empty()) << host.stderr_text();
    EXPECT_TRUE(err.back().starts_with("Выгрузка библиотеки Quintrel.dll ")) << host.stderr_text();
  }
}

// Lines of requests stay in the log alone.
TEST(StartupStderrTest, RequestLinesStayInTheLog) {
  ExtensionSite site;
  site.WriteSettings(site.Settings());
  auto& host = site.StartHost();
  EXPECT_EQ(Get(site.url("/test")).status, 200);
  const size_t before = StderrLines(host.stderr_text()).size();
  // A malformed report request logs its failure.
  Get(site.url("/getreport") + "?SESSID=x&REPID=%0D%0A");
  Get(site.url("/paramval") + "?SESSID=x&PIDS[]=a:b");
  EXPECT_EQ(StderrLines(host.stderr_text()).size(), before) << host.stderr_text();
}

// Unknown sections and keys, and numbers that are none, are named in the log (and so on stderr); the
// known settings still count.
TEST(StartupStderrTest, UnknownSettingsAndBadNumbersAreLogged) {
  ExtensionSite site;
  std::string settings = site.Settings();
  settings +=
      "LifeTimeSes=5\r\nNuberOfDigits=6.5\r\nMaxCountErr=\r\n[option]\r\nIniErrf=1\r\n"
      "[Getsesslist_Option]\r\nviewotherip=yes\r\nViewOtherIDSess=1\r\n";
  site.WriteSettings(settings);
  auto& host = site.StartHost();
  EXPECT_EQ(Get(site.url("/test")).status, 200);
  const std::vector<std::string> want = {
      "Внимание! Неизвестный ключ настроек: [options] LifeTimeSes",
      "Внимание! Значение настройки не целое число, взято значение по умолчанию: [options] NuberOfDigits=6.5",
      "Внимание! Неизвестный раздел настроек: [option]",
      "Внимание! Значение настройки не целое число, взято значение по умолчанию: "
      "[getsesslist_option] ViewOtherIP=yes",
  };
  const auto log = site.LogMessages();
  const auto err = StderrLines(host.stderr_text());
  for (const auto& line : want) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << " missing in\n" << Joined(log);
    EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << line << " missing in\n"
                                                                  << host.stderr_text();
  }
  int warnings = 0;
  for (const auto& line : log) warnings += line.starts_with("Внимание!") ? 1 : 0;
  EXPECT_EQ(warnings, 4) << Joined(log);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
