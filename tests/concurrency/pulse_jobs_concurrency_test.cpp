// Pulse writes queued from many threads at once: the bounds hold however the requests interleave, while the
// jobs' own threads write and purge beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pulsejobs.h"
#include "stations_fixture.h"

namespace {

class PulseJobsConcurrency : public qxtest::StationsFixture {
 protected:
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    SetDiscrete("5:2:0:3", false);
    StartedStore({"5:2:0:3"});
    standin_.Tick(0);
    Stations = std::move(store_);
  }
  void TearDown() override {
    Stations.reset();
    qxtest::StationsFixture::TearDown();
  }
};

TEST_F(PulseJobsConcurrency, BoundsHoldUnderConcurrentQueueing) {
  TWebSessions sessions(rtl::NowUTC);
  constexpr size_t kPerSession = 5, kOverall = 12, kPerUser = 7;
  TPulseJobs jobs(sessions, kPerSession, kOverall, kPerUser);
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> queued_long{0};
  std::vector<int> queued_of_session(4, 0), queued_of_user(2, 0);
  std::vector<std::thread> threads;
  std::mutex counts;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TSession s;
      s.SessionId = "s" + std::to_string(t % 4);
      s.UserName = "u" + std::to_string(t % 2);  // two sessions each
      s.RightDC = 0;
      for (int i = 0; i < kEach; ++i) {
        // Pulses that wait fill the bounds; only a full bound refuses.
        if (jobs.QueuePulseWrite(s, "5:2:0:3", "1", "0", "puls", "600000") == 0) {
          ++queued_long;
          std::lock_guard lock(counts);
          ++queued_of_session[static_cast<size_t>(t % 4)];
          ++queued_of_user[static_cast<size_t>(t % 2)];
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(queued_long.load(), static_cast<int>(kOverall));
  EXPECT_EQ(jobs.PulseJobCount(), kOverall);
  for (int of_session : queued_of_session) EXPECT_LE(of_session, static_cast<int>(kPerSession));
  for (int of_user : queued_of_user) EXPECT_LE(of_user, static_cast<int>(kPerUser));
  jobs.StopPulseJobs();
  EXPECT_EQ(jobs.PulseJobCount(), 0u);
}

}  // namespace
