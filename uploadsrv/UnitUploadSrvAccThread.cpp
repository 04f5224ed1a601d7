/*
 * Runs one SSH connection of the upload server on its own thread with libssh: key exchange,
 * password log-in, then channels that each carry one scp upload into sink_ or one rm of a folder.
 * Execute drives Serve's poll loop; libssh calls the static On* callbacks from inside
 * ssh_event_dopoll with this object as userdata, and they mostly set state (mode_, closing_, out_,
 * rm_name_, eof_) that the loop acts on after each poll. Cut and Silent touch the socket only
 * under socket_mutex_, which CloseSession also takes before forgetting it. SetupSession must
 * succeed before Accepted and Execute use the session.
 */
#include "UnitUploadSrvAccThread.h"

#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include "UnitUploadFiles.h"
#include "rtl/socket.h"

namespace uploadsrv {

namespace {

// The idle limit of a connection, in seconds.
constexpr long kSessionTimeout = 10000;

TUploadSrvAccThread* Self(void* userdata) {
  return static_cast<TUploadSrvAccThread*>(userdata);
}

}  // namespace

bool SecretsEqual(std::string_view a, std::string_view b) {
  // Digests first, so that neither the length nor the first difference shows in the time taken.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

bool IsRmCommand(std::string_view command) {
  // A bare "rm" is accepted too; it carries no folder name, since RmFolderName needs a slash.
  return command == "rm" || command.starts_with("rm ");
}

std::optional<std::string> RmFolderName(std::string_view command) {
  // Only the text after the last slash counts: "rm -rf /data/photos" gives "photos", while "rm -r
  // x/" gives an empty name, which DeleteFolder refuses as not plain.
  const size_t slash = command.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(command.substr(slash + 1));
}

// sink_ reports ordinary lines through LogFromThread and refusals through LogRefusal.
TUploadSrvAccThread::TUploadSrvAccThread(Config config, LogFn log, std::function<void()> on_ended)
    : config_(std::move(config)),
      log_(std::move(log)),
      on_ended_(std::move(on_ended)),
      sink_(
          config_.root, [this](const std::string& line) { LogFromThread(line); },
          [this](const std::string& line) { LogRefusal(line); }) {}

void TUploadSrvAccThread::LogRefusal(const std::string& message) {
  // With a refusal log the message goes there with the peer address; without one it is logged like
  // any other line.
  if (config_.refusal_log)
    config_.refusal_log->Refused(address_, message, TRefusalLog::Clock::now());
  else
    LogFromThread(message);
}

TUploadSrvAccThread::~TUploadSrvAccThread() {
  Stop();
  CloseSession();
}

bool TUploadSrvAccThread::SetupSession() {
  session_.reset(ssh_new());
  if (!session_) return false;
  // Zeroing leaves every callback not set below null, so it is not handled.
  server_callbacks_ = {};
  server_callbacks_.userdata = this;
  server_callbacks_.auth_password_function = OnAuthPassword;
  server_callbacks_.auth_none_function = OnAuthNone;
  server_callbacks_.auth_gssapi_mic_function = OnAuthGssapiMic;
  server_callbacks_.auth_pubkey_function = OnAuthPubkey;
  server_callbacks_.service_request_function = OnServiceRequest;
  server_callbacks_.channel_open_request_session_function = OnChannelOpen;
  // ssh_callbacks_init fills in the struct size that libssh checks before using the callbacks.
  ssh_callbacks_init(&server_callbacks_);
  if (ssh_set_server_callbacks(session_.get(), &server_callbacks_) != SSH_OK) return false;

  // Agent and X11 forwarding have no handler, so libssh refuses them.
  channel_callbacks_ = {};
  // These callbacks are attached to each new channel in OnChannelOpen, with this as userdata.
  channel_callbacks_.userdata = this;
  channel_callbacks_.channel_data_function = OnChannelData;
  channel_callbacks_.channel_eof_function = OnChannelEof;
  channel_callbacks_.channel_close_function = OnChannelClose;
  channel_callbacks_.channel_pty_request_function = OnPtyRequest;
  channel_callbacks_.channel_shell_request_function = OnShellRequest;
  channel_callbacks_.channel_pty_window_change_function = OnWindowChange;
  channel_callbacks_.channel_exec_request_function = OnExecRequest;
  channel_callbacks_.channel_env_request_function = OnEnvRequest;
  channel_callbacks_.channel_subsystem_request_function = OnSubsystemRequest;
  ssh_callbacks_init(&channel_callbacks_);

  long timeout = kSessionTimeout;
  ssh_options_set(session_.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  return true;
}

void TUploadSrvAccThread::Accepted() {
  accepted_at_ = TLogInGate::Clock::now();
  std::lock_guard lock(socket_mutex_);
  socket_ = ssh_get_fd(session_.get());
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  char host[NI_MAXHOST] = "";
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  address_ = host;
}

void TUploadSrvAccThread::Cut() {
  // Set before the shutdown so that Execute does not charge the address a NoAuth penalty for a
  // connection the listener ended.
  cut_ = true;
  {
    // The descriptor stays open until CloseSession has forgotten it under this lock, so it is never a
    // descriptor that was reused for something else.
    std::lock_guard lock(socket_mutex_);
    // A worker waiting to check a password sees this as a hang-up and gives up.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }
}

bool TUploadSrvAccThread::Silent() const {
  std::lock_guard lock(socket_mutex_);
  return rtl::SocketBytesReceived(socket_) == 0;
}

void TUploadSrvAccThread::CloseSession() {
  {
    std::lock_guard lock(socket_mutex_);
    socket_ = -1;
  }
  // Retired channels are freed before the session they belong to.
  retired_.clear();
  if (channel_) {
    ssh_channel_close(channel_.get());
    channel_.reset();
  }
  if (session_) {
    ssh_disconnect(session_.get());
    session_.reset();
  }
}

void TUploadSrvAccThread::Execute() {
  LogFromThread("Запрос подключения");
  // A failed key exchange skips Serve but still goes through the clean-up below.
  if (ssh_handle_key_exchange(session_.get()) != SSH_OK) {
    LogFromThread("Ошибка обмена ключами");
  } else {
    ssh_set_auth_methods(session_.get(), SSH_AUTH_METHOD_PASSWORD);
    Serve();
  }
  sink_.AbandonFile();
  // A slot is released only when OnAuthPassword took one for this connection.
  if (has_slot_) config_.gate->ReleaseSlot();
  // A connection gone before it tried a password earns its address a penalty; refused passwords are the
  // gate's, and the listener has counted the connections it ended itself.
  if (config_.penalties && !logged_in_ && !tried_password_ && !cut_)
    PenaliseEnd(*config_.penalties, address_, TSourcePenalties::End::NoAuth, log_);
  LogFromThread("Деинициализация подключения!");
  CloseSession();
  ended_ = true;
  on_ended_();
}

void TUploadSrvAccThread::Serve() {
  EventPtr event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), session_.get()) != SSH_OK) return;
  int rc = SSH_OK;
  // -1 makes each poll wait without a timeout; the loop ends on termination, disconnect, a poll
  // error or a reason set in closing_.
  while (!Terminated() && ssh_is_connected(session_.get()) && rc == SSH_OK) {
    retired_.clear();
    rc = ssh_event_dopoll(event.get(), -1);
    // A reason set by a callback ends the session after this poll: it is logged, and Execute
    // disconnects.
    if (!closing_.empty()) {
      LogFromThread(closing_);
      break;
    }
    // Replies the callbacks queued in out_ are written here, after the poll has returned.
    Flush();
    if (!channel_) continue;
    // EndChannel sets mode_ to Done, so each rm runs once per channel.
    if (mode_ == Mode::Rm) {
      // The deletion runs here, after the exec request has been answered.
      bool deleted = false;
      // A command without a folder name deletes nothing and exits with status 1.
      if (rm_name_) {
        int error = 0;
        deleted = DeleteFolder(config_.root, *rm_name_, error);
        if (!deleted) LogFromThread("Ошибка удаление папки " + LogText(*rm_name_));
      }
      EndChannel(deleted ? 0 : 1);
    } else if (mode_ == Mode::Scp && (sink_.Ended() || eof_)) {
      sink_.Finish();
      EndChannel(sink_.Failed() ? 1 : 0);
    }
  }
  ssh_event_remove_session(event.get(), session_.get());
}

void TUploadSrvAccThread::Flush() {
  // A write may wait for window space and run callbacks meanwhile, which add to out_.
  while (!out_.empty() && channel_) {
    // Moved out before the write, so callbacks that run during it add to an empty out_, which the
    // next pass sends.
    const std::string chunk = std::move(out_);
    out_.clear();
    // On an error this chunk is dropped and Flush stops; anything callbacks added stays in out_.
    if (ssh_channel_write(channel_.get(), chunk.data(), static_cast<uint32_t>(chunk.size())) == SSH_ERROR)
      return;
  }
}

void TUploadSrvAccThread::EndChannel(int exit_status) {
  Flush();
  // With Done, Serve neither runs rm nor finishes the sink again, and OnExecRequest refuses
  // further commands on this channel.
  mode_ = Mode::Done;
  ssh_channel channel = channel_.get();
  ssh_channel_request_send_exit_status(channel, exit_status);
  ssh_channel_send_eof(channel);
  ssh_channel_close(channel);
}

int TUploadSrvAccThread::OnAuthPassword(ssh_session, const char* user, const char* password, void* userdata) {
  auto* self = Self(userdata);
  self->tried_password_ = true;
  TLogInGate& gate = *self->config_.gate;
  // Refused passwords from this address, on any connection, put off the next check. A client that goes
  // while it waits takes its place in the queue with it.
  const auto now = TLogInGate::Clock::now();
  const auto booking = gate.BookCheck(self->address_, now);
  // When WaitUntil returns false the booking is given back and the attempt is denied without a
  // check.
  if (booking.at > now && !gate.WaitUntil(booking.at, self->socket_)) {
    gate.Release(booking);
    return SSH_AUTH_DENIED;
  }
  const std::string name = user != nullptr ? user : "";
  // User and password are both compared each time, so the time taken does not show which of them
  // was wrong.
  const bool user_ok = name == self->config_.user;
  const bool password_ok = SecretsEqual(password != nullptr ? password : "", self->config_.password);
  // An empty configured password refuses every log-in, whatever was typed.
  if (!self->config_.password.empty() && user_ok && password_ok) {
    // The booking counts as accepted even when no slot is free; closing_ then makes Serve end the
    // connection.
    gate.Accepted(booking);
    if (!gate.TakeSlot()) {
      self->closing_ = "Превышено число подключений, подключение закрыто!";
      return SSH_AUTH_DENIED;
    }
    self->has_slot_ = true;
    self->authenticated_ = true;
    self->logged_in_ = true;
    self->LogFromThread("Аторизация, успешно! Пользователь " + LogText(name));
    if (self->config_.on_logged_in) self->config_.on_logged_in();
    return SSH_AUTH_SUCCESS;
  }
  gate.Refused(booking, TLogInGate::Clock::now());
  self->LogFromThread("Аторизация, ошибка! Пользователь " + LogText(name));
  // With max_auth_tries 3, the third refused password sets closing_, and Serve ends the connection
  // after this poll.
  if (++self->auth_failures_ >= self->config_.max_auth_tries)
    self->closing_ = "Превышено число попыток авторизации, подключение закрыто!";
  return SSH_AUTH_DENIED;
}

int TUploadSrvAccThread::OnServiceRequest(ssh_session, const char* service, void*) {
  // Only ssh-userauth is granted (0); any other service request is refused.
  return service != nullptr && std::string_view(service) == "ssh-userauth" ? 0 : 1;
}

ssh_channel TUploadSrvAccThread::OnChannelOpen(ssh_session session, void* userdata) {
  auto* self = Self(userdata);
  // No channel is opened before log-in.
  if (!self->authenticated_) return nullptr;
  // A new channel would end the transfer under way on the current one.
  if (self->channel_ && (self->mode_ == Mode::Scp || self->mode_ == Mode::Rm)) {
    self->LogFromThread("Канал отклонён: передача ещё не завершена");
    return nullptr;
  }
  // A write on the old channel may be under way further up this thread's stack: it is freed later.
  if (self->channel_) self->retired_.push_back(std::move(self->channel_));
  ChannelPtr channel(ssh_channel_new(session));
  if (!channel) return nullptr;
  // On failure channel frees the new channel here and the open is refused.
  if (ssh_set_channel_callbacks(channel.get(), &self->channel_callbacks_) != SSH_OK) return nullptr;
  self->channel_ = std::move(channel);
  // Each new channel starts with no command, no EOF, no rm name and no pending output.
  self->mode_ = Mode::None;
  self->eof_ = false;
  self->rm_name_.reset();
  self->out_.clear();
  return self->channel_.get();
}

int TUploadSrvAccThread::OnChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                       void* userdata) {
  auto* self = Self(userdata);
  // Stderr data, and data outside an scp transfer, is consumed and dropped; returning len tells
  // libssh all of it was taken.
  if (!is_stderr && self->mode_ == Mode::Scp)
    self->sink_.Feed(std::string_view(static_cast<const char*>(data), len), self->out_);
  return static_cast<int>(len);
}

