// Archives the simulated process: takes each passport's value from the live-data stand-in at every whole
// period and appends it to the history stand-in's archive, from the newest sample the archive holds (or
// the start of the span, for an empty one) up to now.
//   histrelarchive FEEDLINK HISTREL PROJECT ALIAS SPAN PERIOD [--follow] PID...
// Ids are 1, 2, ... in argument order; a passport's kind is the one the simulation gives it. With
// --follow it goes on appending at each period's end until SIGTERM or SIGINT, or until the process that
// started it ends.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "feedlink_api.h"
#include "histrel_api.h"
#include "histrel_control.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000ULL;
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;  // 1970-01-01 as a file time
constexpr uint8_t kQualityGood = 192;
constexpr uint8_t kQualityBad = 0;

struct Libraries {
  TFeedlinkReadHistory* read_passport = nullptr;
  THistGetDBParamsData* read_archive = nullptr;
  THistrelTestAddParam* add_param = nullptr;
  THistrelTestAddSamples* add_samples = nullptr;
};

struct Passport {
  int32_t id;
  TPasspState address;
};

template <typename F>
bool Bind(void* lib, const char* name, F*& out) {
  out = reinterpret_cast<F*>(dlsym(lib, name));
  if (!out) std::fprintf(stderr, "histrelarchive: no entry point %s\n", name);
  return out != nullptr;
}

THistrelBool NoteNewest(void* context, THistSample* sample) {
  if (context && sample) {
    auto& newest = *static_cast<std::map<int32_t, uint64_t>*>(context);
    // Copied out first: the sample record is packed, its fields unaligned.
    const int32_t id = sample->Id;
    const uint64_t time = sample->Time;
    newest[id] = std::max(newest[id], time);
  }
  return 1;
}

double DateTimeOf(long long unix_seconds) {
  return static_cast<double>(unix_seconds) / 86400.0 + 25569.0;
}

