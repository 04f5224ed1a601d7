// The web host run as a child process on a free loopback port, for tests that talk to it over HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace qxtest {

struct HostConfig {
  std::string listen = "127.0.0.1";
  std::map<std::string, std::filesystem::path> sites;       // URL path -> folder, "/scada/" = "/srv/site"
  std::map<std::string, std::filesystem::path> extensions;  // URL path -> library
  std::vector<std::string> server_lines;                    // "Key=Value" lines for [server], ahead of the
                                                            // defaults (Listen, Port=0, PortFile): they win
  std::filesystem::path cwd;                                // the host's current folder; the TempDir if empty
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  int stderr_fd = -1;  // the host's stderr and stdout when set (the caller's to read); else a file
  std::filesystem::path executable = QX_WEBHOST_PATH;
};

class HostProcess {
 public:
  // Writes the config file into dir; Start runs the host. The port is always picked by the host (Port=0).
  HostProcess(const TempDir& dir, HostConfig config);
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  // Stops the host if it still runs.
  ~HostProcess();

  // Runs the host and waits until it accepts TCP connections. False when it exits first or the deadline
  // passes (then it is killed); stderr_text() tells why.
  bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // SIGTERM, then SIGKILL if it has not exited within the deadline. Returns the exit code, 128 + signal
  // number for a host killed by a signal, or -1 when it was not running.
  int Stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits for the host to exit by itself; nullopt when it still runs at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline);
  void Signal(int signal_number) const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path ("https" when TlsCert is among the server lines).
  std::string url(std::string_view path) const;
  const std::filesystem::path& config_path() const { return config_path_; }
  // Everything the host wrote to stderr and stdout so far (nothing when they went to stderr_fd).
  std::string stderr_text() const;
  // Waits until stderr holds the text: a line logged as a connection ends may reach the file just after
  // the client has seen the end. False at the deadline.
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  std::optional<int> Reap(std::chrono::milliseconds deadline);

  HostConfig config_;
  std::filesystem::path config_path_;
  std::filesystem::path port_path_;
  std::filesystem::path stderr_path_;
  bool tls_ = false;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qxtest
