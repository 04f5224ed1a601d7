/*
 * Runs child programs for the integration tests and drives the upload service as one of them.
 * Spawn and Reap start and poll children, and RunCommand wraps a command in timeout and collects
 * its merged output through a temporary file. UploadService lays out the home and root folders,
 * copies host keys made once per process and writes settings with a free port. Start then spawns
 * the service and watches its log until it reports success or failure. Scp and Ssh build sshpass
 * command lines from ClientOptions and the current port.
 */
#include "support/upload_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qxtest {

namespace {

using Clock = std::chrono::steady_clock;

// A normal exit gives its status, and a death by signal gives 128 plus the signal number, so
// SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawnp with clean signal state; stdin from /dev/null, stdout and stderr to output.
pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& output,
            const std::filesystem::path& cwd) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in order in the child, so the dup2 after the open sends stderr into the same
  // output file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // These signals get their default actions back and the mask is emptied, so the child does not
  // inherit what the test process ignores or blocks.
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

std::optional<int> Reap(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return DecodeStatus(status);
    // Errors other than an interrupted call, such as no such child, end the wait with -1 rather
    // than nullopt.
    if (done < 0 && errno != EINTR) return -1;
    // nullopt means the child was still running at the deadline; a zero deadline gives exactly one
    // check.
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::filesystem::path TempOutputFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qxcmd-XXXXXX").string();
  // mkstemp reserves the name; the descriptor is closed because Spawn reopens the path in the
  // child.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  return pattern;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                         const std::filesystem::path& cwd) {
  // timeout sends SIGTERM after the given seconds and SIGKILL five seconds later; a 60 s limit
  // gives "timeout -k 5 60 argv...".
  std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(timeout.count())};
  full.insert(full.end(), argv.begin(), argv.end());
  const auto output = TempOutputFile();
  CommandResult result;
  const pid_t pid = Spawn(full, output, cwd);
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.code = DecodeStatus(status);
  }
  result.output = ReadFile(output);
  std::error_code ec;
  std::filesystem::remove(output, ec);
  return result;
}

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port zero lets the kernel pick a free port, which getsockname reads back; once the
  // socket is closed, another process may take the port before the service binds it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

const std::filesystem::path& TestHostKeyFolder() {
  // Made on first use and removed when the test process ends.
  static const TempDir dir;
  // The function-local static makes the folder once; call_once runs ssh-keygen once, and if it
  // throws, the flag stays unset and a later call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& [type, file] :
         {std::pair{"ed25519", "host_key.dist"}, std::pair{"rsa", "rsa_key.dist"}}) {
      const auto r =
          RunCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", (dir.path() / file).string()});
      if (r.code != 0) throw std::runtime_error("ssh-keygen: " + r.output);
    }
  });
  return dir.path();
}

UploadService::UploadService(const TempDir& dir, UploadServiceOptions options)
    : options_(std::move(options)),
      home_(dir / "home"),
      root_(dir / "host"),
      stderr_path_(dir / "service.out") {
  std::filesystem::create_directories(home_ / "key");
  std::filesystem::create_directories(root_);
  if (options_.make_tmp) std::filesystem::create_directories(root_ / "tmp");
  for (const char* file : {"host_key.dist", "rsa_key.dist"})
    std::filesystem::copy_file(TestHostKeyFolder() / file, home_ / "key" / file);
  WriteSettings(FreeLoopbackPort());
}

void UploadService::WriteSettings(uint16_t port) {
  // port_ is set first because Start builds its expected log lines from it.
  port_ = port;
  std::string ini =
      "[sshserver]\r\nbind=127.0.0.1\r\nport=" + std::to_string(port_) + "\r\nuser=" + options_.user + "\r\n";
  if (options_.password) ini += "password=" + *options_.password + "\r\n";
  for (const auto& line : options_.extra_lines) ini += line + "\r\n";
  const auto ini_path = home_ / "uploadomserver.ini";
  // Keeps the mode of a file that exists: a test may have changed it.
  const bool existed = std::filesystem::exists(ini_path);
  WriteFile(ini_path, ini);
  if (!existed) ::chmod(ini_path.c_str(), 0600);
}

