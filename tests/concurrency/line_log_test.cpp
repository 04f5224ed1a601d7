// The log whose callers never wait: lines written at once when the target takes them, queued in order
// when it does not, dropped and counted past the bound, and the queue written by one thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtl/linelog.h"

namespace {

using namespace std::chrono_literals;
using rtl::TLineLog;

// A target the test opens and closes: closed, it takes nothing (or only `take` more bytes); it records
// what it took and on which threads.
class FakeTarget {
 public:
  TLineLog::TWrite Write(std::string_view target, std::string_view bytes, size_t* written,
                         std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (wait > 0ms) waiting_.insert(std::this_thread::get_id());
    if (hold_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    }
    size_t n = bytes.size();
    if (!open_) n = std::min(n, take_);
    take_ -= open_ ? 0 : n;
    if (n > 0) text_.append(target).append(":").append(bytes.substr(0, n));
    *written = n;
    changed_.notify_all();
    return n == bytes.size() ? TLineLog::TWrite::Done : TLineLog::TWrite::Blocked;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  void Close(size_t take = 0) {
    std::lock_guard lock(mutex_);
    open_ = false;
    take_ = take;
  }
  // The next writes wait inside the target until Release.
  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  // Waits until the text taken has the given size; false at the deadline.
  bool WaitFor(size_t size) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return text_.size() >= size; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // The threads that let the target wait for its reader.
  std::set<std::thread::id> waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  size_t take_ = 0;
  bool hold_ = false;
  int held_ = 0;
  std::string text_;  // "target:bytes" for each piece of bytes taken
  std::set<std::thread::id> threads_;
  std::set<std::thread::id> waiting_;
};

TLineLog MakeLog(FakeTarget& target, size_t capacity, std::chrono::milliseconds drain = 5s) {
  return TLineLog([&target](std::string_view t, std::string_view b, size_t* w,
                            std::chrono::milliseconds wait) { return target.Write(t, b, w, wait); },
                  [](uint64_t n) { return std::to_string(n) + " dropped;"; }, capacity, drain);
}

TEST(LineLog, TakenLinesAreWrittenBeforeTheCallReturns) {
  FakeTarget target;
  auto log = MakeLog(target, 1000);
  log.Write("a", "one;");
  EXPECT_EQ(target.text(), "a:one;");
  log.Write("b", "two;");
  EXPECT_EQ(target.text(), "a:one;b:two;");
  EXPECT_EQ(target.threads(), std::set{std::this_thread::get_id()});
}

// Closed, the target takes nothing: the calls return at once and the lines come out in order, from the
// log's own thread, once it takes again. A line cut short is finished before the next one.
TEST(LineLog, LinesTheTargetDoesNotTakeAreWrittenInOrderLater) {
  FakeTarget target;
  auto log = MakeLog(target, 1000);
  target.Close(3);
  log.Write("f", "first;");
  log.Write("f", "second;");
  log.Write("g", "third;");
  EXPECT_EQ(target.text(), "f:fir");
  target.Open();
  const std::string want = "f:firf:st;f:second;g:third;";
  ASSERT_TRUE(target.WaitFor(want.size())) << target.text();
  EXPECT_EQ(target.text(), want);
  // The caller never lets the target wait; the log's own thread does.
  EXPECT_EQ(target.threads().size(), 2u);
  EXPECT_EQ(target.waiting().size(), 1u);
  EXPECT_EQ(target.waiting().count(std::this_thread::get_id()), 0u);
  // Once the queue is written (the log's thread done with it, not just the bytes taken), a line goes out
  // at once again.
  ASSERT_TRUE(log.Flush(10s));
  log.Write("f", "fourth;");
  EXPECT_EQ(target.text(), want + "f:fourth;");
}

// Flush waits for what is queued, and only as long as it is told.
TEST(LineLog, FlushWaitsUntilTheQueuedLinesAreOut) {
  FakeTarget target;
  auto log = MakeLog(target, 1000);
  EXPECT_TRUE(log.Flush(0ms));
  target.Close();
  log.Write("f", "first;");
  log.Write("f", "second;");
  EXPECT_FALSE(log.Flush(50ms));
  EXPECT_EQ(target.text(), "");
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    target.Open();
  });
  EXPECT_TRUE(log.Flush(10s));
  // Out when Flush returns, not some time after.
  EXPECT_EQ(target.text(), "f:first;f:second;");
  opener.join();
}

