/*
 * Tests of rtl::TThread. Stop wakes a thread that waits in 1 ms steps, and the thread then sees
 * Terminated. A thread that was never started stops without being marked finished. An exception
 * thrown from Execute ends only that thread.
 */
#include "rtl/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

class Ticker : public rtl::TThread {
 public:
  // Stop in the destructor keeps a failed assertion from leaving a running thread behind.
  ~Ticker() override { Stop(); }
  std::atomic<int> ticks{0};
  std::atomic<bool> saw_terminate{false};

 protected:
  void Execute() override {
    while (!WaitTerminated(1ms)) ++ticks;
    saw_terminate = Terminated();
  }
};

class Thrower : public rtl::TThread {
 public:
  ~Thrower() override { Stop(); }

 protected:
  void Execute() override { throw std::runtime_error("ends the thread only"); }
};

TEST(ThreadConcurrency, TerminateWakesAWaitingThreadAndWaitForJoins) {
  Ticker t;
  t.Start();
  while (t.ticks.load() < 3) std::this_thread::yield();
  t.Stop();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(t.saw_terminate.load());
}

TEST(ThreadConcurrency, NeverStartedOrThrowingThreadsStopCleanly) {
  {
    Ticker idle;
    idle.Stop();
    EXPECT_FALSE(idle.Finished());
  }
  Thrower t;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
}

}  // namespace
