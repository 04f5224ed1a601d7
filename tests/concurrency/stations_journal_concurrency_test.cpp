// Long-polling readers of the change journal against the stand-in's polling thread, the comparisons it
// calls back, and restarts that delete and re-create the polling group under the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "stations_fixture.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kSlowBuild = 5;
#else
constexpr int kSlowBuild = 1;
#endif

using qxtest::Fields;
using qxtest::ParseLines;
using qxtest::PidVals;
using qxtest::StationsFixture;

using Lines = std::vector<std::string>;

struct Answer {
  rtl::TStringList lines;
  int32_t current = -1;
  rtl::AnsiString type = "UPD";
};

class JournalLongPoll : public StationsFixture {};

Answer LongPoll(const TStations& s, int32_t client, const rtl::TStringList* fields = nullptr) {
  Answer a;
  s.GetUpdPidsValueTimeOut(fields, a.lines, client, a.current, a.type);
  return a;
}

TEST_F(JournalLongPoll, ALongPollReturnsWithTheFirstChangeThatArrives) {
  TStations& s = StartedStore({"1:1:0:1", "1:1:0:2"});
  SetAnalog("1:1:0:1", 1.0f);
  SetAnalog("1:1:0:2", 0.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  ASSERT_EQ(s.LastNumber(), 1);
  // Far beyond the wait below: an answer within it came from the change, not from the time-out.
  TimeOutUpd = 600000;
  auto reader = std::async(std::launch::async, [&] { return LongPoll(s, 1); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  SetAnalog("1:1:0:2", 2.5f);
  ASSERT_EQ(standin_.Tick(), 1);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Answer a = reader.get();
  EXPECT_EQ(PidVals(a.lines), Lines{"1:1:0:2=2.50"});
  EXPECT_EQ(a.current, 2);
  EXPECT_EQ(a.type, "UPD");
}

TEST_F(JournalLongPoll, ALongPollForOtherPassportsWaitsOnPastTheirChanges) {
  TStations& s = StartedStore({"1:1:0:1", "1:1:0:2"});
  SetAnalog("1:1:0:1", 1.0f);
  SetAnalog("1:1:0:2", 0.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  TimeOutUpd = 600000;
  const rtl::TStringList fields = Fields({"PIDS[]=1:1:0:2"});
  auto reader = std::async(std::launch::async, [&] { return LongPoll(s, 1, &fields); });
  SetAnalog("1:1:0:1", 7.0f);  // not asked for
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  SetAnalog("1:1:0:2", 8.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Answer a = reader.get();
  EXPECT_EQ(PidVals(a.lines), Lines{"1:1:0:2=8.00"});
  EXPECT_EQ(a.current, 3);
}

TEST_F(JournalLongPoll, ALongPollWithoutChangesEndsAtTheTimeOutWithNoLines) {
  TStations& s = StartedStore({"1:1:0:1"});
  SetAnalog("1:1:0:1", 1.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  TimeOutUpd = 150;
  ASSERT_EQ(standin_.Tick(), 1);  // a poll without a change wakes nobody for good
  const Answer a = LongPoll(s, 1);
  EXPECT_EQ(a.lines.Count(), 0);
  EXPECT_EQ(a.current, 1);
  EXPECT_EQ(a.type, "UPD");
}

// Eight readers follow the journal while one passport changes on every poll and the polling is restarted
// again and again. Each reader's answers must continue where its last ended: an update answer holds one
// line per number it covers, with the passport's successive values, unless it is a "full" resend.
TEST_F(JournalLongPoll, ReadersSeeEveryNumberOrAFullAnswerUnderRestarts) {
  constexpr int kReaders = 8;
  constexpr int kChanges = 400;
  const char* const changing = "1:1:0:1";
  TStations& s = StartedStore({changing, "1:1:0:2", "1:2:0:3"});
  SetAnalog(changing, 0.0f);
  SetAnalog("1:1:0:2", 5.0f);
  SetDiscrete("1:2:0:3", true);
  ASSERT_EQ(standin_.Tick(), 1);  // journals the two that differ from their added copies
  const int32_t start = s.LastNumber();
  TimeOutUpd = 200;

  std::atomic<bool> done{false};
  std::atomic<int> restarts{0};
  std::vector<std::string> failures[kReaders];
  std::vector<int> fulls(kReaders, 0);
  std::vector<int32_t> reached(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      int32_t number = start;
      int last_value = 0;
      bool after_full = false;
      auto fail = [&](const std::string& what) { failures[r].push_back(what); };
      while (!done.load() || number != s.LastNumber()) {
        const Answer a = LongPoll(s, number);
        const auto lines = ParseLines(a.lines);
        if (a.type == "full") {
          ++fulls[r];
          bool found = false;
          for (const auto& l : lines)
            if (l.pid == changing) {
              last_value = static_cast<int>(std::stod(l.val));
              found = true;
            }
          if (!found) fail("full answer without the changing passport");
          // The full answer prints the records as the library last wrote them, which may be one poll
          // ahead of the journal: the next entry may repeat that value.
          after_full = true;
          number = a.current;
          continue;
        }
        const int64_t covered = (int64_t{a.current} - number + 2147483647) % 2147483647;
        if (static_cast<int64_t>(lines.size()) != covered)
          fail(std::to_string(lines.size()) + " lines for numbers " + std::to_string(number) + " to " +
               std::to_string(a.current));
        for (const auto& l : lines) {
          const int v = static_cast<int>(std::stod(l.val));
          if (l.pid != changing)
            fail("line of " + l.pid);
          else if (!(v == last_value + 1 || (after_full && v == last_value)))
            fail("value " + std::to_string(v) + " after " + std::to_string(last_value));
          last_value = v;
          after_full = false;
        }
        number = a.current;
      }
      reached[r] = last_value;
    });

  std::thread restarter([&] {
    while (!done.load()) {
      ASSERT_TRUE(TakeCompareBusy(10000));
      s.RestartPollingGroups();
      ReleaseCompareBusy();
      ++restarts;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  // The value moves on only once its change is in the journal, so the journal holds 1, 2, 3, ... in order.
  for (int value = 1; value <= kChanges;) {
    SetAnalog(changing, static_cast<float>(value));
    const int32_t before = s.LastNumber();
    standin_.Tick();
    if (s.LastNumber() != before) ++value;
  }
  done = true;
  restarter.join();
  for (auto& t : readers) t.join();

  EXPECT_GT(restarts.load(), 0);
  int full_answers = 0;
  for (int f : fulls) full_answers += f;
  RecordProperty("restarts", restarts.load());
  RecordProperty("full_answers", full_answers);
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_TRUE(failures[r].empty()) << "reader " << r << ": " << failures[r].front();
    EXPECT_EQ(reached[r], kChanges) << "reader " << r;
  }
  EXPECT_EQ(s.LastNumber(), start + kChanges);
}

// An update read naming 40,000 passports for a client 60,000 entries behind keeps to TimeOutUpd, and while
// it runs a one-passport full read and the comparisons still get the store within a short time.
TEST_F(JournalLongPoll, AnUpdateReadOfManyPassportsKeepsItsDeadlineAndHoldsNobodyUp) {
  constexpr int kPassports = 40000;
  constexpr int kSecondChanges = 20001;
  auto passport = [](int i) {
    TPasspState r{};
    r.Station = 1;
    r.PasspType = 1;
    r.Number = static_cast<uint16_t>(i + 1);
    return r;
  };
  auto set = [&](int count, float value) {
    for (int i = 0; i < count; ++i) {
      TPasspState r = passport(i);
      r.Kind = PASSP_KIND_ANALOG;
      r.Value.Analog = value;
      standin_.SetPassport(r);
    }
  };
  TStations& s = MakeStore();
  for (int i = 0; i < kPassports; ++i) ASSERT_EQ(s.AddPasspToPoll(passport(i)), 0);
  ASSERT_EQ(s.StartPollingGroups(), 0);
  set(kPassports, 1.0f);
  ASSERT_EQ(standin_.Tick(), 1);  // entries 1 to 40,000: every passport at 1
  set(kSecondChanges, 2.0f);
  ASSERT_EQ(standin_.Tick(), 1);  // entries 40,001 to 60,001: the first 20,001 at 2
  ASSERT_EQ(s.LastNumber(), kPassports + kSecondChanges);
  rtl::TStringList fields;
  for (int i = 0; i < kPassports; ++i) fields.Add("PIDS[]=1:1:0:" + std::to_string(i + 1));
  // Room for the names to be parsed and a comparison under way to end, also in sanitizer builds: a lookup
  // whose wait for the comparison runs out turns the answer into a full one.
  TimeOutUpd = 2000;

  // Beside the read: one-passport full reads and comparisons, each timed.
  std::atomic<bool> reading{true};
  double worst_full_ms = 0, worst_compare_ms = 0;
  int full_reads = 0;
  std::thread other([&] {
    const rtl::TStringList one = Fields({"PIDS[]=1:1:0:7"});
    using ms = std::chrono::duration<double, std::milli>;
    while (reading.load()) {
      auto t = std::chrono::steady_clock::now();
      const TFullValues full = s.GetFullPidsValue(&one);
      worst_full_ms = std::max(worst_full_ms, ms(std::chrono::steady_clock::now() - t).count());
      EXPECT_EQ(full.count, 1);
      EXPECT_TRUE(full.text && full.text->starts_with("<param pid=\"1:1:0:7\" val=\"2.00\""));
      ++full_reads;
      t = std::chrono::steady_clock::now();
      standin_.Tick();
      worst_compare_ms = std::max(worst_compare_ms, ms(std::chrono::steady_clock::now() - t).count());
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Answer a = LongPoll(s, 1, &fields);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  reading = false;
  other.join();

  // The read may end early at its deadline; what it gives is then every entry up to its number.
  EXPECT_EQ(a.type, "UPD");
  ASSERT_GT(a.current, 1);
  ASSERT_LE(a.current, kPassports + kSecondChanges);
  const Lines got = PidVals(a.lines);
  ASSERT_EQ(got.size(), static_cast<size_t>(a.current - 1));
  for (int32_t n = 2; n <= a.current; ++n) {
    const bool first = n <= kPassports;
    const std::string want =
        "1:1:0:" + std::to_string(first ? n : n - kPassports) + (first ? "=1.00" : "=2.00");
    ASSERT_EQ(got[static_cast<size_t>(n - 2)], want) << "entry " << n;
  }
  // Generous bounds for sanitizer builds on a loaded machine (parsing the names alone takes a good part of
  // a second there); a read that holds the store while it matches every entry against every name takes
  // seconds here and holds the others for as long. The thread sanitizer on a busy machine was seen to need
  // 4.3 s past the deadline and 1.8 s for one comparison of 40,000 passports by itself, so there the bounds
  // only catch a read that runs on long past its deadline; the other builds keep them tight.
  EXPECT_LT(elapsed, std::chrono::milliseconds(TimeOutUpd + 8000));
  EXPECT_GT(full_reads, 0);
  EXPECT_LT(worst_full_ms, 1000 * kSlowBuild);
  EXPECT_LT(worst_compare_ms, 1000 * kSlowBuild);
  RecordProperty("elapsed_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  RecordProperty("answered_through", a.current);
  RecordProperty("worst_full_read_ms", std::to_string(worst_full_ms));
}

}  // namespace
