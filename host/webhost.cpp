// webhost <config.ini>: serves site folders and extension libraries over HTTP/1.1 until SIGTERM or SIGINT.
#include <malloc.h>
#include <microhttpd.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extension_abi.h"

#include "extension_module.h"
#include "host_config.h"
#include "http_server.h"
#include "static_site.h"

namespace {

using webhost::Log;

constexpr std::string_view kVersion = "1.0";

// The usage text, with the [server] keys as the loader knows them.
std::string Usage() {
  std::string text =
      "usage: webhost <config.ini>\n"
      "       webhost -h | --help | --version\n"
      "\n"
      "Serves the site folders and extension libraries that the config file mounts, over HTTP/1.1 (HTTPS\n"
      "with TlsCert and TlsKey), until SIGTERM or SIGINT; relative paths in the file are taken from the\n"
      "current folder. The file is an INI file:\n"
      "  [server]      settings, each optional:";
  size_t column = text.size() - text.rfind('\n') - 1;
  for (const auto key : webhost::ServerKeys()) {
    if (column + key.size() + 1 > 100) {
      text += "\n               ";
      column = 15;
    }
    text.append(" ").append(key);
    column += key.size() + 1;
  }
  text +=
      "\n"
      "  [sites]       /url/path/=folder, served as static files\n"
      "  [extensions]  /url/path/=library, an extension library answering below that path\n"
      "Sections and [server] keys it does not know are logged as warnings and ignored.\n"
      "\n"
      "  -h, --help    print this text and exit\n"
      "  --version     print the version and exit\n"
      "\n"
      "Logs to stderr; exits 0 after a signal, 1 when it cannot start, 2 on a wrong command line.\n";
  return text;
}

std::string VersionText() {
  return "webhost " + std::string(kVersion) + " (extension ABI " + std::to_string(QX_ABI_VERSION) +
         ", libmicrohttpd " + MHD_get_version() + ")\n";
}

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
  std::vector<std::string> warnings;
  const auto config = webhost::LoadHostConfig(config_path, &error, &warnings);
  for (const auto& warning : warnings)
    Log(std::string("config ").append(config_path).append(": ").append(warning));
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
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "-h" || arg == "--help") {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (arg == "--version") {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  if (argc != 2 || arg.starts_with('-')) {
    if (argc == 2) std::fprintf(stderr, "webhost: unknown option %s\n", argv[1]);
    std::fputs(Usage().c_str(), stderr);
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
