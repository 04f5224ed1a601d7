#include "connection_guard.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cstddef>

#include "http_server.h"
#include "rtl/socket.h"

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
  std::vector<Closing> closing;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    if (!exempt) {
      const auto it = per_client_.find(address);
      if (it != per_client_.end() && it->second >= limits_.per_client) return false;
    }
    closing = MakeRoom();
    admitted = live_ < limits_.total;
  }
  LogAndShut(closing);
  return admitted;
}

namespace {

using Clock = ConnectionGuard::Clock;

uint32_t Reserve(uint32_t total) {
  return std::max<uint32_t>(2, total / 16);
}

Clock::duration Earned(uint64_t bytes, uint32_t rate) {
  if (rate == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / rate));
}

long Seconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

uint32_t ConnectionGuard::ServerLimit(uint32_t total) {
  return total + Reserve(total);
}

// The room is made ahead: a shut connection leaves only once its thread has noticed, so a few places
// are kept free for connections that come meanwhile. The place comes from a connection without a request
// in (waiting for one, or for the rest of its head: a browser sends a head in one packet), and from the
// address holding the most connections, so that clients reopening what is closed take places from each
// other, not from a client with one connection whose head is on its way.
std::vector<ConnectionGuard::Closing> ConnectionGuard::MakeRoom() {
  if (live_ + 1 + Reserve(limits_.total) <= limits_.total) return {};
  const void* victim_key = nullptr;
  Connection* victim = nullptr;
  uint32_t victim_holds = 0;
  for (auto& [key, c] : open_) {
    if (c.shut || (c.stage != Stage::kIdle && c.stage != Stage::kHead)) continue;
    // A trusted proxy's connections each carry one client.
    uint32_t holds = 1;
    if (!c.address.empty()) {
      const auto count = per_client_.find(c.address);
      if (count != per_client_.end()) holds = count->second;
    }
    if (victim == nullptr || holds > victim_holds || (holds == victim_holds && c.since < victim->since)) {
      victim_key = key;
      victim = &c;
      victim_holds = holds;
    }
  }
  if (victim == nullptr) return {};
  const std::string from = victim->address.empty() ? "" : " from " + victim->address;
  std::string line = victim->stage == Stage::kIdle
                         ? "closed an idle connection" + from + " to make room for a new one"
                         : "closed a connection" + from + " whose request head was not in after " +
                               std::to_string(Seconds(Clock::now() - victim->since)) +
                               " s to make room for a new one";
  return {CountOut(victim_key, *victim, std::move(line))};
}

ConnectionGuard::Closing ConnectionGuard::CountOut(const void* key, Connection& c, std::string line) {
  c.shut = true;
  --live_;
  return {key, c.serial, std::move(line)};
}

// The log may keep the caller waiting; the lock is not held meanwhile. A connection that has since closed,
// and any later one under its key, is left alone.
void ConnectionGuard::LogAndShut(const std::vector<Closing>& closing) {
  if (closing.empty()) return;
  for (const auto& c : closing) {
    if (!c.line.empty()) Log(c.line);
  }
  std::lock_guard lock(mutex_);
  for (const auto& c : closing) {
    const auto it = open_.find(c.key);
    if (it != open_.end() && it->second.serial == c.serial && it->second.fd >= 0)
      ::shutdown(it->second.fd, SHUT_RDWR);
  }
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
  c.serial = ++opened_;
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
  if (restart_clock) {
    it->second.since = Clock::now();
    it->second.socket_mark = rtl::SocketBytesReceived(it->second.fd);
  }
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
      // A few slow bytes now and then are no head; the whole head time stays the bound.
      return elapsed > limits.head || (limits.min_head_rate != 0 &&
                                       elapsed > limits.head_grace + Earned(received, limits.min_head_rate));
    case Stage::kBody:
      // A body that keeps coming at the floor rate earns its time; a trickle does not.
      return elapsed > limits.body + Earned(received, limits.min_body_rate);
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
    std::vector<Closing> closing;
    for (auto& [key, c] : open_) {
      if (c.shut) continue;
      const bool head = c.stage == Stage::kHead;
      const uint64_t received = head ? rtl::SocketBytesReceived(c.fd) - c.socket_mark : c.received;
      if (!Overdue(limits_, c.stage, c.since, received, now)) continue;
      // A keep-alive connection that ends unused is no fault of the client's.
      std::string line;
      if (c.stage != Stage::kIdle) {
        line = std::string("closed a connection") + (c.address.empty() ? "" : " from " + c.address) +
               ": the " + (head ? "request head" : "request body") + " did not arrive in time";
        if (head && now - c.since <= limits_.head)
          line += " (" + std::to_string(received) + " bytes in " + std::to_string(Seconds(now - c.since)) +
                  " s, below MinHeadBytesPerSecond=" + std::to_string(limits_.min_head_rate) + ")";
      }
      closing.push_back(CountOut(key, c, std::move(line)));
    }
    if (!closing.empty()) {
      lock.unlock();
      LogAndShut(closing);
      lock.lock();
    }
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
  }
}

}  // namespace webhost