// Past the bound lines are dropped, never waited for, and their count stands where they were lost: after
// the lines queued before them, before the first line queued after.
TEST(LineLog, LinesPastTheBoundAreDroppedAndCounted) {
  FakeTarget target;
  auto log = MakeLog(target, 30);  // three lines of ten bytes
  target.Close();
  for (int i = 0; i < 8; ++i) log.Write("t", "line " + std::to_string(i) + "...;");
  target.Open();
  std::string want;
  for (int i = 0; i < 3; ++i) want += "t:line " + std::to_string(i) + "...;";
  want += "t:5 dropped;";
  ASSERT_TRUE(target.WaitFor(want.size())) << target.text();
  EXPECT_EQ(target.text(), want);

  // A drop between queued lines: the count comes before the line that found room again.
  target.Close();
  log.Write("t", "a........;");
  log.Write("t", "b........;");
  log.Write("t", "c........;");
  log.Write("u", "d........;");
  target.Open();
  // The writer may be waiting to try again; the next line finds room only once it has written some.
  want += "t:a........;t:b........;t:c........;u:1 dropped;";
  ASSERT_TRUE(target.WaitFor(want.size())) << target.text();
  log.Write("t", "e........;");
  want += "t:e........;";
  ASSERT_TRUE(target.WaitFor(want.size())) << target.text();
  EXPECT_EQ(target.text(), want);
}

// A caller whose write is slow in the target holds up no other caller: its line is queued behind.
TEST(LineLog, ACallerInsideTheTargetHoldsNoOtherCaller) {
  FakeTarget target;
  auto log = MakeLog(target, 1000);
  target.Hold();
  std::thread slow([&] { log.Write("s", "slow;"); });
  ASSERT_TRUE(target.WaitHeld(1));
  auto other = std::async(std::launch::async, [&] { log.Write("s", "other;"); });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "a second caller waited for the first";
  target.Release();
  slow.join();
  const std::string want = "s:slow;s:other;";
  ASSERT_TRUE(target.WaitFor(want.size())) << target.text();
  EXPECT_EQ(target.text(), want);
}

// At its end the log writes what is queued while the target takes it, and gives up after the drain time
// when it does not.
TEST(LineLog, TheEndWritesWhatIsQueuedWithinTheDrainTime) {
  FakeTarget target;
  {
    auto log = MakeLog(target, 1000);
    target.Close();
    log.Write("t", "queued;");
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);
      target.Open();
    });
    opener.join();
  }
  EXPECT_EQ(target.text(), "t:queued;");

  FakeTarget stalled;
  {
    auto log = MakeLog(stalled, 1000, 100ms);
    stalled.Close();
    log.Write("t", "never taken;");
  }
  EXPECT_EQ(stalled.text(), "");
}

// Many threads at once through a target that takes little at a time: every line whole and each thread's
// lines in its own order.
TEST(LineLog, LinesOfManyThreadsStayWholeThroughPartialWrites) {
  FakeTarget target;
  constexpr int kThreads = 6, kLines = 200;
  {
    auto log = MakeLog(target, 1 << 20);
    target.Close(7);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          log.Write("", "<" + std::to_string(t) + "." + std::to_string(i) + ">");
      });
    std::this_thread::sleep_for(20ms);
    target.Open();
    for (auto& th : threads) th.join();
  }
  // Pieces carry the target's empty name and a colon each; without them the lines must read whole.
  std::string text;
  for (char c : target.text())
    if (c != ':') text += c;
  std::vector<int> next(kThreads, 0);
  size_t at = 0;
  int lines = 0;
  while (at < text.size()) {
    ASSERT_EQ(text[at], '<') << text.substr(at, 40);
    const size_t end = text.find('>', at);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(at + 1, end - at - 1);
    const size_t dot = one.find('.');
    ASSERT_NE(dot, std::string::npos) << one;
    const int t = std::stoi(one.substr(0, dot));
    EXPECT_EQ(std::stoi(one.substr(dot + 1)), next[t]++) << one;
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
