// "/writesess" against a live-value store over the real live-data stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "Wardendll.h"
#include "stations_fixture.h"
#include "support/fake_ecb.h"

namespace {

class WriteSessStoreTest : public qxtest::StationsFixture {
 protected:
  // The module is reset first, then the globals the test set, before the fixture's own teardown
  // runs.
  void TearDown() override {
    module_.reset();
    Stations.reset();
    WardenDLL.reset();
    ExtensionStarted = false;
    LifeTimeSess = 0;
    qxtest::StationsFixture::TearDown();
  }
  std::string WriteSess() {
    // Start-up is marked as done so the module constructor skips it; the module is created once
    // and reused by later calls.
    ExtensionStarted = true;
    if (!module_) module_ = std::make_unique<TWebModuleMain>();
    return qxtest::Dispatch(*module_, "/writesess", "", "ua", "127.0.0.1").response_body;
  }
  std::unique_ptr<TWebModuleMain> module_;
};

TEST_F(WriteSessStoreTest, HeadFollowsTheStoreAndTheGroupLinesClose) {
  StartedStore({"5:1:0:1", "5:1:0:2", "5:2:0:3"});
  // Moved into the global Stations, which is where the handler reads the store.
  Stations = std::move(store_);
  // The last number starts at 41, and the check below expects it to end above 41 after the ticks
  // and the request.
  Stations->SetLastNumber(41);
  SetAnalog("5:1:0:1", 12.5f);
  standin_.Tick(0);
  SetAnalog("5:1:0:1", 13.5f);
  standin_.Tick(0);
  LifeTimeSess = 15;
  WardenDLL = std::make_unique<TWardenDLL_SH>();
  WardenDLL->CreateSession("ivanov", "ua", "ip", "10.0.0.1");

  const std::string body = WriteSess();
  std::smatch m;
  // The head line must give count 1 for the one session, countpassp 3 for the three points, two
  // timestamps with milliseconds, and flagcompare 0. The captures hold the snapshot count, the
  // current number and both times.
  ASSERT_TRUE(std::regex_search(
      body, m,
      std::regex(
          "^<sessinfo count=\"1\" countss=\"(\\d+)\" currentss=\"(\\d+)\" countpassp=\"3\" "
          "begtimecompare=\"(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\" "
          "endtimecompare=\"(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\" flagcompare=\"0\">\r\n")))
      << body;
  EXPECT_EQ(std::stoi(m[1]), Stations->GetSnapshotCount());
  EXPECT_EQ(std::stoi(m[2]), Stations->LastNumber());
  EXPECT_GT(Stations->LastNumber(), 41);
  // Timestamps in this fixed-width format compare as strings in time order.
  EXPECT_LE(m[3].str(), m[4].str());
  EXPECT_NE(body.find("<sess id=\"\" user=\"ivanov\""), std::string::npos) << body;
  // The store's group lines, then the closing line.
  rtl::TStringList groups;
  Stations->GetPollingInfoXML(&groups);
  ASSERT_GT(groups.Count(), 0);
  const std::string tail = groups.Text() + "</sessinfo>\r\n";
  // The body must end with the store's group lines followed by the closing tag.
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail) << body;
}

}  // namespace
