/*
 * Wraps one libssh session and at most one channel, kept in State behind a pointer. The expected
 * order is Connect, LogIn and Exec, then Write, Read and SendEof, then ExitStatus and
 * CloseChannel. The destructor closes and frees whatever channel and session remain.
 */
#include "support/ssh_client.h"

#include <libssh/libssh.h>

#include <thread>

namespace qxtest {

struct SshClient::State {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
};

SshClient::SshClient(uint16_t port, const std::string& user, const std::string& source)
    : state_(std::make_unique<State>()) {
  state_->session = ssh_new();
  if (state_->session == nullptr) return;
  ssh_session s = state_->session;
  const bool no = false;
  const unsigned int port_value = port;
  const long timeout = 20;
  // With config processing off, the user's ssh configuration files cannot change the host, port or
  // other options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port_value);
  // Binding the source address makes the server see the connection as coming from that loopback
  // address.
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, source.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  // The test server's key is new each run: nothing is looked up or recorded.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // SSH_OPTIONS_TIMEOUT takes a long count of seconds.
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
}

SshClient::~SshClient() {
  if (state_->channel != nullptr) {
    ssh_channel_close(state_->channel);
    ssh_channel_free(state_->channel);
  }
  if (state_->session != nullptr) {
    ssh_disconnect(state_->session);
    ssh_free(state_->session);
  }
}

bool SshClient::Connect() {
  return state_->session != nullptr && ssh_connect(state_->session) == SSH_OK;
}

bool SshClient::LogIn(const std::string& password) {
  return ssh_userauth_password(state_->session, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
}

bool SshClient::Exec(const std::string& command) {
  state_->channel = ssh_channel_new(state_->session);
  // If opening fails, the new channel stays in state_ and is freed later by CloseChannel or the
  // destructor.
  if (state_->channel == nullptr || ssh_channel_open_session(state_->channel) != SSH_OK) return false;
  return ssh_channel_request_exec(state_->channel, command.c_str()) == SSH_OK;
}

bool SshClient::Write(std::string_view bytes) {
  // Success requires that every byte was written.
  return state_->channel != nullptr &&
         ssh_channel_write(state_->channel, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
             static_cast<int>(bytes.size());
}

std::string SshClient::Read(size_t want, std::chrono::milliseconds deadline) {
  std::string got;
  if (state_->channel == nullptr) return got;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  // Each read asks for at most the bytes still wanted and recomputes the time left. A read that
  // times out with no data and no EOF just loops again, and EOF, an error or the deadline returns
  // what arrived so far.
  while (got.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = ssh_channel_read_timeout(state_->channel, buf,
                                           static_cast<uint32_t>(std::min(sizeof buf, want - got.size())), 0,
                                           static_cast<int>(left.count()));
    if (n < 0 || (n == 0 && ssh_channel_is_eof(state_->channel))) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void SshClient::SendEof() {
  if (state_->channel != nullptr) ssh_channel_send_eof(state_->channel);
}

void SshClient::CloseChannel() {
  if (state_->channel == nullptr) return;
  ssh_channel_close(state_->channel);
  ssh_channel_free(state_->channel);
  state_->channel = nullptr;
}

int SshClient::ExitStatus(std::chrono::milliseconds deadline) {
  if (state_->channel == nullptr) return -1;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[256];
  // Whatever the server still sends is read off, so that its close and exit status come through.
  while (!ssh_channel_is_closed(state_->channel) && std::chrono::steady_clock::now() < until) {
    const int n = ssh_channel_read_timeout(state_->channel, buf, sizeof buf, 0, 100);
    if (n < 0) break;
    if (n == 0 && ssh_channel_is_eof(state_->channel)) {
      // After EOF, one more short poll processes pending packets such as the exit status. The loop
      // stops as soon as a status is known.
      ssh_channel_poll_timeout(state_->channel, 100, 0);
      if (ssh_channel_get_exit_status(state_->channel) != -1) break;
    }
  }
  // The result is -1 when the status has not arrived by the deadline.
  return ssh_channel_get_exit_status(state_->channel);
}

std::string SshClient::Error() const {
  // The text is "no session" when ssh_new failed in the constructor.
  return state_->session != nullptr ? ssh_get_error(state_->session) : "no session";
}

}  // namespace qxtest
