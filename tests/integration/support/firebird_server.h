// Firebird for the events-database tests: databases made with isql-fb, the server the test command
// starts (QX_FB_HOST, QX_FB_PASSWORD), and private server instances a test starts and stops itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qxtest {

// Runs isql-fb (under a timeout) on a script; the output, or std::runtime_error with it on a failure.
// extra_env: "NAME=value" pairs put before the command.
std::string RunIsql(const std::string& script, const std::string& extra_env = "");

// The statements of an events table: LIST_EVENTS with or without the later columns, one row.
std::string EventsTableDDL(bool with_alarm_end_time);

// Creates a database file through the embedded engine and runs the statements in it.
void CreateEmbeddedDatabase(const std::filesystem::path& file, const std::string& statements);

// Creates a database file on the server at host (port 3050) and runs the statements in it.
void CreateServerDatabase(const std::string& host, const std::string& password,
                          const std::filesystem::path& file, const std::string& statements);

struct SharedFbServer {
  std::string host;
  std::string password;
};
// The server the test command started; nullopt when its variables are not set (run by hand).
std::optional<SharedFbServer> SharedFirebirdServer();

// Whether something accepts TCP connections on address:port.
bool PortListens(const std::string& address, uint16_t port);

// A server of our own on address:3050, with its own configuration, security database and lock folder
// under the folder given.
class FbServerInstance {
 public:
  FbServerInstance(const TempDir& dir, std::string address, std::string password);
  FbServerInstance(const FbServerInstance&) = delete;
  FbServerInstance& operator=(const FbServerInstance&) = delete;
  ~FbServerInstance();

  // Starts the server and waits until it accepts connections; false (with the server stopped) otherwise.
  bool Start(std::chrono::milliseconds deadline = std::chrono::seconds(15));
  // Stops a paused server too.
  void Stop();
  // SIGSTOP and SIGCONT: the server keeps its sockets but answers nothing while paused.
  void Pause();
  void Resume();
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  const std::string& password() const { return password_; }
  // Creates a database file on this server and runs the statements in it.
  void CreateDatabase(const std::filesystem::path& file, const std::string& statements);

 private:
  std::filesystem::path root_;
  std::string address_;
  std::string password_;
  pid_t pid_ = -1;
};

// An address of 127.0.0.0/8 on which nothing listens on port 3050, for a server that cannot be reached.
std::string FreeLoopbackAddress();

}  // namespace qxtest
