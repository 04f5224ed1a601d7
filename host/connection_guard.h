// Keeps one client from holding every connection: a cap on the connections of each client address,
// deadlines for a connection waiting for its next request, a whole request head and a whole body, past
// which the connection is shut down, rate floors for heads and bodies, and room kept for new connections
// by closing, of the client holding the most, a connection that has no request in yet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace webhost {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    uint32_t per_client = 32;
    // Connections the host serves at once; when fewer than a sixteenth of them (at least 2) are free, an idle
    // one is closed for each new connection.
    uint32_t total = 1024;
    std::chrono::seconds idle{5};
    std::chrono::seconds head{30};
    std::chrono::seconds head_grace{10};
    uint32_t min_head_rate = 500;  // bytes per second that extend the head's grace, up to head; 0: no floor
    std::chrono::seconds body{10};
    uint32_t min_body_rate = 16384;  // bytes per second that extend the body's time; 0 extends nothing
  };

  // exempt: addresses never counted (trusted proxies carry many clients on few connections).
  ConnectionGuard(Limits limits, std::vector<std::string> exempt);
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  // Whether a new connection from address may be accepted now; near the total limit it makes room by
  // shutting down, of the address holding the most connections, the one that has waited longest for its
  // next request or for the rest of its head. At the total limit of connections not shut down, no.
  bool Admit(const std::string& address);
  // The connections the server itself may hold: the total and room for those shut down whose threads have
  // not yet noticed, so that a burst of new connections is not refused while the idle ones it pushed out
  // are still leaving.
  static uint32_t ServerLimit(uint32_t total);
  // A connection was accepted (key identifies it until Closed); fd is its socket, duplicated so that a
  // late shutdown can never reach a descriptor the number was reused for.
  void Opened(const void* key, int fd, const std::string& address);
  void Closed(const void* key);

  // A request has begun on the connection (its request line is in); its head follows.
  void RequestBegun(const void* key);
  // The request's head is in; its body, if any, follows.
  void HeadDone(const void* key);
  void BodyBytes(const void* key, uint64_t n);
  // The request is being answered: no deadline of this guard applies until it is done.
  void Answering(const void* key);
  // The answer is done; the connection waits for the next request.
  void RequestDone(const void* key);
  // Shuts the connection down now and drops what its socket still holds for the client.
  void Disconnect(const void* key);

  // Whether a stage begun at since, having brought received bytes, is past its deadline at now. A head's
  // time and bytes count from when the connection became ready for it.
  enum class Stage { kIdle, kHead, kBody, kAnswer };
  static bool Overdue(const Limits& limits, Stage stage, Clock::time_point since, uint64_t received,
                      Clock::time_point now);

 private:
  struct Connection {
    int fd = -1;
    std::string address;  // "" when not counted
    Stage stage = Stage::kIdle;
    Clock::time_point since;
    uint64_t received = 0;
    uint64_t socket_mark = 0;  // bytes the socket had received when since was set
    uint64_t serial = 0;       // tells this connection from a later one under the same key
    bool shut = false;
  };
  // A connection counted out under the lock whose socket is shut down once its line is logged without it,
  // so that the line is out before the client sees the connection end.
  struct Closing {
    const void* key;
    uint64_t serial;
    std::string line;  // "" logs nothing
  };

  void SetStage(const void* key, Stage stage, bool restart_clock);
  void Shut(Connection& c);  // with mutex_ held
  // Counts the connection out, with mutex_ held; LogAndShut shuts its socket down.
  Closing CountOut(const void* key, Connection& c, std::string line);
  void LogAndShut(const std::vector<Closing>& closing);  // without mutex_
  std::vector<Closing> MakeRoom();                       // with mutex_ held
  void Watch();

  const Limits limits_;
  const std::vector<std::string> exempt_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                                 // guarded by mutex_
  std::unordered_map<const void*, Connection> open_;      // guarded by mutex_
  std::unordered_map<std::string, uint32_t> per_client_;  // guarded by mutex_
  uint32_t live_ = 0;                                     // open and not shut down; guarded by mutex_
  uint64_t opened_ = 0;                                   // guarded by mutex_
  std::thread watcher_;
};

}  // namespace webhost
