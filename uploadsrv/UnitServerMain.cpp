#include "UnitServerMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "UnitScpSink.h"
#include "rtl/ansistring.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/inifile.h"
#include "rtl/linelog.h"
#include "service/instance.h"

namespace uploadsrv {

namespace {

// How long the main thread waits for the listener to wind up after a stop before it gives up on it.
constexpr std::chrono::seconds kStopDeadline{10};
// How long "start" waits to see the started service listen.
constexpr std::chrono::seconds kStartDeadline{15};
constexpr size_t kLogQueueBytes = 1024 * 1024;
// How long the ending service lets its log take the lines still queued.
constexpr std::chrono::milliseconds kLogDrain{1000};

std::string Stamped(std::string_view message) {
  std::string line = rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rtl::Now());
  line += ' ';
  line += message;
  line += "\r\n";
  return line;
}

std::string DroppedLogLines(uint64_t count) {
  return Stamped("Пропущено строк журнала: " + std::to_string(count));
}

// The bytes of a file from offset on.
std::string ReadFrom(const std::string& path, off_t offset) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset)) > 0; offset += n) text.append(buf, n);
  ::close(fd);
  return text;
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Whether some process holds the instance lock of pid_file.
bool InstanceRuns(const std::string& pid_file) {
  const int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string IniText(std::string_view bytes) {
  // Russian text in cp1251 is practically never valid UTF-8, so the check tells the two apart.
  return IsValidUtf8(bytes) ? std::string(bytes) : rtl::Cp1251ToUtf8(bytes);
}

TUploadOMServerService::TUploadOMServerService(std::string home)
    : home_(std::move(home)), log_(rtl::AppendToFile, DroppedLogLines, kLogQueueBytes, kLogDrain) {
  while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
}

TUploadOMServerService::~TUploadOMServerService() = default;

void TUploadOMServerService::WriteLog(std::string_view message) const {
  log_.Write(LogFileName(), Stamped(message));
}

void TUploadOMServerService::ReadConfig() {
  // TIniFile takes a cp1251 path text.
  const rtl::TIniFile ini(rtl::Utf8ToCp1251(IniFileName()));
  auto text = [&](std::string_view section, std::string_view key, std::string& field) {
    field = IniText(ini.ReadString(section, key, rtl::Utf8ToCp1251(field)));
  };
  try {
    text("sshserver", "bind", BindAddress);
    Port = ini.ReadInteger("sshserver", "port", Port);
    text("sshserver", "user", User);
    text("sshserver", "password", Password);
    text("sets", "dir", Dir);
    text("sets", "keydir", KeyDir);
    text("sets", "dsakey", DsaKey);
    text("sets", "rsakey", RsaKey);
    text("sets", "hostkey", HostKey);
    const int tries = ini.ReadInteger("sshserver", "maxauthtries", MaxAuthTries);
    if (tries > 0) MaxAuthTries = tries;
    const int connections = ini.ReadInteger("sshserver", "maxconnections", MaxConnections);
    if (connections > 0) MaxConnections = connections;
    const int startups = ini.ReadInteger("sshserver", "maxstartups", MaxStartups);
    if (startups > 0) MaxStartups = startups;
    const int per_source = ini.ReadInteger("sshserver", "persourcemaxstartups", PerSourceMaxStartups);
    if (per_source > 0) PerSourceMaxStartups = per_source;
    const int grace = ini.ReadInteger("sshserver", "logingracetime", LoginGraceTime);
    if (grace > 0) LoginGraceTime = grace;
    // Zero turns that kind of penalty off.
    for (auto [key, field] :
         {std::pair{"penaltynoauth", &PenaltyNoAuth}, std::pair{"penaltygrace", &PenaltyGrace},
          std::pair{"penaltymin", &PenaltyMin}}) {
      const int value = ini.ReadInteger("sshserver", key, *field);
      if (value >= 0) *field = value;
    }
    const int penalty_max = ini.ReadInteger("sshserver", "penaltymax", PenaltyMax);
    if (penalty_max > 0) PenaltyMax = penalty_max;
    const int penalty_addresses = ini.ReadInteger("sshserver", "penaltyaddresses", PenaltyAddresses);
    if (penalty_addresses > 0) PenaltyAddresses = penalty_addresses;
  } catch (const rtl::Exception&) {
    // The fields read so far keep their new values, the others their old ones.
  }
}

std::vector<std::string> TUploadOMServerService::UnknownSettings() const {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kKnown = {
      {"sshserver",
       {"bind", "port", "user", "password", "maxauthtries", "maxconnections", "maxstartups",
        "persourcemaxstartups", "logingracetime", "penaltynoauth", "penaltygrace", "penaltymin", "penaltymax",
        "penaltyaddresses"}},
      {"sets", {"dir", "keydir", "dsakey", "rsakey", "hostkey"}},
  };
  // A misspelt key would otherwise leave its setting at the default without a word.
  std::vector<std::string> lines;
  const rtl::TIniFile ini(rtl::Utf8ToCp1251(IniFileName()));
  try {
    for (const auto& section : ini.ReadSections()) {
      const auto known = std::find_if(kKnown.begin(), kKnown.end(),
                                      [&](const auto& k) { return rtl::AnsiSameText(k.first, section); });
      if (known == kKnown.end()) {
        lines.push_back("Внимание! Неизвестный раздел настроек: [" + LogText(IniText(section)) + "]");
        continue;
      }
      for (const auto& key : ini.ReadSection(section)) {
        const auto& keys = known->second;
        if (std::none_of(keys.begin(), keys.end(),
                         [&](std::string_view k) { return rtl::AnsiSameText(k, key); }))
          lines.push_back("Внимание! Неизвестный ключ настроек: [" + std::string(known->first) + "] " +
                          LogText(IniText(key)));
      }
    }
    // A mistyped header or a line without "=" would leave the keys after it unread without a word. Only
    // the line's number and a key's name are named: the line may hold the password.
    for (const auto& stray : ini.ReadStrayLines()) {
      const std::string number = std::to_string(stray.number);
      if (stray.key.empty())
        lines.push_back("Внимание! Строка " + number + " файла настроек не прочитана");
      else
        lines.push_back("Внимание! Ключ настроек вне раздела не прочитан: " + LogText(IniText(stray.key)) +
                        " (строка " + number + ")");
    }
  } catch (const rtl::Exception&) {
    // An unreadable file has been read as empty.
  }
  return lines;
}

std::string TUploadOMServerService::ResolvePath(std::string_view path) const {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.starts_with("/")) return p;
  return home_ + "/" + p;
}

