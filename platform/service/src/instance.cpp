/*
 * Starts, stops and guards one service instance through an exclusive flock on its pid file.
 * StartDetached takes the lock, then forks twice so the service runs in a session of its own, and
 * passes the locked descriptor to it by number in an environment variable; the intermediate child
 * writes the service's id. In the service, InstanceLock::Acquire adopts that descriptor or else
 * locks the file itself, then writes its own id. StopRunning tests the lock, reads the id, sends
 * SIGTERM and waits for the lock to be released.
 */
#include "service/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The current environment, copied so that the child gets exactly one lock variable.
extern char** environ;

namespace service {

namespace {

// The descriptor of the lock handed from StartDetached to the process it starts.
constexpr const char* kLockFdVariable = "QX_SERVICE_LOCK_FD";

// These errors are reported as access denied rather than as plain failure.
bool IsPermissionError(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

// Truncates first so that a shorter id leaves no digits of a longer old one; when truncation
// fails, nothing is written.
void WritePid(int fd, pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
}

// Accepts only a positive number ending at a newline or at the end of the data, so an empty or
// half-written file gives -1. At most 31 bytes are read, which keeps the buffer null-terminated.
pid_t ReadPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(pid) : -1;
}

// Does nothing: with it installed, SIGALRM interrupts flock with EINTR instead of ending the
// process.
void OnAlarm(int) {}

// Blocking flock that gives up after timeout; false on timeout or error.
bool LockWithin(int fd, int operation, std::chrono::seconds timeout) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = OnAlarm;  // no SA_RESTART: the alarm interrupts flock
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, &old);
  itimerval timer{};
  // Only whole seconds count; a zero timeout leaves the timer disarmed, and flock then blocks
  // without limit.
  timer.it_value.tv_sec = timeout.count();
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  // flock fails with EINTR when the alarm fires first.
  const bool ok = ::flock(fd, operation) == 0;
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  return ok;
}

}  // namespace

StartResult StartDetached(const std::string& pid_file, const std::vector<std::string>& argv, int& error) {
  error = 0;
  // O_CLOEXEC keeps the descriptor out of other programs; only the service's exec clears it,
  // further down.
  const int fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return IsPermissionError(error) ? StartResult::AccessDenied : StartResult::Failed;
  }
  // Non-blocking: a running holder gives EWOULDBLOCK, reported as AlreadyRunning, instead of a
  // wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? StartResult::AlreadyRunning : StartResult::Failed;
  }

  // Everything the children need is built before fork: between fork and exec only async-signal-safe
  // calls are made.
  std::vector<std::string> env_strings;
  // Any inherited copy of the variable is dropped so the service sees one entry, naming this
  // descriptor.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(std::string(kLockFdVariable) + "=")) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kLockFdVariable) + "=" + std::to_string(fd));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy, because execve takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // The pipe is close-on-exec, so the parent learns the outcome of exec: a successful exec closes
  // the write end and the parent reads 0 bytes, while a failed one writes its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    ::close(fd);
    return StartResult::Failed;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    error = errno;
    ::close(report[0]);
    ::close(report[1]);
    ::close(fd);
    return StartResult::Failed;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t service = ::fork();
    if (service != 0) {
      // The intermediate child records the service's id and exits, and its exit status tells the
      // parent whether the second fork worked.
      if (service > 0) WritePid(fd, service);
      ::_exit(service > 0 ? 0 : 1);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    [[maybe_unused]] int rc = ::chdir("/");
    ::fcntl(fd, F_SETFD, 0);  // the lock goes over exec
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    // Reached only when execve failed; the parent reads this errno from the pipe.
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Only the intermediate child is reaped here, retrying on signals; the service is not this
  // process's child. The parent's own fd is closed below, and the flock stays with the service,
  // which shares the same open file.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n;
  // Blocks until the service's exec closes the write end, giving 0 bytes, or its errno arrives.
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  ::close(fd);
  // A failed intermediate child, including a failed second fork, is reported as ECHILD.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = ECHILD;
    return StartResult::Failed;
  }
  // A full errno means exec failed, even though the intermediate child exited with 0.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    error = exec_error;
    return IsPermissionError(error) ? StartResult::AccessDenied : StartResult::Failed;
  }
  return StartResult::Started;
}

StopResult StopRunning(const std::string& pid_file, std::chrono::seconds timeout, int& error) {
  error = 0;
  // Read-only access is enough both for flock and for reading the id.
  const int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    if (error == ENOENT) return StopResult::NotRunning;
    return IsPermissionError(error) ? StopResult::AccessDenied : StopResult::Failed;
  }
  // Getting a shared lock at once means no one holds the exclusive one, so nothing runs; a
  // left-over file does not count.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return StopResult::NotRunning;
  }
  // The holder writes its id right after taking the lock; a start still under way may not have yet.
  pid_t pid = ReadPid(fd);
  // With no readable id yet, it waits up to a second. If the lock is released meanwhile, the start
  // ended or failed, so nothing runs.
  if (pid <= 0 && LockWithin(fd, LOCK_SH, std::chrono::seconds(1))) {
    ::close(fd);
    return StopResult::NotRunning;
  }
  // Read again, because a start under way may have written the id during the wait.
  pid = ReadPid(fd);
  if (pid <= 0) {
    ::close(fd);
    error = ESRCH;
    return StopResult::Failed;
  }
  if (::kill(pid, SIGTERM) != 0) {
    error = errno;
    ::close(fd);
    return error == EPERM ? StopResult::AccessDenied : StopResult::Failed;
  }
  // The wait ends once every descriptor on the service's open file is closed, normally at its
  // exit.
  const bool released = LockWithin(fd, LOCK_SH, timeout);
  if (!released) error = ETIMEDOUT;
  ::close(fd);
  return released ? StopResult::Stopped : StopResult::Failed;
}

// Emptying the file means StopRunning finds no id left behind; the lock goes with the close.
InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  [[maybe_unused]] int rc = ::ftruncate(fd_, 0);
  ::close(fd_);
}

InstanceLock::Result InstanceLock::Acquire(const std::string& pid_file, int& error) {
  error = 0;
  // A service started by StartDetached finds the descriptor number here; the variable is removed
  // either way, so that its own children never inherit it.
  if (const char* handed = std::getenv(kLockFdVariable)) {
    const int fd = std::atoi(handed);
    ::unsetenv(kLockFdVariable);
    struct stat held {};
    struct stat named {};
    // Only a descriptor of this very file counts; anything else is left alone.
    if (fd > STDERR_FILENO && ::fstat(fd, &held) == 0 && ::stat(pid_file.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      fd_ = fd;
      WritePid(fd_, ::getpid());
      return Result::Acquired;
    }
  }
  // Without a handed descriptor, for example when run directly, the service takes the lock itself;
  // a lock held elsewhere gives Held.
  const int fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return Result::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Result::Held : Result::Failed;
  }
  fd_ = fd;
  WritePid(fd_, ::getpid());
  return Result::Acquired;
}

}  // namespace service
