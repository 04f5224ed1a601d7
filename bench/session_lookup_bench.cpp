// Session lookup among few and among many live sessions: 1,000 times the sessions cost at most 5 times
// the time (an expiry check of the oldest session and a hash lookup, never a scan).
//   session_lookup_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Settings.h"
#include "Wardendll.h"

namespace {

void BM_FindSession(benchmark::State& state) {
  ResetSettings();
  LifeTimeSess = 15;
  const double now = 46000.5;
  TWardenDLL_SH binding([now] { return now; });
  std::vector<TSession> sessions;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const rtl::AnsiString n = rtl::IntToStr(static_cast<int32_t>(i));
    sessions.push_back(*binding.CreateSession("user" + n, "Mozilla/5.0 (X11; Linux x86_64)", "192.168.0." + n,
                                              "10.0.0." + n));
  }
  // Clients in creation order (stride 1) or scattered over the table (a large prime stride).
  const size_t stride = static_cast<size_t>(state.range(1));
  size_t next = 0;
  for (auto _ : state) {
    const TSession& s = sessions[next];
    benchmark::DoNotOptimize(binding.FindSession(s.SessionId, s.UserAgent, s.IpVar, s.RemoteAddr));
    next = (next + stride) % sessions.size();
  }
}
BENCHMARK(BM_FindSession)
    ->ArgNames({"sessions", "stride"})
    ->Args({10, 1})
    ->Args({10000, 1})
    ->Args({10, 7919})
    ->Args({10000, 7919});

}  // namespace

BENCHMARK_MAIN();