TUploadSrvThread::Config TUploadOMServerService::ListenerConfig() const {
  TUploadSrvThread::Config config;
  config.bind_address = BindAddress;
  config.port = Port;
  config.user = User;
  config.password = Password;
  config.root = ResolvePath(Dir);
  const std::string keys = ResolvePath(KeyDir);
  auto key = [&](const std::string& name) {
    return name.empty() ? std::string() : ResolvePath(keys + "/" + name);
  };
  config.dsa_key = key(DsaKey);
  config.rsa_key = key(RsaKey);
  config.host_key = key(HostKey);
  config.max_auth_tries = MaxAuthTries;
  config.max_connections = MaxConnections;
  config.max_startups = MaxStartups;
  config.per_source_max_startups = PerSourceMaxStartups;
  config.login_grace = std::chrono::seconds(LoginGraceTime);
  config.penalties.no_auth = std::chrono::seconds(PenaltyNoAuth);
  config.penalties.grace = std::chrono::seconds(PenaltyGrace);
  config.penalties.min = std::chrono::seconds(PenaltyMin);
  config.penalties.max = std::chrono::seconds(PenaltyMax);
  config.penalties.max_addresses = static_cast<size_t>(PenaltyAddresses);
  return config;
}

void TUploadOMServerService::ServiceStart() {
  WriteLog("Запуск службы!");
  ReadConfig();
  for (const auto& line : UnknownSettings()) WriteLog(line);
  struct stat st;
  if (::stat(IniFileName().c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    WriteLog("Внимание! Файл настроек с паролем доступен для чтения группе или другим пользователям: " +
             IniFileName());
  // No upload of this instance runs yet: what is there was left by one that was killed.
  RemoveLeftoverUploads(ListenerConfig().root, [this](const std::string& path) {
    WriteLog("Удалён временный файл прерванной загрузки: " + LogText(path));
  });
  auto config = ListenerConfig();
  // Uploads fail without these folders, and the service creates neither.
  for (const std::string& folder : {config.root, config.root + "/tmp"})
    if (struct stat folder_stat; ::stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode))
      WriteLog("Внимание! Папка загрузки не найдена: " + LogText(folder));
  // The foreground run's terminal shows where it listens, or why it cannot.
  config.report = [](const std::string& line) { Print(line); };
  listener_ = std::make_unique<TUploadSrvThread>(
      // Any thread writes its own lines: a log that does not take one at once keeps nobody waiting.
      std::move(config), [this](const std::string& line) { WriteLog(line); },
      [this](bool failed) {
        // A listener that could not listen ends the service, so that its supervisor sees the failure.
        if (failed)
          loop_.RequestStop();
        else
          loop_.Wake();
      });
  listener_->Start();
}

void TUploadOMServerService::ServiceStop() {
  WriteLog("Остановка службы!");
  if (listener_) listener_->RequestStop();
}

int TUploadOMServerService::Run(bool handle_signals) {
  if (handle_signals && !loop_.HandleStopSignals()) {
    std::fprintf(stderr, "UploadOMServer: signals: %s\n", std::strerror(errno));
    return 1;
  }
  // A file-size limit (ulimit -f) makes the write fail with EFBIG, which fails that upload alone, instead
  // of ending the service.
  ::signal(SIGXFSZ, SIG_IGN);
  service::InstanceLock lock;
  int error = 0;
  switch (lock.Acquire(PidFileName(), error)) {
    case service::InstanceLock::Result::Acquired:
      break;
    case service::InstanceLock::Result::Held:
      Print("Service '" + DisplayName() + "' it is already running!");
      return 1;
    case service::InstanceLock::Result::Failed:
      std::fprintf(stderr, "UploadOMServer: %s: %s\n", PidFileName().c_str(), std::strerror(error));
      return 1;
  }
  ServiceStart();
  const bool finished = loop_.Run(
      [this] {
        if (!listener_->Failed()) ServiceStop();
      },
      [this] { return !listener_ || listener_->Ended(); }, kStopDeadline);
  if (!finished) {
    // The listener is stuck; its threads cannot be joined, so end without running destructors.
    WriteLog("Остановка службы не завершена!");
    log_.Flush(kLogDrain);
    std::_Exit(1);
  }
  const bool failed = listener_->Failed();
  listener_.reset();
  // The run's last lines are in the log when it returns.
  log_.Flush(kLogDrain);
  return failed ? 1 : 0;
}

bool TUploadOMServerService::Listens(off_t log_start, std::string& failure) const {
  // The service ends when its listener cannot listen, and releases its lock; the log says which.
  const std::string ready = "Запуск сервера, успешно!";
  const auto until = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < until) {
    const bool runs = InstanceRuns(PidFileName());
    const std::string log = ReadFrom(LogFileName(), log_start);
    if (log.find(ready) != std::string::npos) return true;
    if (!runs) {
      // The failure's line and the reason's after it, without their times.
      const size_t at = log.find("Ошибка запуска сервера!");
      if (at != std::string::npos) {
        const size_t first_end = log.find("\r\n", at);
        failure = log.substr(at, first_end - at);
        const size_t reason = first_end == std::string::npos ? first_end : log.find(" Причина: ", first_end);
        const size_t next_line = first_end == std::string::npos ? first_end : log.find("\r\n", first_end + 2);
        if (reason != std::string::npos && reason < next_line)
          failure += "\n" + log.substr(reason + 1, next_line - reason - 1);
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still starting: it runs, as far as can be told.
  return true;
}

int TUploadOMServerService::ServiceCreate(std::string_view argument, const std::string& executable) {
  const bool start = argument.find("start") != std::string_view::npos;
  if (!start && argument.find("stop") == std::string_view::npos) return -1;
  WriteLog((start ? "Запуск службы " : "Остановка службы ") + std::string(argument));
  const std::string service = "Service '" + DisplayName() + "'";
  int error = 0;
  if (start) {
    const off_t log_start = FileSize(LogFileName());
    switch (service::StartDetached(PidFileName(), {executable, "run", "--home", home_}, error)) {
      case service::StartResult::Started:
        if (std::string failure; !Listens(log_start, failure)) {
          Print(service + " error start!");
          if (!failure.empty()) Print(failure);
          return 1;
        }
        Print(service + " is started!");
        return 0;
      case service::StartResult::AlreadyRunning:
        Print(service + " it is already running!");
        return 0;
      case service::StartResult::AccessDenied:
        Print(service + " access is denied!");
        return 1;
      case service::StartResult::Failed:
        std::fprintf(stderr, "UploadOMServer: start: %s\n", std::strerror(error));
        return 1;
    }
    return 1;
  }
  switch (service::StopRunning(PidFileName(), std::chrono::seconds(10), error)) {
    case service::StopResult::Stopped:
      Print(service + " is stopped!");
      return 0;
    case service::StopResult::NotRunning:
      Print(service + " has been stopped!");
      return 0;
    case service::StopResult::AccessDenied:
      Print(service + " access is denied!");
      return 1;
    case service::StopResult::Failed:
      Print(service + " error stop!");
      return 1;
  }
  return 1;
}

}  // namespace uploadsrv
