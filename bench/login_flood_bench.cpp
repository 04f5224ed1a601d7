// A right log-in's latency from a fresh address while other addresses flood "/auth" with wrong passwords
// (16 connections each, every one resending as soon as it is answered), through the real web host with
// the real rights library, for floods from 1, 8 and 20 addresses. With --baseline another build folder's
// Quintrel.dll and Warden.Dll (e.g. one built from an earlier commit) run the same, in the same run, first.
// Goal: at most 2 s beside 20 addresses.
//   login_flood_bench [--baseline BUILD_DIR] [--probes N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_site.h"
#include "support/share_load.h"
#include "support/warden_users.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kConnections = 16;

struct Build {
  const char* name;
  fs::path extension, warden;  // empty: this build's
};

bool Run(const Build& build, int addresses, int probes) {
  qxtest::ExtensionSite site;
  if (!build.extension.empty())
    fs::copy_file(build.extension, site.library(), fs::copy_options::overwrite_existing);
  fs::copy_file(build.warden.empty() ? fs::path(QX_WARDEN_PATH) : build.warden, site.bin_dir() / "Warden.Dll",
                fs::copy_options::overwrite_existing);
  if (!qxtest::AddWardenUser(site.dir() / "project", "operator", "s3cret pw", "AC,DC") ||
      !qxtest::AddWardenUser(site.dir() / "project", "fresh", "fresh pw", "-")) {
    std::fprintf(stderr, "login_flood_bench: wardenuser failed\n");
    return false;
  }
  site.WriteSettings(site.Settings());
  const uint16_t port = site.StartHost().port();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int a = 0; a < addresses; ++a)
    for (int c = 0; c < kConnections; ++c)
      flood.emplace_back([&, a] {
        const std::string from = "127.0.2." + std::to_string(10 + a);
        while (!stop) {
          qxtest::RawGet(port, from, "/scada/Quintrel.dll/auth?COM=AUTH&USER=operator&PASS=wrong", 120s,
                         &stop);
          ++answered;
        }
      });
  std::this_thread::sleep_for(3s);  // every connection has a log-in waiting
  std::vector<double> ms;
  int refused = 0;
  for (int p = 0; p < probes; ++p) {
    const std::string from = "127.0.3." + std::to_string(10 + p);
    const auto t0 = std::chrono::steady_clock::now();
    const qxtest::RawAnswer a =
        qxtest::RawGet(port, from, "/scada/Quintrel.dll/auth?COM=AUTH&USER=fresh&PASS=fresh%20pw", 120s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (a.body.find("status=\"0\"") == std::string::npos) ++refused;
  }
  const int flood_answers = answered.load();
  stop = true;
  for (auto& t : flood) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf("%-9s %9d %11d %9.0f %9.0f %8d %14d\n", build.name, addresses, addresses * kConnections,
              ms[ms.size() / 2], ms.back(), refused, flood_answers);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Build> builds;
  int probes = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
      const fs::path dir = argv[++i];
      builds.push_back({"baseline", dir / "JWEB/Quintrel/Quintrel.dll", dir / "scada/warden/Warden.Dll"});
    } else if (std::strcmp(argv[i], "--probes") == 0 && i + 1 < argc) {
      probes = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: login_flood_bench [--baseline BUILD_DIR] [--probes N]\n");
      return 2;
    }
  }
  builds.push_back({"this", {}, {}});
  std::printf("%-9s %9s %11s %9s %9s %8s %14s\n", "build", "addresses", "connections", "p50 ms", "max ms",
              "refused", "flood answers");
  for (const Build& b : builds)
    for (int addresses : {1, 8, 20})
      if (!Run(b, addresses, probes)) return 1;
  return 0;
}
