// webhost <config.ini>: serves site folders and extension libraries over HTTP/1.1 until SIGTERM or SIGINT.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "extension_module.h"
#include "host_config.h"
#include "http_server.h"
#include "static_site.h"

namespace {

using webhost::Log;

// Written beside and renamed into place, so a reader never sees half a number.
bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

// Each connection takes two descriptors (its socket and the guard's duplicate of it); the usual soft limit
// of 1024 would refuse connections long before MaxConnections.
void RaiseDescriptorLimit(uint32_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const rlim_t need = 2 * rlim_t{connections} + 256;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need)
    Log("open files limit " + std::to_string(limit.rlim_cur) + " is below the " + std::to_string(need) +
        " that " + std::to_string(connections) + " connections need");
}

int Run(const char* config_path) {
  // Blocked before any thread exists, so every thread inherits the mask and only sigwait sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  const auto config = webhost::LoadHostConfig(config_path, &error);
  if (!config) {
    Log(std::string("config ").append(config_path).append(": ").append(error));
    return 1;
  }

  RaiseDescriptorLimit(std::min(config->max_connections, config->threads));

  std::vector<webhost::HttpServer::SiteMount> sites;
  for (const auto& m : config->sites) {
    auto site = webhost::StaticSite::Open(m.target, &error);
    if (!site) {
      Log("site " + m.prefix + "/: " + error);
      return 1;
    }
    sites.push_back({m.prefix, std::move(*site)});
  }

  // Declared before the server so that it outlives the daemon that calls into it.
  std::vector<std::unique_ptr<webhost::ExtensionModule>> modules;
  std::vector<webhost::HttpServer::ExtensionMount> mounts;
  for (const auto& m : config->extensions) {
    auto module = webhost::ExtensionModule::Load(m.target, &error);
    if (!module) {
      Log("extension " + m.prefix + "/: " + error);
      return 1;
    }
    mounts.push_back({m.prefix, module.get()});
    modules.push_back(std::move(module));
  }

  webhost::HttpServer server(*config, std::move(mounts), std::move(sites));
  if (!server.Start(&error)) {
    Log(error);
    return 1;
  }
  if (!config->port_file.empty() && !WritePortFile(config->port_file, server.port())) {
    Log("cannot write PortFile " + config->port_file);
    return 1;
  }
  const bool v6 = config->listen.find(':') != std::string::npos;
  Log("listening on " + (v6 ? "[" + config->listen + "]" : config->listen) + ":" +
      std::to_string(server.port()));

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  server.Stop();
  for (auto& module : modules) module->Terminate();
  modules.clear();
  Log(std::string("stopped (") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Answers of a few hundred kilobytes are made and freed on every request: kept in the heap instead of
  // fresh mappings given back each time, they cost no page faults and no cross-CPU unmapping.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (argc != 2) {
    std::fprintf(stderr, "usage: webhost <config.ini>\n");
    return 2;
  }
  try {
    return Run(argv[1]);
  } catch (const std::exception& e) {
    Log(std::string("failed: ").append(e.what()));
  } catch (...) {
    Log("failed");
  }
  return 1;
}
