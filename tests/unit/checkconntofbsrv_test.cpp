// The reachability probe's answers that need no server: hosts that are this computer skip the network;
// anything else is tried on port 3050, where no test server listens at 127.3.0.1.
#include "Checkconntofbsrv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Stationid.h"

namespace {

int32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return static_cast<int32_t>(a.s_addr);
}

class CheckConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurentIPsSource([](TArrayOfLongint& ips) {
      ips = {Ip("10.9.9.9")};
      return 0;
    });
  }
  void TearDown() override { SetCurentIPsSource(nullptr); }
};

TEST_F(CheckConnTest, LocalHostsAreReachableWithoutTheNetwork) {
  for (const char* host : {"", "localhost", "LocalHost", "LOCALHOST", "127.0.0.1", "10.9.9.9"})
    EXPECT_TRUE(CheckConnectionToRemoteFBSrv(host, nullptr)) << host;
  EXPECT_TRUE(CheckConnectionToFBDB("C\\Base\\Events.fdb", nullptr)) << "no colon: nothing to probe";
  EXPECT_TRUE(CheckConnectionToFBDB("10.9.9.9:C:\\Base\\Events.fdb", nullptr));
}

TEST_F(CheckConnTest, OtherHostsAreProbedAndARefusalAnswersAtOnce) {
  // Each probe on its own: a refusal takes milliseconds even on a loaded machine, a probe that waits for
  // its answer takes the 5 s limit.
  const std::function<bool()> probes[] = {
      [] { return CheckConnectionToRemoteFBSrv("127.3.0.1", nullptr); },
      [] { return CheckConnectionToFBDB("127.3.0.1:/db/ev.fdb", nullptr); },
      [] { return CheckConnectionToRemoteFBSrv("nohost.invalid", nullptr); },
  };
  for (size_t i = 0; i < std::size(probes); ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(probes[i]()) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4))
        << i << ": not the 5 s limit";
  }
  // The same address counts as this computer's once it is one of its addresses.
  SetCurentIPsSource([](TArrayOfLongint& ips) {
    ips = {Ip("127.3.0.1")};
    return 0;
  });
  EXPECT_TRUE(CheckConnectionToRemoteFBSrv("127.3.0.1", nullptr));
}

}  // namespace
