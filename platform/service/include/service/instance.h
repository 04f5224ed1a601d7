// One running instance per pid file: the running service holds an flock on the file, which names its
// process id. The lock, not the file's presence, tells whether the service runs, so a stale file left by
// a crash never blocks a start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace service {

enum class StartResult { Started, AlreadyRunning, AccessDenied, Failed };
enum class StopResult { Stopped, NotRunning, AccessDenied, Failed };

// Runs argv (argv[0] an absolute path) as a detached process in a session of its own, with its standard
// streams on /dev/null and "/" as its current folder. The lock is taken here, before the process exists,
// and handed to it, so two starts at once never both succeed. error: errno of a failure.
StartResult StartDetached(const std::string& pid_file, const std::vector<std::string>& argv, int& error);

// Sends SIGTERM to the holder of the lock and waits up to timeout for the lock to be released.
StopResult StopRunning(const std::string& pid_file, std::chrono::seconds timeout, int& error);

// The lock held by the running service for the life of the object.
class InstanceLock {
 public:
  enum class Result { Acquired, Held, Failed };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Empties the pid file and releases the lock.
  ~InstanceLock();

  // Adopts the lock that StartDetached handed over, or takes it; then writes this process's id.
  Result Acquire(const std::string& pid_file, int& error);

 private:
  int fd_ = -1;
};

}  // namespace service
