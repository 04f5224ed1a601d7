#include "UnitUploadSrvThread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

namespace uploadsrv {

std::optional<size_t> StartupToEnd(const std::vector<TStartup>& waiting, const std::string& address,
                                   int max_startups, int per_source) {
  std::map<std::string, int> held;
  for (const auto& w : waiting) ++held[w.address];
  const int own = held[address] + 1;
  if (own > per_source) return waiting.size();
  if (static_cast<int>(waiting.size()) < max_startups) return std::nullopt;
  std::string most = address;
  int most_held = own;
  for (const auto& [a, n] : held)
    if (n > most_held) {
      most = a;
      most_held = n;
    }
  if (most_held == 1) return waiting.size();
  std::optional<size_t> oldest;
  for (size_t i = 0; i < waiting.size(); ++i)
    if (waiting[i].address == most && (!oldest || waiting[i].accepted_at < waiting[*oldest].accepted_at))
      oldest = i;
  return oldest;
}

TUploadSrvThread::TUploadSrvThread(Config config, LogFn log, std::function<void(bool)> on_ended)
    : config_(std::move(config)),
      log_(std::move(log)),
      on_ended_(std::move(on_ended)),
      gate_(TLogInGate::Limits{.max_logged_in = config_.max_connections}),
      penalties_(config_.penalties),
      refusal_log_(config_.refusal_log, [this](const std::string& line) { LogFromThread(line); }),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TUploadSrvThread::~TUploadSrvThread() {
  RequestStop();
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TUploadSrvThread::RequestStop() {
  Terminate();
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

// Printed before it is logged: whoever waits for the log line finds the printed one too.
void TUploadSrvThread::Report(const std::string& message) {
  if (config_.report) config_.report(message);
  LogFromThread(message);
}

void TUploadSrvThread::Penalise(const std::string& address, TSourcePenalties::End end) {
  PenaliseEnd(penalties_, address, end, log_);
}

std::string TUploadSrvThread::Endpoint() const {
  return config_.bind_address + ":" + std::to_string(config_.port);
}

void TUploadSrvThread::Execute() {
  bool listened = false;
  if (ssh_init() != 0) {
    LogFromThread("Ошибка инициализации SSH!");
  } else {
    LogFromThread("Инициализации SSH, успешно!");
    bind_.reset(ssh_bind_new());
    if (!bind_) {
      LogFromThread("Ошибка создания сервера!");
    } else {
      const int keys = SetBindOptions();
      std::string reason;
      if (keys == 0)
        reason = "не загружен ни один ключ хоста";
      else if (ssh_bind_listen(bind_.get()) != 0)
        reason = ssh_get_error(bind_.get());
      if (!reason.empty()) {
        Report("Ошибка запуска сервера! " + Endpoint());
        Report("Причина: " + reason);
      } else {
        // libssh listens with a backlog of 10: a burst of connections beyond it has its handshakes
        // dropped and retried a second later, a client's among them.
        ::listen(ssh_bind_get_fd(bind_.get()), SOMAXCONN);
        Report("Запуск сервера, успешно! " + Endpoint());
        listened = true;
        AcceptLoop();
      }
    }
  }
  StopWorkers();
  bind_.reset();
  ssh_finalize();
  LogFromThread("Деинициализация SSH, успешно!");
  failed_ = !listened;
  ended_ = true;
  on_ended_(!listened);
}

int TUploadSrvThread::SetBindOptions() {
  ssh_bind bind = bind_.get();
  // Only this service's settings count, not the system's libssh server configuration.
  const bool process_config = false;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);

  if (!config_.bind_address.empty() &&
      ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, config_.bind_address.c_str()) != 0)
    LogFromThread("Ошибка настройки BINDADDR");
  if (config_.port > 65535) {
    LogFromThread("Ошибка настройки BINDPORT");
  } else if (config_.port > 0) {
    const unsigned int port = static_cast<unsigned int>(config_.port);
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port) != 0)
      LogFromThread("Ошибка настройки BINDPORT");
  }
  // Every slot is loaded as a host key of whatever type its file holds.
  int loaded = 0;
  const std::pair<const std::string*, const char*> slots[] = {
      {&config_.dsa_key, "Ошибка настройки DSAKEY"},
      {&config_.rsa_key, "Ошибка настройки RSAKEY"},
      {&config_.host_key, "Ошибка настройки HOSTKEY"},
  };
  for (const auto& [path, failure] : slots) {
    if (path->empty()) continue;
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, path->c_str()) == 0)
      ++loaded;
    else
      LogFromThread(failure);
  }
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, "UploadOM") != 0)
    LogFromThread("Ошибка настройки BANNER");
  return loaded;
}

