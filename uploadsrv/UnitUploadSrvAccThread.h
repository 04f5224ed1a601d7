// One worker per accepted SSH connection: password log-in of the one configured user, then "scp -t"
// (the SCP sink) and "rm" (deletion of one folder under the upload root) on session channels.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UnitLogInGate.h"
#include "UnitRefusalLog.h"
#include "UnitScpSink.h"
#include "UnitSourcePenalties.h"
#include "rtl/thread.h"

namespace uploadsrv {

struct SessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct EventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;

// Equal texts, in a time that does not depend on where they differ.
bool SecretsEqual(std::string_view a, std::string_view b);

// What an "rm" command names: the text after its last "/"; nullopt for a command without "/".
std::optional<std::string> RmFolderName(std::string_view command);
// Whether an exec command is the deletion command: "rm" alone or followed by a blank.
bool IsRmCommand(std::string_view command);

class TUploadSrvAccThread : public rtl::TThread {
 public:
  using LogFn = std::function<void(const std::string&)>;

  struct Config {
    std::string root;  // upload root folder, UTF-8
    std::string user;
    std::string password;  // empty: every log-in fails
    int max_auth_tries = 6;
    TLogInGate* gate = nullptr;             // shared by the listener's workers; outlives them
    TSourcePenalties* penalties = nullptr;  // likewise; none: no penalties
    // Refused uploads and commands, per address; likewise. None: each is logged.
    TRefusalLog* refusal_log = nullptr;
    // Runs on the worker's thread once the connection has logged in: its place among those that have
    // not is free.
    std::function<void()> on_logged_in;
  };

  // on_ended runs on the worker's thread as the last thing it does.
  TUploadSrvAccThread(Config config, LogFn log, std::function<void()> on_ended);
  ~TUploadSrvAccThread() override;

  // Creates the session with its callbacks; before the accept.
  bool SetupSession();
  ssh_session Session() const { return session_.get(); }
  // After a successful accept, before Start: the socket that Cut shuts down, the client's address and the
  // time the log-in deadline counts from.
  void Accepted();
  TLogInGate::Clock::time_point AcceptedAt() const { return accepted_at_; }
  // The client's numeric address, as Accepted found it.
  const std::string& Address() const { return address_; }
  // Any thread: ends the connection by shutting its socket down; the worker then winds up by itself.
  void Cut();
  bool IsCut() const { return cut_.load(); }
  // Whether the client has sent nothing at all yet (a real client sends its identification at once).
  bool Silent() const;
  bool LoggedIn() const { return logged_in_.load(); }
  bool Ended() const { return ended_.load(); }
  void CloseSession();

 protected:
  void Execute() override;

 private:
  enum class Mode { None, Scp, Rm, Done };

  void LogFromThread(const std::string& message) { log_(message); }
  // A refusal's line, throttled per client address.
  void LogRefusal(const std::string& message);
  void Serve();
  void Flush();
  void EndChannel(int exit_status);

  static int OnAuthPassword(ssh_session, const char* user, const char* password, void* userdata);
  static int OnAuthNone(ssh_session, const char*, void*) { return SSH_AUTH_DENIED; }
  static int OnAuthGssapiMic(ssh_session, const char*, const char*, void*) { return SSH_AUTH_DENIED; }
  static int OnAuthPubkey(ssh_session, const char*, ssh_key, char, void*) { return SSH_AUTH_DENIED; }
  static int OnServiceRequest(ssh_session, const char* service, void*);
  static ssh_channel OnChannelOpen(ssh_session, void* userdata);
  static int OnChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata);
  static void OnChannelEof(ssh_session, ssh_channel, void* userdata);
  static void OnChannelClose(ssh_session, ssh_channel, void* userdata);
  static int OnPtyRequest(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return -1; }
  static int OnShellRequest(ssh_session, ssh_channel, void*) { return 1; }
  static int OnWindowChange(ssh_session, ssh_channel, int, int, int, int, void*) { return -1; }
  static int OnExecRequest(ssh_session, ssh_channel, const char* command, void* userdata);
  static int OnEnvRequest(ssh_session, ssh_channel, const char*, const char*, void*) { return 1; }
  static int OnSubsystemRequest(ssh_session, ssh_channel, const char*, void*) { return 1; }

  Config config_;
  LogFn log_;
  std::function<void()> on_ended_;
  TScpSink sink_;
  SessionPtr session_;
  ChannelPtr channel_;
  std::vector<ChannelPtr> retired_;
  ssh_server_callbacks_struct server_callbacks_{};
  ssh_channel_callbacks_struct channel_callbacks_{};
  std::string out_;
  Mode mode_ = Mode::None;
  bool eof_ = false;
  bool authenticated_ = false;
  bool has_slot_ = false;
  int auth_failures_ = 0;
  bool tried_password_ = false;
  // Why the connection is to be closed after the current poll; empty: it is not.
  std::string closing_;
  std::string address_;
  TLogInGate::Clock::time_point accepted_at_;
  std::optional<std::string> rm_name_;
  mutable std::mutex socket_mutex_;
  int socket_ = -1;
  std::atomic<bool> logged_in_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace uploadsrv
