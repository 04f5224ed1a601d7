#include "UnitLogInGate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace uploadsrv {

TLogInGate::TLogInGate(Limits limits)
    : limits_(limits), shutdown_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TLogInGate::~TLogInGate() {
  if (shutdown_fd_ >= 0) ::close(shutdown_fd_);
}

bool TLogInGate::TakeSlot() {
  std::lock_guard lock(mutex_);
  if (logged_in_ >= limits_.max_logged_in) return false;
  ++logged_in_;
  return true;
}

void TLogInGate::ReleaseSlot() {
  std::lock_guard lock(mutex_);
  if (logged_in_ > 0) --logged_in_;
}

std::chrono::milliseconds TLogInGate::Delay(int refusals) const {
  if (refusals <= 0) return std::chrono::milliseconds(0);
  auto delay = limits_.first_delay;
  for (int i = 1; i < refusals && delay < limits_.max_delay; ++i) delay *= 2;
  return std::min(delay, limits_.max_delay);
}

void TLogInGate::Forget(Clock::time_point now) {
  std::erase_if(addresses_, [&](const auto& entry) {
    return entry.second.waiting.empty() && now - entry.second.last_refusal >= limits_.forget_after;
  });
}

TLogInGate::Booking TLogInGate::BookCheck(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Forget(now);
  const auto it = addresses_.find(address);
  if (it == addresses_.end()) return Booking{address, 0, now};
  Record& r = it->second;
  const auto delay = Delay(r.refusals);
  auto at = r.last_refusal + delay;
  for (const auto& [id, time] : r.waiting) at = std::max(at, time + delay);
  at = std::clamp(at, now, now + limits_.max_delay);
  const uint64_t id = next_id_++;
  r.waiting.emplace(id, at);
  return Booking{address, id, at};
}

void TLogInGate::Drop(const Booking& booking) {
  if (booking.id == 0) return;
  const auto it = addresses_.find(booking.address);
  if (it != addresses_.end()) it->second.waiting.erase(booking.id);
}

void TLogInGate::Refused(const Booking& booking, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Drop(booking);
  auto it = addresses_.find(booking.address);
  if (it == addresses_.end()) {
    if (addresses_.size() >= limits_.max_addresses) {
      // The address refused longest ago goes, one without waiting checks before any other.
      const auto oldest =
          std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
            if (a.second.waiting.empty() != b.second.waiting.empty()) return a.second.waiting.empty();
            return a.second.last_refusal < b.second.last_refusal;
          });
      addresses_.erase(oldest);
    }
    it = addresses_.emplace(booking.address, Record{}).first;
  }
  Record& r = it->second;
  ++r.refusals;
  r.last_refusal = now;
}

void TLogInGate::Accepted(const Booking& booking) {
  std::lock_guard lock(mutex_);
  addresses_.erase(booking.address);
}

void TLogInGate::Release(const Booking& booking) {
  std::lock_guard lock(mutex_);
  Drop(booking);
}

bool TLogInGate::WaitUntil(Clock::time_point time, int socket) const {
  for (;;) {
    const auto now = Clock::now();
    if (now >= time) return true;
    // Rounded up, so that the wake-up is never early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(time - now).count();
    // Only the hang-up: a client may send while it waits, and that is no reason to stop.
    pollfd fds[2] = {{socket, POLLRDHUP, 0}, {shutdown_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) return false;
  }
}

void TLogInGate::Shutdown() {
  const uint64_t one = 1;
  // Never read: the descriptor stays readable, so every later wait ends at once too.
  [[maybe_unused]] ssize_t n = ::write(shutdown_fd_, &one, sizeof one);
}

}  // namespace uploadsrv
