// An SSH client the tests control, on libssh's client side: it sends what a test gives it byte for byte
// (user names and commands with control characters, SCP streams that end where the test says), which
// a command-line client may refuse or correct.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qxtest {

class SshClient {
 public:
  // source: the loopback address the connection comes from.
  SshClient(uint16_t port, const std::string& user, const std::string& source = "127.0.0.1");
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  ~SshClient();

  // The connection and key exchange; false on failure (Error says why).
  bool Connect();
  // Password log-in; true when the server accepted it.
  bool LogIn(const std::string& password);
  // Opens a session channel and asks it to run command; false when the server refused.
  bool Exec(const std::string& command);
  bool Write(std::string_view bytes);
  // What the server sends on the channel until want bytes came, the channel ended or the deadline passed.
  std::string Read(size_t want, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void SendEof();
  // Closes the channel from this side at once, without the end of data first.
  void CloseChannel();
  // Waits for the server to end the channel; its exit status, -1 when none came by the deadline.
  int ExitStatus(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string Error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qxtest
