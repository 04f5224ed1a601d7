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

std::string TRefusalLog::CountLine(const std::string& address, long long left_out) const {
  return "С адреса " + address + " не записано " + what_ + ": " + std::to_string(left_out);
}

void TRefusalLog::Write(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) log_(line);
}

void TRefusalLog::Refused(const std::string& address, const std::string& line, Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    bool fresh = false;
    Record& r = Find(address, now, fresh);
    if (!fresh && now - r.logged < limits_.interval) {
      ++r.left_out;
      return;
    }
    lines.push_back(line);
    if (r.left_out > 0) lines.push_back(CountLine(address, r.left_out));
    r.logged = now;
    r.left_out = 0;
  }
  Write(lines);
}

void TRefusalLog::Count(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bool fresh = false;
  Record& r = Find(address, now, fresh);
  // An address first seen here has logged nothing yet: its next line comes at once.
  if (fresh) r.logged = now - limits_.interval;
  ++r.left_out;
}

void TRefusalLog::Flush(const std::string& address) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    const auto it = addresses_.find(address);
    if (it == addresses_.end() || it->second.left_out == 0) return;
    lines.push_back(CountLine(address, it->second.left_out));
    it->second.left_out = 0;
  }
  Write(lines);
}

}  // namespace uploadsrv