void TUploadSrvThread::AcceptLoop() {
  const int listen_fd = ssh_bind_get_fd(bind_.get());
  // A connection that vanishes between poll and accept must not leave the accept waiting.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  while (!Terminated()) {
    const int timeout = CutLateLogIns();
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) Accept();
  }
}

void TUploadSrvThread::Accept() {
  ReapWorkers();
  TUploadSrvAccThread::Config worker_config{config_.root,           config_.user, config_.password,
                                            config_.max_auth_tries, &gate_,       &penalties_};
  auto worker = std::make_unique<TUploadSrvAccThread>(std::move(worker_config), log_, [this] {
    std::lock_guard lock(live_mutex_);
    --live_;
    live_cv_.notify_all();
  });
  if (!worker->SetupSession()) {
    // Take the connection off the queue anyway, or the listener would spin on it.
    const int fd = ::accept4(ssh_bind_get_fd(bind_.get()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return;
  }
  if (ssh_bind_accept(bind_.get(), worker->Session()) != SSH_OK) return;
  worker->Accepted();
  // A connection refused here goes without a thread ever started for it. One of a penalised address
  // counts for no place at all.
  if (!penalties_.Admit(worker->Address(), TSourcePenalties::Clock::now())) {
    refusal_log_.Count(worker->Address(), TRefusalLog::Clock::now());
    return;
  }
  if (!MakeRoomFor(*worker)) return;
  {
    std::lock_guard lock(live_mutex_);
    ++live_;
  }
  worker->Start();
  workers_.push_back(std::move(worker));
}

void TUploadSrvThread::ReapWorkers() {
  workers_.remove_if([](const auto& w) { return w->Ended(); });
}

int TUploadSrvThread::CutLateLogIns() {
  const auto now = TLogInGate::Clock::now();
  std::optional<TLogInGate::Clock::time_point> next;
  for (auto& w : workers_) {
    if (w->Ended() || w->LoggedIn() || w->IsCut()) continue;
    const auto deadline = w->AcceptedAt() + config_.login_grace;
    if (deadline <= now) {
      LogFromThread("Время входа истекло, подключение закрыто!");
      w->Cut();
      Penalise(w->Address(), TSourcePenalties::End::Grace);
    } else if (!next || deadline < *next) {
      next = deadline;
    }
  }
  if (!next) return -1;
  // Rounded up, so that the wake-up is never early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

bool TUploadSrvThread::MakeRoomFor(const TUploadSrvAccThread& worker) {
  // A crowd of connections that never log in, from one address or from many, cannot keep a client of
  // another address out: an address takes only its share, and the one that holds the most gives way.
  std::vector<TStartup> waiting;
  std::vector<TUploadSrvAccThread*> owners;
  const auto now = TSourcePenalties::Clock::now();
  for (const auto& w : workers_) {
    if (w->Ended() || w->LoggedIn() || w->IsCut()) continue;
    // The connections of an address whose penalty began after they came hold no place either.
    if (penalties_.Penalised(w->Address(), now)) {
      w->Cut();
      continue;
    }
    waiting.push_back({w->Address(), w->AcceptedAt()});
    owners.push_back(w.get());
  }
  const auto end =
      StartupToEnd(waiting, worker.Address(), config_.max_startups, config_.per_source_max_startups);
  if (!end) return true;
  if (*end == waiting.size()) {
    refusal_log_.Refused(
        worker.Address(),
        "Превышено число подключений без входа, новое подключение с адреса " + worker.Address() + " закрыто!",
        now);
    Penalise(worker.Address(), TSourcePenalties::End::NoAuth);
    return false;
  }
  const std::string address = owners[*end]->Address();
  refusal_log_.Refused(
      address,
      "Превышено число подключений без входа, закрыто самое раннее подключение с адреса " + address + "!",
      now);
  owners[*end]->Cut();
  Penalise(address, TSourcePenalties::End::NoAuth);
  return true;
}

void TUploadSrvThread::StopWorkers() {
  // No worker waits to check a password any longer.
  gate_.Shutdown();
  {
    std::unique_lock lock(live_mutex_);
    live_cv_.wait_for(lock, config_.worker_grace, [this] { return live_ == 0; });
  }
  for (auto& w : workers_)
    if (!w->Ended()) w->Cut();
  // Each worker is joined as it is freed.
  workers_.clear();
}

}  // namespace uploadsrv
