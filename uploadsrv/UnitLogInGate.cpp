#include "UnitLogInGate.h"

#include <algorithm>

namespace uploadsrv {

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
    return now - entry.second.last_refusal >= limits_.forget_after && entry.second.next_check <= now;
  });
}

TLogInGate::Clock::time_point TLogInGate::BookCheck(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Forget(now);
  const auto it = addresses_.find(address);
  if (it == addresses_.end()) return now;
  Record& r = it->second;
  const auto at = std::max(now, r.next_check);
  r.next_check = at + Delay(r.refusals);
  return at;
}

void TLogInGate::Refused(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    if (addresses_.size() >= limits_.max_addresses) {
      const auto oldest = std::min_element(
          addresses_.begin(), addresses_.end(),
          [](const auto& a, const auto& b) { return a.second.last_refusal < b.second.last_refusal; });
      addresses_.erase(oldest);
    }
    it = addresses_.emplace(address, Record{}).first;
  }
  Record& r = it->second;
  ++r.refusals;
  r.last_refusal = now;
  r.next_check = std::max(r.next_check, now + Delay(r.refusals));
}

void TLogInGate::Accepted(const std::string& address) {
  std::lock_guard lock(mutex_);
  addresses_.erase(address);
}

bool TLogInGate::WaitUntil(Clock::time_point time, const std::atomic<bool>& cancelled) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_until(lock, time, [&] { return shut_down_ || cancelled.load(); });
}

void TLogInGate::Wake() {
  // Under the lock, so that a waiter between its check and its wait cannot miss it.
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

void TLogInGate::Shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  cv_.notify_all();
}

}  // namespace uploadsrv
