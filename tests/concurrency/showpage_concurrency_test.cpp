// Pages rendered at once on several module instances: each request gets its own template, and only the
// pages that made passports join the polling ask for a poll and render twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "Settings.h"
#include "Tagsmithdll.h"
#include "rtl/codepage.h"
#include "stations_fixture.h"
#include "support/fake_ecb.h"

namespace {

namespace fs = std::filesystem;

// The fixture serves one page from a temp site whose catalogue holds passport 1:1:0:1. It starts
// the store with that passport, loads Tagsmith with the project folder and marks the extension
// started. TearDown undoes each step and puts back the saved WebServerDir.
class ShowPageConcurrency : public qxtest::StationsFixture {
 protected:
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    root_ = fs::temp_directory_path() / ("qx_showpage_conc_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "site" / "scada");
    fs::create_directories(root_ / "project" / "Tagsmith");
    std::ofstream(root_ / "project" / "Tagsmith" / "Catalogue.txt", std::ios::binary)
        << "passproot|1|0|P\n  passport|1:1:0:1|1|C|N|U|1|0|1|0|1|0\nend\n";
    saved_server_dir_ = WebServerDir;
    // WebServerDir is built with a backslash separator before scada.
    WebServerDir = (root_ / "site").string() + "\\scada";
    StartedStore({"1:1:0:1"});
    Stations = std::move(store_);
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ASSERT_TRUE(Tagsmith->Loaded);
    ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, ((root_ / "project").string() + "/").c_str()));
    ExtensionStarted = true;
  }
  void TearDown() override {
    Stations.reset();
    Tagsmith.reset();
    ExtensionStarted = false;
    WebServerDir = saved_server_dir_;
    fs::remove_all(root_);
    qxtest::StationsFixture::TearDown();
  }

  fs::path root_;
  rtl::AnsiString saved_server_dir_;
};

TEST_F(ShowPageConcurrency, OnlyPagesThatAddPassportsRenderTwice) {
  SetAnalog("1:1:0:1", 1.25f);
  ASSERT_EQ(standin_.Tick(), 1);
  constexpr int kPages = 8;  // even: a new passport, odd: the polled one
  std::vector<std::string> want(kPages);
  for (int i = 0; i < kPages; ++i) {
    const bool adds = i % 2 == 0;
    // Even pages ask for passport 100+i, which is not in the store, so rendering them adds a
    // passport; odd pages ask for the polled passport 1.
    const std::string pid = adds ? std::to_string(100 + i) : "1";
    std::ofstream(root_ / "site" / "scada" / ("p" + std::to_string(i) + ".htm"), std::ios::binary)
        << "page " << i << ": <#PasspValue StationID=1 PasspType=1 PasspID=" << pid << " Precision=2>";
    // Precision=2 with a comma decimal turns 1.25f into "1,25". An added passport has no value yet
    // and renders as "Ош.255".
    want[static_cast<size_t>(i)] = "page " + std::to_string(i) + ": " + (adds ? "Ош.255" : "1,25");
  }
  std::vector<std::unique_ptr<TWebModuleMain>> modules;
  // Each page thread gets a module instance of its own, so no two threads share one.
  for (int i = 0; i < kPages; ++i) modules.push_back(std::make_unique<TWebModuleMain>());
  std::vector<std::string> got(kPages);
  std::latch go(kPages);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPages; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // The polled pages start again and again while the others render, to meet their first pass.
        const int rounds = i % 2 == 0 ? 1 : 20;
        for (int r = 0; r < rounds; ++r) {
          const std::string body =
              rtl::Cp1251ToUtf8(qxtest::Dispatch(*modules[static_cast<size_t>(i)], "/ShowPage",
                                                 "p" + std::to_string(i) + ".htm")
                                    .response_body);
          // The first body is always kept, and a later round replaces it only when it differs, so
          // any wrong repeat render shows up in got.
          if (r == 0 || body != want[static_cast<size_t>(i)]) got[static_cast<size_t>(i)] = body;
        }
      });
  }
  for (int i = 0; i < kPages; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)]) << i;
  // Only the four even pages should ask for a poll start, once each; the odd pages' twenty rounds
  // must add none.
  EXPECT_EQ(standin_.Calls("NEEDSTART").size(), static_cast<size_t>(kPages / 2));
  // The modules are released before TearDown frees the store and Tagsmith.
  modules.clear();
}

}  // namespace
