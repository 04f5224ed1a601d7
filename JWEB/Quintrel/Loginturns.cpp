/*
 * Take claims a free turn at once, or else queues a ticket under its address and waits; Pass hands
 * the turn, with held_ still set, to the oldest ticket of the next address in rotation.
 */
#include "Loginturns.h"

void TLoginTurns::Take(const rtl::AnsiString& address) {
  std::unique_lock lock(mutex_);
  if (!held_) {
    held_ = true;
    return;
  }
  const uint64_t ticket = ++last_ticket_;
  std::deque<uint64_t>& mine = waiting_[address];
  if (mine.empty()) rotation_.push_back(address);
  mine.push_back(ticket);
  // Every waiter wakes on notify_all, and only the one with the granted ticket proceeds.
  granted_cv_.wait(lock, [&] { return granted_ == ticket; });
  granted_ = 0;
}

void TLoginTurns::Pass() {
  std::lock_guard lock(mutex_);
  if (rotation_.empty()) {
    held_ = false;
    return;
  }
  // The address whose turn it is goes to the back while it has log-ins waiting still.
  const rtl::AnsiString address = std::move(rotation_.front());
  rotation_.pop_front();
  auto it = waiting_.find(address);
  granted_ = it->second.front();
  it->second.pop_front();
  if (it->second.empty())
    waiting_.erase(it);
  else
    rotation_.push_back(address);
  granted_cv_.notify_all();
}
