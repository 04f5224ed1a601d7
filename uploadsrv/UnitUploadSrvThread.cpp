#include "UnitUploadSrvThread.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

namespace uploadsrv {

namespace {

// How long a silent newcomer that finds no room waits before it counts as silent: long enough for a
// real client's first bytes to arrive after its connection was accepted.
constexpr std::chrono::seconds kSilenceProbation{1};
// Connections waiting unserved, of all addresses together: each holds a descriptor.
constexpr size_t kMaxHeld = 256;

}  // namespace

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
      upload_refusals_(
          config_.refusal_log, [this](const std::string& line) { LogFromThread(line); },
          "отказов в загрузке и командах"),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TUploadSrvThread::~TUploadSrvThread() {
  RequestStop();
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TUploadSrvThread::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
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
  if (!endpoint_.empty()) return endpoint_;
  return config_.bind_address + ":" + std::to_string(config_.port);
}

namespace {

// The address and port a listening socket is bound to, "" when it cannot be told.
std::string BoundEndpoint(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&local), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return local.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

}  // namespace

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
      else if (config_.port > 65535)
        reason = "порт " + std::to_string(config_.port) + " вне диапазона 1..65535";
      else if (ssh_bind_listen(bind_.get()) != 0)
        reason = ssh_get_error(bind_.get());
      if (!reason.empty()) {
        Report("Ошибка запуска сервера! " + Endpoint());
        Report("Причина: " + reason);
      } else {
        // libssh listens with a backlog of 10: a burst of connections beyond it has its handshakes
        // dropped and retried a second later, a client's among them.
        ::listen(ssh_bind_get_fd(bind_.get()), SOMAXCONN);
        // The port actually listened on: libssh's default when none was set.
        endpoint_ = BoundEndpoint(ssh_bind_get_fd(bind_.get()));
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
    const int cut = CutLateLogIns();
    const int counted = CountEndedPenalties();
    const int timeout = cut < 0 ? counted : counted < 0 ? cut : std::min(cut, counted);
    pollfd fds[3] = {{listen_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[2].revents != 0) {
      uint64_t ignored;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &ignored, sizeof ignored);
    }
    if (fds[0].revents & POLLIN) Accept();
    ReleaseHeld();
  }
}

void TUploadSrvThread::Accept() {
  ReapWorkers();
  TUploadSrvAccThread::Config worker_config{
      config_.root, config_.user, config_.password,  config_.max_auth_tries,
      &gate_,       &penalties_,  &upload_refusals_, [this] { Wake(); }};
  auto worker = std::make_unique<TUploadSrvAccThread>(std::move(worker_config), log_, [this] {
    {
      std::lock_guard lock(live_mutex_);
      --live_;
      live_cv_.notify_all();
    }
    Wake();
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
  const auto now = TSourcePenalties::Clock::now();
  if (!penalties_.Admit(worker->Address(), now)) {
    refusal_log_.Count(worker->Address(), now);
    kept_out_.insert(worker->Address());
    return;
  }
  const auto waiting = std::count_if(held_.begin(), held_.end(),
                                     [&](const auto& w) { return w->Address() == worker->Address(); });
  if (waiting >= config_.max_connections || held_.size() >= kMaxHeld) {
    refusal_log_.Refused(worker->Address(),
                         "Превышено число подключений без входа, новое подключение с адреса " +
                             worker->Address() + " закрыто!",
                         now);
    return;
  }
  held_.push_back(std::move(worker));
}

void TUploadSrvThread::StartWorker(std::unique_ptr<TUploadSrvAccThread> worker) {
  {
    std::lock_guard lock(live_mutex_);
    ++live_;
  }
  worker->Start();
  workers_.push_back(std::move(worker));
}

int TUploadSrvThread::Startups(const std::string& address) const {
  return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [&](const auto& w) {
    return !w->Ended() && !w->LoggedIn() && !w->IsCut() && w->Address() == address;
  }));
}