void TUploadSrvAccThread::OnChannelEof(ssh_session, ssh_channel channel, void* userdata) {
  auto* self = Self(userdata);
  // EOF before any command closes the channel; during a command it is only noted for Serve.
  if (self->mode_ == Mode::None)
    ssh_channel_close(channel);
  else
    self->eof_ = true;
}

void TUploadSrvAccThread::OnChannelClose(ssh_session, ssh_channel, void* userdata) {
  auto* self = Self(userdata);
  if (self->mode_ == Mode::Scp) self->sink_.Finish();
}

int TUploadSrvAccThread::OnExecRequest(ssh_session, ssh_channel, const char* command, void* userdata) {
  auto* self = Self(userdata);
  // One command per channel: a second exec or a null command is refused with a nonzero answer.
  if (self->mode_ != Mode::None || command == nullptr) return 1;
  const std::string_view text = command;
  if (IsScpSinkCommand(text)) {
    self->LogFromThread("Запрошено подключение по SCP");
    self->mode_ = Mode::Scp;
    // Begin is given out_ for its replies, which Flush writes after the poll.
    self->sink_.Begin(self->out_);
    return 0;
  }
  if (IsRmCommand(text)) {
    self->mode_ = Mode::Rm;
    // rm is accepted even when no name can be taken from it; Serve then answers it with status 1.
    self->rm_name_ = RmFolderName(text);
    if (self->rm_name_) self->LogFromThread("Запрошено удаление папки " + LogText(*self->rm_name_));
    return 0;
  }
  self->LogRefusal("Команда отклонена: " + LogText(text));
  return 1;
}

}  // namespace uploadsrv