UploadService::~UploadService() {
  if (pid_ > 0) Stop();
  // A service started by the "start" verb is no child of ours.
  if (std::filesystem::exists(home_ / "uploadomserver.pid")) Verb("stop");
}

bool UploadService::Start(std::chrono::milliseconds deadline) {
  // The free port may be taken by another test in between; then the service says so and gets another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Both lines are rebuilt on each attempt because WriteSettings may have changed port_ since
    // the last one.
    const std::string ready = "Запуск сервера, успешно! 127.0.0.1:" + std::to_string(port_);
    const std::string failed = "Ошибка запуска сервера! 127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> argv = options_.launcher;
    argv.insert(argv.end(), {QX_UPLOADSRV_PATH, "run", "--home", home_.string()});
    pid_ = Spawn(argv, stderr_path_, {});
    if (pid_ <= 0) return false;
    const auto until = Clock::now() + deadline;
    bool retry = false;
    while (Clock::now() < until) {
      const std::string log = Log();
      if (log.find(ready) != std::string::npos) return true;
      // The failure line for this port leads to a new port and another attempt, after the process
      // is stopped.
      if (log.find(failed) != std::string::npos) {
        retry = true;
        break;
      }
      // An engaged result means the child already ended, or could not be waited for, without
      // either line, so there is nothing to stop.
      if (Reap(pid_, std::chrono::milliseconds(0))) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    if (!retry) return false;
    WriteSettings(FreeLoopbackPort());
  }
  return false;
}

std::optional<int> UploadService::Wait(std::chrono::milliseconds deadline) {
  // With no child the result is -1, not nullopt, so callers see it as ended.
  if (pid_ <= 0) return -1;
  auto code = Reap(pid_, deadline);
  // Only a reaped child clears pid_; on timeout it stays set for a later Wait or Stop.
  if (code) pid_ = -1;
  return code;
}

int UploadService::Stop(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (auto code = Wait(deadline)) return *code;
  ::kill(pid_, SIGKILL);
  // The child is reaped after SIGKILL; the result is -1 whatever its exit.
  Wait(std::chrono::seconds(10));
  return -1;
}

bool UploadService::WaitForLog(const std::string& text, std::chrono::milliseconds deadline) const {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // At least one check is made, even with a zero deadline, and the whole log is reread on each
    // poll.
    if (Log().find(text) != std::string::npos) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandResult UploadService::Verb(const std::string& verb) const {
  return RunCommand({QX_UPLOADSRV_PATH, verb, "--home", home_.string()}, std::chrono::seconds(30));
}

std::vector<std::string> UploadService::ClientOptions() const {
  // These options use an empty config and skip known-host checks, since the host keys are new each
  // test process. Password log-in gets a single prompt, so a wrong password fails instead of
  // asking again.
  return {"-F", "/dev/null",
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", "PubkeyAuthentication=no",
          "-o", "PreferredAuthentications=password",
          "-o", "NumberOfPasswordPrompts=1",
          "-o", "ConnectTimeout=10",
          "-o", "LogLevel=ERROR"};
}

CommandResult UploadService::Scp(const std::vector<std::string>& args, const std::string& password,
                                 bool legacy) const {
  std::vector<std::string> argv = {"sshpass", "-p", password, "scp"};
  // -O makes OpenSSH's scp use the SCP protocol instead of SFTP.
  if (legacy) argv.push_back("-O");
  const auto options = ClientOptions();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-P", std::to_string(port_)});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

CommandResult UploadService::Ssh(const std::vector<std::string>& args, const std::string& password) const {
  std::vector<std::string> argv = {"sshpass", "-p", password, "ssh"};
  const auto options = ClientOptions();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-p", std::to_string(port_), options_.user + "@127.0.0.1"});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

std::string UploadService::Remote(const std::string& path) const {
  return options_.user + "@127.0.0.1:" + path;
}

}  // namespace qxtest
