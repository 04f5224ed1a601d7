/*
 * Runs the web host as a child process for a test. The constructor writes the host's ini file,
 * Start spawns the host and waits until the port it reports accepts connections, and Reap, Wait
 * and Stop collect its exit status. Every reap of the child clears pid_ and scans stderr for
 * thread sanitizer reports. url builds addresses from the port found by Start, and stderr_text and
 * WaitForStderr read the captured output.
 */
#include "support/host_process.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Accepts numeric IPv4 or IPv6 addresses only, so a host name fails to parse and counts as
// unreachable. sockaddr_storage is large enough for either form.
bool CanConnect(const std::string& address, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0;
  ::close(fd);
  return ok;
}

// Follows the shell's convention for signals: a host killed by SIGKILL (9) gives 137, and one
// ended by SIGTERM (15) gives 143.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

HostProcess::HostProcess(const TempDir& dir, HostConfig config) : config_(std::move(config)) {
  // All hosts in the test process share this counter, so several hosts in one folder get distinct
  // files: webhost-1.ini, webhost-2.ini and so on.
  static std::atomic<int> counter{0};
  const std::string stem = "webhost-" + std::to_string(++counter);
  config_path_ = dir / (stem + ".ini");
  port_path_ = dir / (stem + ".port");
  stderr_path_ = dir / (stem + ".stderr");
  if (config_.cwd.empty()) config_.cwd = dir.path();

  // The first of duplicate keys wins, so the extra lines come first and can override the defaults.
  std::string ini = "[server]\n";
  for (const auto& line : config_.server_lines) {
    ini += line + "\n";
    // A tlscert= line, in any letter case, makes url use https.
    tls_ = tls_ || Lower(line).starts_with("tlscert=");
  }
  // With Port set to 0, Start does not learn the port from this file but from the number the host
  // writes to PortFile.
  ini += "Listen=" + config_.listen + "\nPort=0\nPortFile=" + port_path_.string() + "\n";
  ini += "[sites]\n";
  for (const auto& [url, folder] : config_.sites) ini += url + "=" + folder.string() + "\n";
  ini += "[extensions]\n";
  for (const auto& [url, library] : config_.extensions) ini += url + "=" + library.string() + "\n";
  WriteFile(config_path_, ini);
}

HostProcess::~HostProcess() {
  if (running()) Stop();
}

bool HostProcess::Start(std::chrono::milliseconds deadline) {
  if (running()) return true;
  std::error_code ec;
  // A port file left by an earlier run would hand Start a stale port, so it is removed first; a
  // missing file is no error here.
  std::filesystem::remove(port_path_, ec);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos)
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Entries of config_.env override inherited ones of the same name. An inherited entry without
  // '=' is dropped.
  for (const auto& [k, v] : config_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = config_.executable.string();
  std::string cfg = config_path_.string();
  char* argv[] = {exe.data(), cfg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // When stderr_fd is set, the host writes to that descriptor rather than to stderr_path_, so
  // stderr_text does not see its output. In both cases stdout joins stderr.
  if (config_.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, config_.stderr_fd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, config_.cwd.c_str());
  // The test process may have signals blocked or ignored on this thread; the host starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Only these four signals are reset to their default actions, while the mask is cleared
  // entirely.
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    WriteFile(stderr_path_, "posix_spawn " + exe + ": " + std::strerror(rc) + "\n");
    return false;
  }
  pid_ = pid;

  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    // A zero deadline checks the child once without waiting, so a host that exits early ends the
    // wait at once with false.
    if (Reap(std::chrono::milliseconds(0))) return false;
    const std::string text = ReadFile(port_path_);
    // The file counts only once it ends in a line feed, so a number still being written is not
    // parsed. The port is then confirmed by a real connect.
    if (!text.empty() && text.back() == '\n') {
      port_ = static_cast<uint16_t>(std::stoi(text));
      if (CanConnect(config_.listen, port_)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  Reap(std::chrono::seconds(5));
  return false;
}

std::optional<int> HostProcess::Reap(std::chrono::milliseconds deadline) {
  // With no child left this returns -1 at once.
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // A race the thread sanitizer found in the host fails the test, whatever the test checks of it.
      const std::string text = stderr_text();
      const size_t report = text.find("WARNING: ThreadSanitizer:");
      if (report != std::string::npos) ADD_FAILURE() << text.substr(report, 20000);
      return DecodeStatus(status);
    }
    // ECHILD means there is no such child to wait for, so its status cannot be had and -1 is
    // returned.
    if (done < 0 && errno == ECHILD) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> HostProcess::Wait(std::chrono::milliseconds deadline) {
  return Reap(deadline);
}

int HostProcess::Stop(std::chrono::milliseconds deadline) {
  // The result is the host's exit code through DecodeStatus, so 0 means a clean exit on SIGTERM.
  // It is -1 when no host ran or the host could not be reaped even after SIGKILL.
  if (!running()) return -1;
  ::kill(pid_, SIGTERM);
  if (auto status = Reap(deadline)) return *status;
  ::kill(pid_, SIGKILL);
  return Reap(std::chrono::seconds(10)).value_or(-1);
}

void HostProcess::Signal(int signal_number) const {
  if (running()) ::kill(pid_, signal_number);
}

std::string HostProcess::url(std::string_view path) const {
  const bool v6 = config_.listen.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + config_.listen + "]" : config_.listen;
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + std::string(path);
}

std::string HostProcess::stderr_text() const {
  return ReadFile(stderr_path_);
}

bool HostProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline) const {
  // The text is checked at least once, even with a zero deadline, and then again every 5 ms until
  // it appears or time runs out.
  for (const auto until = Clock::now() + deadline;;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (stderr_text().find(text) != std::string::npos) return true;
    if (Clock::now() >= until) return false;
  }
}

}  // namespace qxtest
