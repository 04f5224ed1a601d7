// "/ShowPage" through the web host with the demo site and catalogue and the real live-data and catalogue
// stand-ins in the programs folder, as scripts/demo lays them out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "rtl/codepage.h"
#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;

const fs::path kDemo = fs::path(QX_SOURCE_DIR) / "demo";
const std::string kPumps = "/ShowPage?mnemo/pumps.htm";

class ShowPageHttp : public ::testing::Test {
 protected:
  void Start(bool with_live_data = true) {
    if (with_live_data)
      fs::copy_file(QX_FEEDLINK_PATH, site_.bin_dir() / "Feedlink.dll", fs::copy_options::overwrite_existing);
    fs::copy_file(QX_TAGSMITH_PATH, site_.bin_dir() / "Tagsmith.dll", fs::copy_options::overwrite_existing);
    fs::copy(kDemo / "project" / "Tagsmith", site_.dir() / "project" / "Tagsmith",
             fs::copy_options::recursive);
    fs::copy(kDemo / "site" / "scada", site_.site_dir(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    site_.WriteSettings(site_.Settings());
    site_.StartHost();
  }
  // The page in UTF-8.
  std::string Page(const std::string& action) {
    const auto r = Get(site_.url(action), {}, {std::chrono::seconds(20)});
    EXPECT_EQ(r.status, 200) << action << " " << r.error;
    return rtl::Cp1251ToUtf8(r.body);
  }

  ExtensionSite site_;
};

// The row of the table that holds the cipher, from its start to its end.
std::string Row(const std::string& page, const std::string& cipher) {
  const size_t at = page.find("<td>" + cipher + "</td>");
  if (at == std::string::npos) return "";
  const size_t begin = page.rfind("<tr>", at);
  return page.substr(begin, page.find("</tr>", at) - begin);
}

TEST_F(ShowPageHttp, TheDemoMnemonicPageShowsLiveValuesPicturesTextsAndSounds) {
  Start();
  const std::string page = Page(kPumps);
  EXPECT_NE(page.find("<meta http-equiv=REFRESH CONTENT='5'>"), std::string::npos) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(Обновлено \d\d\.\d\d\.\d{4} в \d{1,2}:\d\d:\d\d)")))
      << page;
  EXPECT_EQ(page.find("<#"), std::string::npos) << page;

  const std::string pin = Row(page, "S1.H1_PIN");
  EXPECT_NE(pin.find("<td>Давление на входе</td>"), std::string::npos) << pin;
  EXPECT_NE(pin.find("<td>МПа</td>"), std::string::npos) << pin;
  // Three decimals after the regional separator, the stamp in the regional format, good quality.
  EXPECT_TRUE(std::regex_search(pin, std::regex(R"(<td>-?\d+,\d{3}</td>)"))) << pin;
  EXPECT_TRUE(std::regex_search(pin, std::regex(R"(<td>\d\d\.\d\d\.\d{4}( \d{1,2}:\d\d:\d\d)?</td>)")))
      << pin;

  const std::string pout = Row(page, "S1.H1_POUT");
  EXPECT_TRUE(std::regex_search(
      pout, std::regex(R"(<IMG  src="/scada/mnemo/pics/gauge_(none|low|norm|high)\.svg">)")))
      << pout;
  const std::string temp = Row(page, "S1.H1_TB");
  EXPECT_TRUE(
      std::regex_search(temp, std::regex("<td>(норма|повышенная|перегрев|нет данных|нет связи)</td>")))
      << temp;
  const std::string run = Row(page, "S1.H1_RUN");
  EXPECT_TRUE(std::regex_search(run, std::regex("<td>(В работе|Остановлен|Ош\\.\\d+)</td>"))) << run;
  EXPECT_TRUE(
      std::regex_search(run, std::regex(R"(<IMG  src="/scada/mnemo/pics/pump_(on|off|fault)\.svg">)")))
      << run;
  // The sound plays only while the vibration is high (from 7,1 mm/s); below, the cell is empty. A value
  // shown as 7,10 may lie on either side of the bound.
  const std::string vib = Row(page, "S1.H1_VIB");
  std::smatch shown;
  ASSERT_TRUE(std::regex_search(vib, shown, std::regex(R"(<td>(-?\d+),(\d\d)</td>)"))) << vib;
  const double vibration = std::stod(shown[1].str() + "." + shown[2].str());
  const bool sounds =
      vib.find("<audio autoplay loop=loop><source src=/scada/sounds/alarm.wav type=audio/mpeg></audio>") !=
      std::string::npos;
  if (std::abs(vibration - 7.1) > 0.006) {
    EXPECT_EQ(sounds, vibration > 7.1) << vib;
  }
  EXPECT_EQ(vib.find("<audio", vib.find("<audio") + 1), std::string::npos) << vib;

  // What the tags point at is served by the host.
  for (const char* file :
       {"/scada/mnemo/pics/pump_on.svg", "/scada/mnemo/pics/gauge_norm.svg", "/scada/sounds/alarm.wav"})
    EXPECT_EQ(Get(site_.host().url(file)).status, 200) << file;
}

TEST_F(ShowPageHttp, APassportThePageAddsShowsItsValueOnceThePollingHandsItOver) {
  Start();
  const std::regex reserve(R"(значение: ([^;]*);\s*качество: ([^<]*)</p>)");
  std::smatch m;
  std::string page = Page(kPumps);
  ASSERT_TRUE(std::regex_search(page, m, reserve)) << page;
  // Rendered twice within the request: the passport is polled now, but the library does not have it yet.
  EXPECT_EQ(m[1], "Ош.255");
  EXPECT_EQ(m[2], "Ош.255");
  EXPECT_NE(page.find("Описание:  ? ;"), std::string::npos) << page;

  EXPECT_EQ(Get(site_.url("/restartpollgroup2")).body, "restartpollgroup2 = OK");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    page = Page(kPumps);
    ASSERT_TRUE(std::regex_search(page, m, reserve)) << page;
    if (m[1] != "Ош.255") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(-?\d+,\d\d)"))) << m[1];
  EXPECT_EQ(m[2], "0");
}

TEST_F(ShowPageHttp, NoTemplateOutsideTheSiteFolderAndNoOtherSpellingOfThePath) {
  Start();
  qxtest::WriteFile(site_.dir() / "site" / "secret.htm", "secret");
  fs::create_symlink(site_.dir() / "site" / "secret.htm", site_.site_dir() / "link.htm");
  const qxtest::RequestOptions as_is{std::chrono::milliseconds(10000), true};
  for (const char* action :
       {"/ShowPage?../secret.htm", "/ShowPage?mnemo/../../secret.htm", "/ShowPage?..%5Csecret.htm",
        "/ShowPage?link.htm", "/showpage?mnemo/pumps.htm", "/SHOWPAGE?mnemo/pumps.htm", "/ShowPage"}) {
    const auto r = Get(site_.url(action), {}, as_is);
    EXPECT_EQ(r.status, 200) << action;
    EXPECT_EQ(r.body, "") << action;
  }
}

TEST_F(ShowPageHttp, WithoutTheLiveDataClientTheValueTagsPointToTheLog) {
  Start(false);
  const std::string page = Page(kPumps);
  const std::string pin = Row(page, "S1.H1_PIN");
  EXPECT_NE(pin.find("<td>Давление на входе</td>"), std::string::npos) << pin;
  EXPECT_NE(pin.find("<td>Ошибка инициализации библиотеки Feedlink.dll\n  Смотрите QUINTREL.log </td>"),
            std::string::npos)
      << pin;
}

}  // namespace
