// Keeps one client from holding every connection: a cap on the connections of each client address, and
// deadlines for a whole request head and a whole body, past which the connection is shut down.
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
    std::chrono::seconds head{30};
    std::chrono::seconds body{30};
    uint32_t min_body_rate = 1024;  // bytes per second that extend the body's time; 0 extends nothing
  };

  // exempt: addresses never counted (trusted proxies carry many clients on few connections).
  ConnectionGuard(Limits limits, std::vector<std::string> exempt);
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  // Whether a new connection from address may be accepted now.
  bool Admit(const std::string& address);
  // A connection was accepted (key identifies it until Closed); fd is its socket, duplicated so that a
  // late shutdown can never reach a descriptor the number was reused for.
  void Opened(const void* key, int fd, const std::string& address);
  void Closed(const void* key);

  // The request's head is in; its body, if any, follows.
  void HeadDone(const void* key);
  void BodyBytes(const void* key, uint64_t n);
  // The request is being answered: no deadline of this guard applies until it is done.
  void Answering(const void* key);
  // The answer is done; the connection waits for the next request head.
  void RequestDone(const void* key);

  // Whether a stage begun at since, having brought received bytes, is past its deadline at now.
  enum class Stage { kHead, kBody, kAnswer };
  static bool Overdue(const Limits& limits, Stage stage, Clock::time_point since, uint64_t received,
                      Clock::time_point now);

 private:
  struct Connection {
    int fd = -1;
    std::string address;  // "" when not counted
    Stage stage = Stage::kHead;
    Clock::time_point since;
    uint64_t received = 0;
    bool shut = false;
  };

  void SetStage(const void* key, Stage stage);
  void Watch();

  const Limits limits_;
  const std::vector<std::string> exempt_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                                 // guarded by mutex_
  std::unordered_map<const void*, Connection> open_;      // guarded by mutex_
  std::unordered_map<std::string, uint32_t> per_client_;  // guarded by mutex_
  std::thread watcher_;
};

}  // namespace webhost
