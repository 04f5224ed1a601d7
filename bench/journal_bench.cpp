// The change journal over the real live-data stand-in in manual-tick mode:
//   - one comparison pass over 100,000 passports of which 1 % changed (target: at most 2 ms);
//   - an update read of 1,000 entries from a full journal of 100,000 (target: at most 1 ms);
//   - the time from a tick that carries a change to the long-polling reader's return (median, p99);
//   - an update read naming 40,000 passports for a client 60,000 entries behind against the same read
//     naming one, with the latency of one-passport full reads made meanwhile (target: under 10 ms).
//   journal_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../scada/feedlink/standin_control.h"
#include "Da_types.h"
#include "Settings.h"
#include "Stationlist.h"

namespace {

constexpr uint64_t kClock = 133541136000000000ULL;  // 2024-03-05 12:00 UTC

TPasspState PasspOf(int i) {
  TPasspState r{};
  r.Station = static_cast<uint8_t>(1 + i / 65536);
  r.PasspType = 1;
  r.Number = static_cast<uint16_t>(i % 65536);
  return r;
}

void Configure() {
  ResetSettings();
  ChangeParamValue = true;
  ChangeParamQuality = true;
  MaxCountSnapShots = 100000;
  TimeOutUpd = 15000;
  NuberOfDigits = 3;
  PeriodPollingGroupPassp = 1000;
}

// A started store of n passports over the stand-in, polled once so every record holds the process.
struct Bench {
  explicit Bench(int n) {
    Configure();
    standin.SetManualTick(true);
    standin.SetClock(kClock);
    store = std::make_unique<TStations>();
    store->StartFeedlink(QX_FEEDLINK_PATH, "bench");
    for (int i = 0; i < n; ++i) store->AddPasspToPoll(PasspOf(i));
    store->StartPollingGroups();
    standin.Tick();
  }
  ~Bench() { store.reset(); }
  // The next poll finds a new value in every step-th passport.
  void Change(int n, int step, float value) {
    for (int i = 0; i < n; i += step) {
      TPasspState r = PasspOf(i);
      r.Kind = PASSP_KIND_ANALOG;
      r.Value.Analog = value;
      standin.SetPassport(r);
    }
  }
  // Has the library write the process into the records without the callback comparing.
  void PollWithoutComparing() {
    TakeCompareBusy(1000);
    standin.Tick();
    ReleaseCompareBusy();
  }

  qxtest::FeedlinkStandin standin;
  std::unique_ptr<TStations> store;
};

void BM_ComparisonPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n);
  float value = 1;
  for (auto _ : state) {
    state.PauseTiming();
    b.Change(n, 100, value++);
    b.PollWithoutComparing();
    const int32_t before = b.store->LastNumber();
    state.ResumeTiming();
    b.store->CompareValues();
    state.PauseTiming();
    if (b.store->LastNumber() - before != n / 100) state.SkipWithError("not 1 % changed");
    state.ResumeTiming();
  }
  state.counters["journal"] = b.store->GetSnapshotCount();
}
BENCHMARK(BM_ComparisonPass)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_UpdateRead(benchmark::State& state) {
  constexpr int kPassports = 100000;
  const int behind = static_cast<int>(state.range(0));
  Bench b(kPassports);
  // 100 passes of 1,000 changes fill the journal.
  for (int pass = 0; b.store->GetSnapshotCount() < MaxCountSnapShots; ++pass) {
    b.Change(kPassports, 100, static_cast<float>(pass + 1));
    b.standin.Tick();
  }
  const int32_t client = b.store->LastNumber() - behind;
  size_t lines_total = 0;
  for (auto _ : state) {
    rtl::TStringList lines;
    int32_t current = 0;
    rtl::AnsiString type = "UPD";
    b.store->GetUpdPidsValue(nullptr, lines, client, current, type);
    lines_total += static_cast<size_t>(lines.Count());
    if (lines.Count() != behind || type != "UPD") state.SkipWithError("wrong answer");
  }
  state.counters["journal"] = b.store->GetSnapshotCount();
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines_total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdateRead)->Arg(1000)->Unit(benchmark::kMillisecond);

// One reader long-polls from the last number; each iteration is one change, from the tick that carries it
// to the moment the reader has its answer.
void BM_ChangeToReader(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bench b(n);
  std::mutex m;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point answered;
  bool has_answer = false, stop = false;
  int32_t from = b.store->LastNumber();
  std::thread reader([&] {
    for (;;) {
      int32_t client;
      {
        std::lock_guard lock(m);
        if (stop) return;
        client = from;
      }
      rtl::TStringList lines;
      int32_t current = 0;
      rtl::AnsiString type = "UPD";
      b.store->GetUpdPidsValueTimeOut(nullptr, lines, client, current, type);
      const auto t = std::chrono::steady_clock::now();
      std::lock_guard lock(m);
      if (lines.Count() > 0) {
        answered = t;
        has_answer = true;
        from = current;
        cv.notify_all();
      }
    }
  });
  std::vector<double> latencies;
  float value = 1;
  for (auto _ : state) {
    b.Change(1, 1, value++);
    const auto t0 = std::chrono::steady_clock::now();
    b.standin.Tick();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return has_answer; });
    has_answer = false;
    const double us = std::chrono::duration<double, std::micro>(answered - t0).count();
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  // One last change lets the reader out of its wait.
  b.Change(1, 1, value++);
  b.standin.Tick();
  reader.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ChangeToReader)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 40,000 passports, then 60,001 entries: all of them changed, then the first 20,001 again. The client holds
// the first of those entries and names range(0) passports; another thread makes one-passport full reads
// for as long as the reads run.
void BM_UpdateReadNamingPassports(benchmark::State& state) {
  constexpr int kPassports = 40000;
  const int named = static_cast<int>(state.range(0));
  Bench b(kPassports);
  b.Change(kPassports, 1, 1000.5f);  // values the simulated process never shows
  b.standin.Tick();
  b.Change(20001, 1, 2000.5f);
  b.standin.Tick();
  const int32_t client = b.store->LastNumber() - 60000;
  rtl::TStringList fields;
  for (int i = 0; i < named; ++i) fields.Add("PIDS[]=" + PidText(PasspOf(i)));
  const int want_lines = (named - 1) + std::min(named, 20001);
  const rtl::TStringList one = [] {
    rtl::TStringList l;
    l.Add("PIDS[]=" + PidText(PasspOf(7)));
    return l;
  }();

  std::atomic<bool> reading{true};
  std::vector<double> full_ms;
  std::thread other([&] {
    while (reading.load()) {
      const auto t = std::chrono::steady_clock::now();
      const TFullValues full = b.store->GetFullPidsValue(&one);
      benchmark::DoNotOptimize(full);
      full_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
  });
  for (auto _ : state) {
    rtl::TStringList lines;
    int32_t current = 0;
    rtl::AnsiString type = "UPD";
    b.store->GetUpdPidsValue(&fields, lines, client, current, type);
    if (lines.Count() != want_lines || current != b.store->LastNumber()) state.SkipWithError("wrong answer");
  }
  reading = false;
  other.join();
  std::sort(full_ms.begin(), full_ms.end());
  if (!full_ms.empty()) {
    state.counters["full_read_median_ms"] = full_ms[full_ms.size() / 2];
    state.counters["full_read_p99_ms"] = full_ms[std::min(full_ms.size() - 1, full_ms.size() * 99 / 100)];
    state.counters["full_read_max_ms"] = full_ms.back();
  }
}
BENCHMARK(BM_UpdateReadNamingPassports)->Arg(1)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
