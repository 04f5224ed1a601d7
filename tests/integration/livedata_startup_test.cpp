// The live-data step of the start-up and tear-down in the web host, with the real stand-in in the programs
// folder: its log lines, the initialisation, and the journal number carried through the settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
using qxtest::Joined;
using qxtest::ReadFile;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The messages from the line after the paths up to the history library's.
std::vector<std::string> LiveDataLines(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : log) {
    if (l.rfind("Путь к исполняемым файлам SCADA-системы: ", 0) == 0) {
      in = true;
      continue;
    }
    if (in && l.find("Histrel.dll") != std::string::npos) break;
    if (in) out.push_back(l);
  }
  return out;
}

class LiveDataStartup : public ::testing::Test {
 protected:
  // The stand-in (or the given library) as the programs folder's Feedlink.dll; its calls go to a file.
  void Install(const fs::path& library = QX_FEEDLINK_PATH) {
    fs::copy_file(library, site_.bin_dir() / "Feedlink.dll", fs::copy_options::overwrite_existing);
  }
  qxtest::HostProcess& Start(std::map<std::string, std::string> env = {}) {
    qxtest::HostConfig config;
    config.sites["/scada/"] = site_.site_dir();
    config.extensions["/scada/Quintrel.dll/"] = site_.library();
    config.cwd = site_.cwd();
    config.env = std::move(env);
    config.env["FEEDLINK_CALL_LOG"] = calls_path().string();
    host_ = std::make_unique<qxtest::HostProcess>(site_.dir(), config);
    EXPECT_TRUE(host_->Start()) << host_->stderr_text();
    // The start-up runs with the first request.
    EXPECT_EQ(Get(host_->url("/scada/Quintrel.dll/test")).status, 200);
    return *host_;
  }
  fs::path calls_path() const { return site_.dir() / "feedlink_calls.log"; }
  std::string bin() const { return site_.bin_dir().string() + "\\"; }

  ExtensionSite site_;
  std::unique_ptr<qxtest::HostProcess> host_;
};

TEST_F(LiveDataStartup, TheStandInStartsAndTheJournalNumberSurvivesTheRun) {
  Install();
  const std::string settings =
      site_.Settings() + "\r\n[snapshot]\r\nCurrent=2147483000\r\n; kept as it is\r\n";
  site_.WriteSettings(settings);
  auto& host = Start();

  EXPECT_EQ(LiveDataLines(site_.LogMessages()),
            std::vector<std::string>{"Успешная загрузка " + bin() + "Feedlink.dll"})
      << Joined(site_.LogMessages());
  EXPECT_EQ(Lines(ReadFile(calls_path())),
            std::vector<std::string>{"INITIALIZE app=0 project=" + site_.dir().path().string() +
                                     "/project/ library=" + bin() + "Feedlink.dll -> 0"});

  EXPECT_EQ(host.Stop(), 0);
  // The number restored at start-up went back under "Current"; no other byte of the file changed.
  EXPECT_EQ(ReadFile(site_.ini_path()), settings);
  const auto log = site_.LogMessages();
  EXPECT_EQ(log.back().rfind("Выгрузка библиотеки Quintrel.dll ", 0), 0u) << Joined(log);
}

TEST_F(LiveDataStartup, ALibraryLackingAnEntryLeavesTheExtensionWithoutLiveValues) {
  Install(QX_FEEDLINK_NOENTRY_PATH);
  const std::string settings = site_.Settings() + "\r\n[snapshot]\r\nCurrent=5\r\n";
  site_.WriteSettings(settings);
  auto& host = Start();
  EXPECT_EQ(LiveDataLines(site_.LogMessages()),
            (std::vector<std::string>{
                "В библиотеке Feedlink.dll не найдены необходимые процедуры",
                "Работа программы 'Quintrel' невозможна",
                "Не загружена библиотека " + bin() + "Feedlink.dll  (LoadFeedlinkDLL() = false)"}))
      << Joined(site_.LogMessages());
  EXPECT_FALSE(fs::exists(calls_path()));
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(ReadFile(site_.ini_path()), settings);
}

TEST_F(LiveDataStartup, AFailedInitialisationIsLoggedWithItsNumberAndTheStoreIsDropped) {
  Install();
  site_.WriteSettings(site_.Settings() + "\r\n[snapshot]\r\nCurrent=5\r\n");
  const std::string settings = ReadFile(site_.ini_path());
  auto& host = Start({{"FEEDLINK_FORCE_INITIALIZE", "-12"}});
  EXPECT_EQ(LiveDataLines(site_.LogMessages()),
            std::vector<std::string>{"Ошибка инициализации библиотеки -12 " + bin() + "Feedlink.dll"})
      << Joined(site_.LogMessages());
  EXPECT_EQ(host.Stop(), 0);
  // Without a store the tear-down writes no number and stops no group.
  EXPECT_EQ(ReadFile(site_.ini_path()), settings);
  EXPECT_EQ(Lines(ReadFile(calls_path())).size(), 1u);
}

}  // namespace
