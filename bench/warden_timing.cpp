// Whether a refused log-in's time tells a name: the rights library's LOGIN timed for a known and an
// unknown name, with a plain password, a digest and a malformed digest. Goal: in every mode the medians
// differ by less than 20 %.
//   warden_timing WARDEN_DLL WARDENUSER [ROUNDS]
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "warden_api.h"

namespace {

// Takes the samples by value and sorts the copy; for an even count it returns the upper of the two
// middle values (4 samples give index 2), and 0 when there are none.
double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: warden_timing WARDEN_DLL WARDENUSER [ROUNDS]\n");
    return 2;
  }
  // The default of 31 rounds is odd, so each median is one actual sample.
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 31;
  namespace fs = std::filesystem;
  // A directory per process id keeps parallel runs apart; it is removed at the end on every path
  // once created.
  const fs::path project = fs::temp_directory_path() / ("qx_warden_timing_" + std::to_string(::getpid()));
  fs::create_directories(project);
  // The user tool reads the password from stdin, so "operator" is created with password "right
  // pw"; timeout stops a hung tool after 20 seconds.
  const std::string add = "echo 'right pw' | timeout 20 " + std::string(argv[2]) + " " + project.string() +
                          " add operator AC >/dev/null";
  int rc = 1;
  if (std::system(add.c_str()) != 0) {
    std::fprintf(stderr, "wardenuser failed\n");
  } else if (void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) {
    auto init = reinterpret_cast<TWardenInitialize>(dlsym(lib, "INITIALIZE"));
    auto login = reinterpret_cast<TWardenLogin>(dlsym(lib, "LOGIN"));
    const std::string project_path = project.string() + "/";
    TWardenInitRecord record{};
    record.ProjectPath = project_path.c_str();
    record.LibraryPath = argv[1];
    record.ModuleName = "JVision";
    if (init && login && init(0, &record) == 0) {
      struct Mode {
        const char* name;
        const char* password;
        int32_t hash;
      } modes[] = {{"plain", "wrong pw", 0},
                   {"digest", "0123456789abcdef0123456789abcdef", 1},
                   {"malformed digest", "xyz", 1}};
      std::printf("%-18s %12s %12s %8s\n", "mode", "known ms", "unknown ms", "diff %");
      rc = 0;
      for (const Mode& m : modes) {
        std::vector<double> known, unknown;
        // Known and unknown names alternate within each round, so drift in machine load falls on
        // both series alike.
        for (int i = 0; i < rounds; ++i)
          for (int n = 0; n < 2; ++n) {
            const auto t0 = std::chrono::steady_clock::now();
            // Every call is meant to be refused: the password is never "right pw", and "nobody"
            // was never added. The result is ignored; only the time counts.
            login(0, n == 0 ? "operator" : "nobody", m.password, m.hash);
            const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
            (n == 0 ? known : unknown).push_back(d.count());
          }
        const double k = MedianMs(known), u = MedianMs(unknown);
        // Relative to the smaller median: 1.2 ms against 1.0 ms gives 20.0, which fails.
        const double diff = 100.0 * std::abs(k - u) / std::min(k, u);
        std::printf("%-18s %12.2f %12.2f %8.1f\n", m.name, k, u, diff);
        if (diff >= 20) rc = 1;
      }
    } else {
      std::fprintf(stderr, "INITIALIZE failed\n");
    }
    dlclose(lib);
  } else {
    std::fprintf(stderr, "%s\n", dlerror());
  }
  fs::remove_all(project);
  return rc;
}
