// One client address that asks for everything at once gets its share of the extension, and another address
// is answered meanwhile: through the real web host, with slow readers of a long history, reports with their
// pauses and a flood of wrong log-ins from 127.0.0.2, and "/test" and a scheme fetch from 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/share_load.h"

namespace {

using namespace std::chrono_literals;

TEST(FairShare, AnAddressThatTakesEverythingItCanLeavesTheOthersServed) {
  qxtest::ShareSite share;
  std::string error;
  // A third of the reports' pauses: about 2.4 s each, far longer than a probe may take.
  ASSERT_TRUE(share.Start(30, &error)) << error;
  const std::string modest = qxtest::ModestLogIn(share.site());
  ASSERT_FALSE(modest.empty());
  const std::string greedy_session = qxtest::RawLogIn(share.port(), "127.0.0.2", "operator", "pw", "greedy");
  ASSERT_FALSE(greedy_session.empty());

  qxtest::GreedyLoad load(share.port(), "127.0.0.2", greedy_session);
  // The load has taken what it can once its readers hold answers in hand.
  const auto settled = std::chrono::steady_clock::now() + 20s;
  while (load.readers_reading() == 0 && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(load.readers_reading(), 0) << "no slow reader got an answer";
  std::this_thread::sleep_for(1s);

  qxtest::ProbeTimes test, shema;
  qxtest::ProbeModest(share.site(), modest, 8s, &test, &shema);
  const int reading = load.readers_reading();
  load.Stop();
  const qxtest::GreedyLoad::Counts c = load.counts();

  EXPECT_EQ(test.failures, 0) << test.first_failure;
  EXPECT_EQ(shema.failures, 0) << shema.first_failure;
  ASSERT_FALSE(test.ms.empty());
  // Generous for a sanitizer build beside other work; the old pool made them wait its 30 s, then 503.
  EXPECT_LT(test.Max(), 5000) << "p99 " << test.Percentile(99);
  EXPECT_LT(shema.Max(), 5000) << "p99 " << shema.Percentile(99);
  // The load was real all along: readers held their answers, as many as the address's share (8 by default)
  // and no more; its other requests wait for places of that share.
  EXPECT_GT(reading, 0);
  EXPECT_LE(reading, 8);
  EXPECT_GT(c.history_bytes, 0u);
  RecordProperty("test_p99_ms", static_cast<int>(test.Percentile(99)));
  RecordProperty("shema_p99_ms", static_cast<int>(shema.Percentile(99)));
  RecordProperty("readers_reading", reading);
  RecordProperty("reports", c.reports);
  RecordProperty("logins", c.logins);
}

}  // namespace
