// The log lines of refused connections, per client address at most one a minute, so that a flood does
// not fill the disk (the log is never rotated). The count of those left out follows in a line of its own
// after the address's next line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace uploadsrv {

class TRefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  using LogFn = std::function<void(const std::string&)>;

  struct Limits {
    std::chrono::milliseconds interval{std::chrono::minutes(1)};
    // Addresses remembered at most; the one logged longest ago goes (with its count).
    size_t max_addresses = 4096;
  };

  TRefusalLog(Limits limits, LogFn log) : limits_(limits), log_(std::move(log)) {}

  // A refusal of address: line is written unless one of this address was written less than an interval
  // ago; then it is only counted.
  void Refused(const std::string& address, const std::string& line, Clock::time_point now);
  // A refusal of address that has no line of its own: only counted.
  void Count(const std::string& address, Clock::time_point now);

 private:
  struct Record {
    Clock::time_point logged;
    long long left_out = 0;
  };

  Record& Find(const std::string& address, Clock::time_point now, bool& fresh);

  const Limits limits_;
  LogFn log_;
  std::map<std::string, Record> addresses_;
};

}  // namespace uploadsrv