void TUploadSrvThread::ReleaseHeld() {
  const auto now = TSourcePenalties::Clock::now();
  for (auto it = held_.begin(); it != held_.end();) {
    const std::string& address = (*it)->Address();
    if (penalties_.Penalised(address, now)) {
      refusal_log_.Count(address, now);
      kept_out_.insert(address);
      it = held_.erase(it);
      continue;
    }
    if (Startups(address) >= config_.per_source_max_startups) {
      ++it;
      continue;
    }
    const bool may_wait = now - (*it)->AcceptedAt() < kSilenceProbation && (*it)->Silent();
    const TRoom room = MakeRoomFor(**it, may_wait);
    if (room == TRoom::Wait) {
      ++it;
      continue;
    }
    auto worker = std::move(*it);
    it = held_.erase(it);
    if (room == TRoom::Taken) StartWorker(std::move(worker));
  }
}

int TUploadSrvThread::CountEndedPenalties() {
  const auto now = TSourcePenalties::Clock::now();
  std::optional<std::chrono::milliseconds> next;
  for (auto it = kept_out_.begin(); it != kept_out_.end();) {
    const auto left = penalties_.Left(*it, now);
    if (left.count() <= 0) {
      refusal_log_.Flush(*it);
      it = kept_out_.erase(it);
      continue;
    }
    if (!next || left < *next) next = left;
    ++it;
  }
  return next ? static_cast<int>(next->count()) : -1;
}

void TUploadSrvThread::ReapWorkers() {
  workers_.remove_if([](const auto& w) { return w->Ended(); });
}

int TUploadSrvThread::CutLateLogIns() {
  const auto now = TLogInGate::Clock::now();
  std::optional<TLogInGate::Clock::time_point> next;
  auto later = [&](TLogInGate::Clock::time_point deadline) {
    if (!next || deadline < *next) next = deadline;
  };
  for (auto& w : workers_) {
    if (w->Ended() || w->LoggedIn() || w->IsCut()) continue;
    const auto deadline = w->AcceptedAt() + config_.login_grace;
    if (deadline <= now) {
      LogFromThread("Время входа истекло, подключение закрыто!");
      w->Cut();
      Penalise(w->Address(), TSourcePenalties::End::Grace);
    } else {
      later(deadline);
    }
  }
  // Waiting ones count their log-in time from their accept too; only an address that keeps its places
  // for all of it makes its own wait that long.
  for (auto it = held_.begin(); it != held_.end();) {
    const auto deadline = (*it)->AcceptedAt() + config_.login_grace;
    if (deadline > now) {
      later(deadline);
      if (const auto probation = (*it)->AcceptedAt() + kSilenceProbation; probation > now) later(probation);
      ++it;
      continue;
    }
    const std::string address = (*it)->Address();
    refusal_log_.Refused(address, "Время входа истекло, подключение закрыто!", now);
    Penalise(address, TSourcePenalties::End::Grace);
    it = held_.erase(it);
  }
  if (!next) return -1;
  // Rounded up, so that the wake-up is never early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

TUploadSrvThread::TRoom TUploadSrvThread::MakeRoomFor(const TUploadSrvAccThread& worker, bool may_wait) {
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
  if (!end) return TRoom::Taken;
  // A connection closed here for room costs its address nothing, unless it never sent a byte: a real
  // client sends its identification at once, a flood's connection never. So a silent newcomer that would
  // go first waits a moment, to be told from a client whose first bytes are still on their way.
  if (*end == waiting.size()) {
    if (may_wait) return TRoom::Wait;
    refusal_log_.Refused(
        worker.Address(),
        "Превышено число подключений без входа, новое подключение с адреса " + worker.Address() + " закрыто!",
        now);
    if (worker.Silent()) Penalise(worker.Address(), TSourcePenalties::End::NoAuth);
    return TRoom::Refused;
  }
  const std::string address = owners[*end]->Address();
  refusal_log_.Refused(
      address,
      "Превышено число подключений без входа, закрыто самое раннее подключение с адреса " + address + "!",
      now);
  const bool silent = owners[*end]->Silent();
  owners[*end]->Cut();
  if (silent) Penalise(address, TSourcePenalties::End::NoAuth);
  return TRoom::Taken;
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
  // Each worker is joined as it is freed; the waiting ones were never started.
  workers_.clear();
  held_.clear();
}

}  // namespace uploadsrv
