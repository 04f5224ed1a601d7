#include "UnitRefusalLog.h"

#include <algorithm>

namespace uploadsrv {

TRefusalLog::Record& TRefusalLog::Find(const std::string& address, Clock::time_point now, bool& fresh) {
  fresh = false;
  auto it = addresses_.find(address);
  if (it != addresses_.end()) return it->second;
  fresh = true;
  // Addresses quiet for an interval and with nothing left out are the same as unknown ones.
  std::erase_if(addresses_, [&](const auto& entry) {
    return entry.second.left_out == 0 && now - entry.second.logged >= limits_.interval;
  });
  if (!addresses_.empty() && addresses_.size() >= limits_.max_addresses)
    addresses_.erase(std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
      return a.second.logged < b.second.logged;
    }));
  return addresses_.emplace(address, Record{}).first->second;
}

void TRefusalLog::Refused(const std::string& address, const std::string& line, Clock::time_point now) {
  bool fresh = false;
  Record& r = Find(address, now, fresh);
  if (!fresh && now - r.logged < limits_.interval) {
    ++r.left_out;
    return;
  }
  log_(line);
  if (r.left_out > 0)
    log_("С адреса " + address + " не записано отказов в подключении: " + std::to_string(r.left_out));
  r.logged = now;
  r.left_out = 0;
}

void TRefusalLog::Count(const std::string& address, Clock::time_point now) {
  bool fresh = false;
  Record& r = Find(address, now, fresh);
  // An address first seen here has logged nothing yet: its next line comes at once.
  if (fresh) r.logged = now - limits_.interval;
  ++r.left_out;
}

}  // namespace uploadsrv
