// Latencies of "/test" and of a scheme fetch from 127.0.0.1 while 127.0.0.2 asks for everything at once (32
// slow readers of a long "/paramhist", 32 "/getreport" requests, a flood of wrong log-ins), through the
// real web host, and the same probes on an idle host for reference. With --baseline another build's
// Quintrel.dll (e.g. one built from an earlier commit) runs the same, in the same run, before this one.
//   fair_share_bench [--baseline PATH] [--seconds N] [--pause-percent P]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/share_load.h"

namespace {

using namespace std::chrono_literals;

void Print(const char* build, const char* load, const char* action, const qxtest::ProbeTimes& t) {
  std::printf("%-9s %-7s %-10s %6zu %9.1f %9.1f %9.1f %8d\n", build, load, action, t.ms.size(),
              t.Percentile(50), t.Percentile(99), t.Max(), t.failures);
  if (t.failures > 0) std::printf("          first failure: %s\n", t.first_failure.c_str());
}

bool Run(const char* name, const std::string& extension, std::chrono::seconds seconds, int pause_percent) {
  qxtest::ShareSite share(extension);
  std::string error;
  if (!share.Start(pause_percent, &error)) {
    std::fprintf(stderr, "fair_share_bench: %s\n", error.c_str());
    return false;
  }
  const std::string modest = qxtest::ModestLogIn(share.site());
  const std::string greedy = qxtest::RawLogIn(share.port(), "127.0.0.2", "operator", "pw", "greedy");
  if (modest.empty() || greedy.empty()) {
    std::fprintf(stderr, "fair_share_bench: log-in failed\n");
    return false;
  }
  qxtest::ProbeTimes idle_test, idle_shema;
  qxtest::ProbeModest(share.site(), modest, 3s, &idle_test, &idle_shema);
  Print(name, "idle", "/test", idle_test);
  Print(name, "idle", "/getshema", idle_shema);

  qxtest::ProbeTimes test, shema;
  qxtest::GreedyLoad load(share.port(), "127.0.0.2", greedy);
  const auto settled = std::chrono::steady_clock::now() + 20s;
  while (load.readers_reading() == 0 && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  qxtest::ProbeModest(share.site(), modest, seconds, &test, &shema);
  const int reading = load.readers_reading();
  load.Stop();
  Print(name, "greedy", "/test", test);
  Print(name, "greedy", "/getshema", shema);
  const auto c = load.counts();
  std::printf(
      "          load: %d readers reading at the end, %.1f MB read, %d/%d history answers/refused, "
      "%d/%d reports/refused, %d/%d log-ins/refused\n",
      reading, static_cast<double>(c.history_bytes) / 1048576.0, c.history_answers, c.history_refused,
      c.reports, c.reports_refused, c.logins, c.logins_refused);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline;
  int seconds = 20, pause_percent = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--baseline") == 0)
      baseline = argv[i + 1];
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--pause-percent") == 0)
      pause_percent = std::atoi(argv[i + 1]);
  }
  std::printf("%-9s %-7s %-10s %6s %9s %9s %9s %8s\n", "build", "load", "action", "count", "p50 ms", "p99 ms",
              "max ms", "failures");
  bool ok = true;
  if (!baseline.empty()) ok = Run("baseline", baseline, std::chrono::seconds(seconds), pause_percent) && ok;
  ok = Run("this", QX_EXTENSION_PATH, std::chrono::seconds(seconds), pause_percent) && ok;
  return ok ? 0 : 1;
}
