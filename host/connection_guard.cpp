#include "connection_guard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>

#include "http_server.h"

namespace webhost {

ConnectionGuard::ConnectionGuard(Limits limits, std::vector<std::string> exempt)
    : limits_(limits), exempt_(std::move(exempt)), watcher_([this] { Watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  for (auto& [key, c] : open_) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

bool ConnectionGuard::Admit(const std::string& address) {
  const bool exempt = std::find(exempt_.begin(), exempt_.end(), address) != exempt_.end();
  std::lock_guard lock(mutex_);
  if (!exempt) {
    const auto it = per_client_.find(address);
    if (it != per_client_.end() && it->second >= limits_.per_client) return false;
  }
  MakeRoom();
  return live_ < limits_.total;
}

namespace {
uint32_t Reserve(uint32_t total) {
  return std::max<uint32_t>(2, total / 16);
}
}  // namespace

uint32_t ConnectionGuard::ServerLimit(uint32_t total) {
  return total + Reserve(total);
}

// The room is made ahead: a shut connection leaves only once its thread has noticed, so a few places
// are kept free for connections that come meanwhile.
void ConnectionGuard::MakeRoom() {
  if (live_ + 1 + Reserve(limits_.total) <= limits_.total) return;
  Connection* oldest = nullptr;
  for (auto& [key, c] : open_) {
    if (!c.shut && c.stage == Stage::kIdle && (oldest == nullptr || c.since < oldest->since)) oldest = &c;
  }
  if (oldest == nullptr) return;
  Log(std::string("closed an idle connection") + (oldest->address.empty() ? "" : " from " + oldest->address) +
      " to make room for a new one");
  Shut(*oldest);
}

void ConnectionGuard::Shut(Connection& c) {
  if (c.shut) return;
  c.shut = true;
  --live_;
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

// An answer cut short is of no use to the client: what the socket still queues for it is dropped with a
// reset when the connection is closed, instead of being sent on at the client's pace.
void ConnectionGuard::Disconnect(const void* key) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end() || it->second.shut) return;
  if (it->second.fd >= 0) {
    const linger drop{1, 0};
    ::setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  }
  Shut(it->second);
}

void ConnectionGuard::Opened(const void* key, int fd, const std::string& address) {
  Connection c;
  c.fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  const bool exempt = std::find(exempt_.begin(), exempt_.end(), address) != exempt_.end();
  if (!exempt) c.address = address;
  c.since = Clock::now();
  std::lock_guard lock(mutex_);
  if (!c.address.empty()) ++per_client_[c.address];
  // A key comes again only after Closed; should it not, the entry it replaces leaks nothing.
  const auto [it, added] = open_.try_emplace(key);
  if (added || it->second.shut) ++live_;
  if (!added && it->second.fd >= 0) ::close(it->second.fd);
  it->second = std::move(c);
}

void ConnectionGuard::Closed(const void* key) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end()) return;
  if (!it->second.address.empty()) {
    const auto count = per_client_.find(it->second.address);
    if (count != per_client_.end() && --count->second == 0) per_client_.erase(count);
  }
  if (!it->second.shut) --live_;
  if (it->second.fd >= 0) ::close(it->second.fd);
  open_.erase(it);
}

void ConnectionGuard::SetStage(const void* key, Stage stage, bool restart_clock) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end()) return;
  it->second.stage = stage;
  if (restart_clock) it->second.since = Clock::now();
  it->second.received = 0;
}

// The head's time counts from when the connection became ready for it, as the idle time does.
void ConnectionGuard::RequestBegun(const void* key) {
  SetStage(key, Stage::kHead, false);
}

void ConnectionGuard::HeadDone(const void* key) {
  SetStage(key, Stage::kBody, true);
}

void ConnectionGuard::Answering(const void* key) {
  SetStage(key, Stage::kAnswer, true);
}

void ConnectionGuard::RequestDone(const void* key) {
  SetStage(key, Stage::kIdle, true);
}

void ConnectionGuard::BodyBytes(const void* key, uint64_t n) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key);
  if (it != open_.end()) it->second.received += n;
}

bool ConnectionGuard::Overdue(const Limits& limits, Stage stage, Clock::time_point since, uint64_t received,
                              Clock::time_point now) {
  const auto elapsed = now - since;
  switch (stage) {
    case Stage::kIdle:
      return elapsed > limits.idle;
    case Stage::kHead:
      return elapsed > limits.head;
    case Stage::kBody: {
      // A body that keeps coming at the floor rate earns its time; a trickle does not.
      const auto earned = limits.min_body_rate == 0
                              ? Clock::duration::zero()
                              : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(received) / limits.min_body_rate));
      return elapsed > limits.body + earned;
    }
    case Stage::kAnswer:
      return false;
  }
  return false;
}

// Deadlines are checked once a second: shutting the socket down wakes the connection's thread, which
// then closes the connection as if the client had gone.
void ConnectionGuard::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    for (auto& [key, c] : open_) {
      if (c.shut || !Overdue(limits_, c.stage, c.since, c.received, now)) continue;
      // Logged first, so that the line is there by the time the client sees the connection end. A
      // keep-alive connection that ends unused is no fault of the client's.
      if (c.stage != Stage::kIdle)
        Log(std::string("closed a connection") + (c.address.empty() ? "" : " from " + c.address) + ": the " +
            (c.stage == Stage::kHead ? "request head" : "request body") + " did not arrive in time");
      Shut(c);
    }
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
  }
}

}  // namespace webhost
