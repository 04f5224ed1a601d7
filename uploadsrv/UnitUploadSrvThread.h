// The SSH listener: one thread that binds the configured address with the host keys and the banner
// "UploadOM", and hands every accepted connection to a worker thread of its own.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "UnitRefusalLog.h"
#include "UnitSourcePenalties.h"
#include "UnitUploadSrvAccThread.h"
#include "rtl/thread.h"

namespace uploadsrv {

struct BindDeleter {
  void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
using BindPtr = std::unique_ptr<ssh_bind_struct, BindDeleter>;

// A connection that has not logged in yet, as the bound on them sees it.
struct TStartup {
  std::string address;
  TLogInGate::Clock::time_point accepted_at;
};

// Which connection gives way when a new one from address comes while waiting have not logged in yet: an
// index into waiting, waiting.size() for the new one itself, nullopt for none. An address holds at most
// per_source of them. With max_startups taken, the address that holds the most (the new one counted,
// its own address on a tie) gives its oldest; so the only one of another address never goes, and when
// every address holds one, the new one does.
std::optional<size_t> StartupToEnd(const std::vector<TStartup>& waiting, const std::string& address,
                                   int max_startups, int per_source);

class TUploadSrvThread : public rtl::TThread {
 public:
  using LogFn = std::function<void(const std::string&)>;

  struct Config {
    std::string bind_address;  // empty: libssh's default
    int port = 22;             // 0 or less: libssh's default; above 65535: the start fails
    std::string user;
    std::string password;
    std::string root;
    std::string dsa_key;  // key paths; empty: none
    std::string rsa_key;
    std::string host_key;
    int max_auth_tries = 6;
    int max_connections = 64;  // logged in at once
    // Connections that have not logged in yet: at most this many (StartupToEnd says which gives way),
    // at most per_source_max_startups of them from one address, each for at most login_grace from its
    // accept. Connections of an address beyond its share wait their turn unserved, in the order they
    // came (at most max_connections of them per address, 256 in all), as in a listen backlog.
    int max_startups = 10;
    int per_source_max_startups = 3;
    std::chrono::milliseconds login_grace{std::chrono::seconds(120)};
    // What an address earns for connections that end without logging in.
    TSourcePenalties::Limits penalties;
    // Lines of refused connections, per address.
    TRefusalLog::Limits refusal_log;
    // Besides the log: where the operator sees whether it listens (the foreground run's terminal).
    std::function<void(const std::string&)> report;
    // How long running workers may go on after a stop before their connections are cut.
    std::chrono::milliseconds worker_grace{1500};
  };

  // on_ended runs on the listener's thread as the last thing it does, told whether it failed to listen.
  TUploadSrvThread(Config config, LogFn log, std::function<void(bool failed)> on_ended);
  ~TUploadSrvThread() override;

  // Any thread: stop accepting, let the workers finish, then end.
  void RequestStop();
  bool Ended() const { return ended_.load(); }
  // Whether it ended without ever listening.
  bool Failed() const { return failed_.load(); }

 protected:
  void Execute() override;

 private:
  void LogFromThread(const std::string& message) { log_(message); }
  void Report(const std::string& message);
  // A connection of address ended without logging in; the penalty's first line when that began it.
  void Penalise(const std::string& address, TSourcePenalties::End end);
  // The number of host keys that loaded.
  int SetBindOptions();
  void AcceptLoop();
  void Accept();
  void ReapWorkers();
  // Starts the waiting connections of addresses that hold fewer than their share of places.
  void ReleaseHeld();
  void StartWorker(std::unique_ptr<TUploadSrvAccThread> worker);
  // The places among connections not logged in that address holds.
  int Startups(const std::string& address) const;
  // Any thread: the listener looks at the waiting connections again.
  void Wake();
  // Ends the connections whose log-in time is up; the time until the next deadline (-1: none), in ms.
  int CutLateLogIns();
  // The count line of each address whose penalty has ended; the time until the next end (-1: none).
  int CountEndedPenalties();
  enum class TRoom { Taken, Wait, Refused };
  // Makes room for the new connection of worker, which has not logged in: Taken, or Refused when it is
  // the one to go; Wait instead when it would go and may_wait.
  TRoom MakeRoomFor(const TUploadSrvAccThread& worker, bool may_wait);
  void StopWorkers();
  std::string Endpoint() const;

  Config config_;
  LogFn log_;
  std::function<void(bool)> on_ended_;
  TLogInGate gate_;
  TSourcePenalties penalties_;
  TRefusalLog refusal_log_;
  // Refused uploads and commands of the workers.
  TRefusalLog upload_refusals_;
  BindPtr bind_;
  int stop_fd_ = -1;
  int wake_fd_ = -1;
  std::string endpoint_;  // where it listens, once it does
  std::list<std::unique_ptr<TUploadSrvAccThread>> workers_;
  std::list<std::unique_ptr<TUploadSrvAccThread>> held_;
  // Penalised addresses whose refused connections the log has not counted yet.
  std::set<std::string> kept_out_;
  std::mutex live_mutex_;
  std::condition_variable live_cv_;
  int live_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace uploadsrv
