// Fills a history archive through the stand-in's control entries: one parameter per passport given and
// samples at a fixed period over a span ending at a given UTC instant (now by default).
//   histrelfill LIBRARY PROJECT ALIAS SECONDS PERIOD [END_UNIX] PID[:d]...
// A pid with ":d" appended is a discrete parameter. Ids are 1, 2, ... in argument order.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "histrel_api.h"
#include "histrel_control.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s LIBRARY PROJECT ALIAS SECONDS PERIOD [END_UNIX] PID[:d]...\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "histrelfill: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<THistInitialize*>(dlsym(lib, "INITIALIZE"));
  auto add_param = reinterpret_cast<THistrelTestAddParam*>(dlsym(lib, "HistrelTest_AddParam"));
  auto add_samples = reinterpret_cast<THistrelTestAddSamples*>(dlsym(lib, "HistrelTest_AddSamples"));
  // INITIALIZE must succeed first, because the control entries need an initialised folder.
  if (!init || !add_param || !add_samples || init(argv[2], 0) != 0) {
    std::fprintf(stderr, "histrelfill: the library does not initialise with %s\n", argv[2]);
    return 1;
  }
  const char* alias = argv[3];
  const long seconds = std::atol(argv[4]);
  // The period is at least 1, so the sample loop always advances.
  const long period = std::max(1L, std::atol(argv[5]));
  int first_pid = 6;
  long long end = static_cast<long long>(std::time(nullptr));
  // A pid always contains colons, so an argv[6] without one is END_UNIX, and the pids then start
  // one argument later.
  if (std::string(argv[6]).find(':') == std::string::npos) {
    end = std::atoll(argv[6]);
    first_pid = 7;
  }
  constexpr unsigned long long kUnixEpoch = 116444736000000000ULL;
  std::vector<THistSample> samples;
  for (int a = first_pid; a < argc; ++a) {
    unsigned st = 0, ty = 0, gr = 0, nu = 0;
    char kind = 0;
    // Only a fifth field of 'd' makes a parameter discrete; any other character, or none, makes it
    // analog.
    const int fields = std::sscanf(argv[a], "%u:%u:%u:%u:%c", &st, &ty, &gr, &nu, &kind);
    if (fields < 4) {
      std::fprintf(stderr, "histrelfill: %s is no pid\n", argv[a]);
      return 2;
    }
    // Ids follow argument position: when END_UNIX is given, argv[7] gets id 1.
    const int32_t id = a - first_pid + 1;
    const uint8_t k = kind == 'd' ? HIST_KIND_DISCRETE : 1;
    if (add_param(alias, id, k, static_cast<uint8_t>(st), static_cast<uint8_t>(ty), static_cast<uint8_t>(gr),
                  static_cast<uint16_t>(nu)) != 0) {
      std::fprintf(stderr, "histrelfill: cannot add %s\n", argv[a]);
      return 1;
    }
    samples.clear();
    // The span is half-open. With seconds 60, period 20 and end E, samples fall at E-60, E-40 and
    // E-20, never at E.
    for (long long t = end - seconds; t < end; t += period) {
      THistSample s{};
      s.Id = id;
      // Time is stored in 100 ns ticks since 1601, as the archive expects, and TimeI holds the
      // same instant in date-time days.
      s.Time = static_cast<uint64_t>(t) * 10000000ULL + kUnixEpoch;
      s.TimeI = static_cast<double>(t) / 86400.0 + 25569.0;
      s.QualLow = 192;
      s.Kind = k;
      if (k == HIST_KIND_DISCRETE)
        s.Value.Discrete = static_cast<uint8_t>((t / 600) % 2);
      else
        s.Value.Analog = static_cast<float>(50.0 + 40.0 * std::sin(static_cast<double>(t) / 3600.0 + id));
      samples.push_back(s);
    }
    // Each passport's samples go in one call, so a later failure leaves the earlier passports'
    // samples in place.
    if (add_samples(alias, samples.data(), static_cast<int32_t>(samples.size())) != 0) {
      std::fprintf(stderr, "histrelfill: cannot add the samples of %s\n", argv[a]);
      return 1;
    }
  }
  return 0;
}
