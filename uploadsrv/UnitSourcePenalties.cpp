/*
 * Keeps, per client address, a deadline that connections ending without a log-in push forward, and
 * decides from it whether the address's new connections are admitted. Ended and Admit add time
 * through Add, which extends the deadline by an amount capped at max from now and marks the record
 * enforced once more than min lies ahead. Penalised and Left only read the record. Every public
 * method takes mutex_, so Add and MakeRoom always run under their caller's lock.
 */
#include "UnitSourcePenalties.h"

#include <algorithm>

namespace uploadsrv {

void TSourcePenalties::MakeRoom(Clock::time_point now) {
  // Expired records are dropped first, and a live one is evicted only when none has expired.
  std::erase_if(addresses_, [&](const auto& entry) { return entry.second.until <= now; });
  if (addresses_.size() < limits_.max_addresses) return;
  // min_element never sees an empty map here: Add returns before calling this when max_addresses
  // is zero, so a full map holds at least one record.
  addresses_.erase(std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
    return a.second.until < b.second.until;
  }));
}

bool TSourcePenalties::Add(const std::string& address, std::chrono::seconds amount, Clock::time_point now) {
  // A non-positive amount, as from a zero no_auth or grace, adds nothing and begins nothing.
  if (amount.count() <= 0 || limits_.max_addresses == 0) return false;
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    if (addresses_.size() >= limits_.max_addresses) MakeRoom(now);
    it = addresses_.emplace(address, Record{now, false}).first;
  }
  Record& r = it->second;
  // An expired record starts over from now, so old build-up neither counts nor keeps it enforced.
  if (r.until <= now) r = Record{now, false};
  // With min 10, max 600 and grace 10, a first Grace end sets until to now+10, which is not more
  // than min, so Add returns false; a second one at once gives now+20, which begins the penalty
  // and returns true.
  r.until = std::min(r.until + amount, now + limits_.max);
  // Only the call that sets enforced returns true; later additions lengthen the penalty without
  // being reported.
  if (r.enforced || r.until - now <= limits_.min) return false;
  r.enforced = true;
  return true;
}

bool TSourcePenalties::Ended(const std::string& address, End end, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return Add(address, end == End::Grace ? limits_.grace : limits_.no_auth, now);
}

bool TSourcePenalties::Admit(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = addresses_.find(address);
  // An unknown, unenforced or expired address is admitted; an expired enforced record is reset by
  // its next Add.
  if (it == addresses_.end() || !it->second.enforced || it->second.until <= now) return true;
  // Kept out as long as it keeps coming, up to max after its last try.
  Add(address, limits_.no_auth, now);
  return false;
}

bool TSourcePenalties::Penalised(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = addresses_.find(address);
  return it != addresses_.end() && it->second.enforced && it->second.until > now;
}

std::chrono::milliseconds TSourcePenalties::Left(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = addresses_.find(address);
  if (it == addresses_.end() || !it->second.enforced || it->second.until <= now)
    return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now);
}

void PenaliseEnd(TSourcePenalties& penalties, const std::string& address, TSourcePenalties::End end,
                 const std::function<void(const std::string&)>& log) {
  const auto now = TSourcePenalties::Clock::now();
  if (!penalties.Ended(address, end, now)) return;
  // Rounded up, so that a fraction of a second still left is logged as one second.
  const auto left = std::chrono::ceil<std::chrono::seconds>(penalties.Left(address, now));
  log("Подключения без входа с адреса " + address + ": новые подключения с него закрываются не менее " +
      std::to_string(left.count()) + " с!");
}

}  // namespace uploadsrv
