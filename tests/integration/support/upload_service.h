// The upload service run as a child process ("run --home DIR") on a free loopback port, and the
// OpenSSH clients that talk to it, each under a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qxtest {

struct CommandResult {
  int code = -1;       // exit code; 124 when the timeout ended it
  std::string output;  // standard output and error together
};

// Runs argv with standard input from /dev/null, ended after timeout.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::filesystem::path& cwd = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

// Host keys made once per test process (ssh-keygen): an Ed25519 and an RSA key.
const std::filesystem::path& TestHostKeyFolder();

struct UploadServiceOptions {
  std::string user = "up";
  std::optional<std::string> password = "Secret-1";  // nullopt: no password key in the settings
  std::vector<std::string> extra_lines;              // more "key=value" lines of [sshserver]
  bool make_tmp = true;                              // create the upload folder "tmp"
  std::vector<std::string> launcher;                 // run the program through this ("prlimit", ...)
};

// Layout: <dir>/home holds uploadomserver.ini, the log and key/; <dir>/host is the upload root
// (the default "..\host" of the settings).
class UploadService {
 public:
  UploadService(const TempDir& dir, UploadServiceOptions options = {});
  UploadService(const UploadService&) = delete;
  UploadService& operator=(const UploadService&) = delete;
  ~UploadService();

  // Runs the service in the foreground and waits for its "listening" log line.
  bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(15));
  // SIGTERM; the exit code, or -1 when it did not end within deadline (then it is killed).
  int Stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  std::optional<int> Wait(std::chrono::milliseconds deadline);

  uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return root_; }
  std::string Log() const { return ReadFile(home_ / "uploadomserver.log"); }
  // Waits until the log holds text.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Runs the program itself with a verb, for the start and stop tests.
  CommandResult Verb(const std::string& verb) const;

  // Client options common to ssh and scp.
  std::vector<std::string> ClientOptions() const;
  // sshpass -p <password> scp -O <options> -P <port> <args...> (the last argument the remote target);
  // without -O (the SFTP protocol) when legacy is false.
  CommandResult Scp(const std::vector<std::string>& args, const std::string& password = "Secret-1",
                    bool legacy = true) const;
  // sshpass -p <password> ssh <options> -p <port> <user>@127.0.0.1 <args...>.
  CommandResult Ssh(const std::vector<std::string>& args, const std::string& password = "Secret-1") const;
  // "up@127.0.0.1:" + path.
  std::string Remote(const std::string& path) const;

 private:
  void WriteSettings(uint16_t port);

  UploadServiceOptions options_;
  std::filesystem::path home_;
  std::filesystem::path root_;
  std::filesystem::path stderr_path_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qxtest