// Appends every whole period after each passport's newest sample (within the span) up to now.
bool Fill(const Libraries& libs, const std::string& alias, const std::vector<Passport>& passports,
          long long span, long long period) {
  const long long now = static_cast<long long>(std::time(nullptr));
  std::vector<int32_t> ids;
  for (const auto& p : passports) ids.push_back(p.id);
  std::map<int32_t, uint64_t> newest;
  const int32_t read = libs.read_archive(alias.c_str(), static_cast<int32_t>(ids.size()), ids.data(),
                                         DateTimeOf(now - span), DateTimeOf(now + 1), NoteNewest, &newest);
  if (read < 0 && read != HIST_ERR_NO_ALIAS) {
    std::fprintf(stderr, "histrelarchive: reading the archive %s failed with %d\n", alias.c_str(), read);
    return false;
  }
  std::vector<THistSample> samples;
  for (const auto& p : passports) {
    long long first = (now - span + period - 1) / period * period;
    if (const auto it = newest.find(p.id); it != newest.end()) {
      const long long last = static_cast<long long>((it->second - kUnixEpochTicks) / kTicksPerSecond);
      first = std::max(first, (last / period + 1) * period);
    }
    for (long long t = first; t <= now; t += period) {
      const uint64_t filetime = static_cast<uint64_t>(t) * kTicksPerSecond + kUnixEpochTicks;
      TPasspState state = p.address;
      if (libs.read_passport(0, &state, filetime) != 0) return false;
      THistSample s{};
      s.Id = p.id;
      s.Time = filetime;
      s.TimeI = DateTimeOf(t);
      s.QualLow = state.QualLow == 0 ? kQualityGood : kQualityBad;
      s.Kind = state.Kind == PASSP_KIND_DISCRETE ? HIST_KIND_DISCRETE : 1;
      if (s.Kind == HIST_KIND_DISCRETE)
        s.Value.Discrete = state.Value.Discrete ? 1 : 0;
      else
        s.Value.Analog = state.Value.Analog;
      samples.push_back(s);
    }
  }
  const int32_t added = libs.add_samples(alias.c_str(), samples.data(), static_cast<int32_t>(samples.size()));
  if (added != 0) {
    std::fprintf(stderr, "histrelarchive: appending to the archive %s failed with %d\n", alias.c_str(),
                 added);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: histrelarchive FEEDLINK HISTREL PROJECT ALIAS SPAN PERIOD [--follow] PID...\n";
  if (argc < 8) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string alias = argv[4];
  const long long span = std::atoll(argv[5]);
  const long long period = std::atoll(argv[6]);
  int first_pid = 7;
  const bool follow = std::string(argv[7]) == "--follow";
  if (follow) ++first_pid;
  if (span <= 0 || period <= 0 || first_pid >= argc) {
    std::fputs(usage, stderr);
    return 2;
  }

  // Blocked before anything else, so that a stop request waits for the append in progress.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (follow) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
  }

  void* feedlink = dlopen(argv[1], RTLD_NOW);
  void* histrel = dlopen(argv[2], RTLD_NOW);
  if (!feedlink || !histrel) {
    std::fprintf(stderr, "histrelarchive: %s\n", dlerror());
    return 1;
  }
  Libraries libs;
  TFeedlinkInitialize* init_feedlink = nullptr;
  THistInitialize* init_histrel = nullptr;
  if (!Bind(feedlink, "INITIALIZE", init_feedlink) ||
      !Bind(feedlink, "READHISTORYPASSPORT", libs.read_passport) ||
      !Bind(histrel, "INITIALIZE", init_histrel) || !Bind(histrel, "GETDBPARAMSDATAUTC", libs.read_archive) ||
      !Bind(histrel, "HistrelTest_AddParam", libs.add_param) ||
      !Bind(histrel, "HistrelTest_AddSamples", libs.add_samples))
    return 1;
  // The libraries take the project as the extension's Project setting gives it: the folder with a final
  // separator. The live-data stand-in reads the project's catalogue, so the archive holds the values the
  // process shows.
  std::string project = argv[3];
  if (!project.ends_with('/') && !project.ends_with('\\')) project += '/';
  const TInitRecord init{nullptr, project.c_str(), argv[1]};
  if (init_feedlink(0, &init) != 0 || init_histrel(project.c_str(), 0) != 0) {
    std::fprintf(stderr, "histrelarchive: the libraries do not initialise with %s\n", argv[3]);
    return 1;
  }

  std::vector<Passport> passports;
  for (int a = first_pid; a < argc; ++a) {
    unsigned st = 0, ty = 0, gr = 0, nu = 0;
    if (std::sscanf(argv[a], "%u:%u:%u:%u", &st, &ty, &gr, &nu) != 4 || st > 255 || ty > 255 || gr > 255 ||
        nu > 65535) {
      std::fprintf(stderr, "histrelarchive: %s is no pid\n", argv[a]);
      return 2;
    }
    Passport p{static_cast<int32_t>(passports.size() + 1), TPasspState{}};
    p.address.Station = static_cast<uint8_t>(st);
    p.address.PasspType = static_cast<uint8_t>(ty);
    p.address.Group = static_cast<uint8_t>(gr);
    p.address.Number = static_cast<uint16_t>(nu);
    TPasspState state = p.address;
    if (libs.read_passport(0, &state, kUnixEpochTicks) != 0) return 1;
    const uint8_t kind = state.Kind == PASSP_KIND_DISCRETE ? HIST_KIND_DISCRETE : 1;
    if (libs.add_param(alias.c_str(), p.id, kind, p.address.Station, p.address.PasspType, p.address.Group,
                       p.address.Number) != 0) {
      std::fprintf(stderr, "histrelarchive: cannot add %s\n", argv[a]);
      return 1;
    }
    passports.push_back(p);
  }

  if (!Fill(libs, alias, passports, span, period)) return 1;
  while (follow) {
    // Wakes just after the next whole period, or for a stop request.
    const long long now = static_cast<long long>(std::time(nullptr));
    const timespec wait{static_cast<time_t>((now / period + 1) * period - now), 100000000};
    const int got = sigtimedwait(&stop, nullptr, &wait);
    if (got == SIGTERM || got == SIGINT) break;
    if (got < 0 && errno != EAGAIN && errno != EINTR) return 1;
    if (!Fill(libs, alias, passports, span, period)) return 1;
  }
  return 0;
}
