// The log lines of refusals (connections, uploads), per client address at most one a minute, so that a
// flood does not fill the disk (the log is never rotated). The count of those left out follows in a line
// of its own after the address's next line, or when Flush is asked for it. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

  // what: the refusals' name in the count line ("отказов в подключении").
  TRefusalLog(Limits limits, LogFn log, std::string what = "отказов в подключении")
      : limits_(limits), log_(std::move(log)), what_(std::move(what)) {}

  // A refusal of address: line is written unless one of this address was written less than an interval
  // ago; then it is only counted.
  void Refused(const std::string& address, const std::string& line, Clock::time_point now);
  // A refusal of address that has no line of its own: only counted.
  void Count(const std::string& address, Clock::time_point now);
  // The count line of address now, when any of its refusals were left out.
  void Flush(const std::string& address);

 private:
  struct Record {
    Clock::time_point logged;
    long long left_out = 0;
  };

  Record& Find(const std::string& address, Clock::time_point now, bool& fresh);
  std::string CountLine(const std::string& address, long long left_out) const;
  // Outside the lock: the log may wait for its writer.
  void Write(const std::vector<std::string>& lines) const;

  const Limits limits_;
  LogFn log_;
  const std::string what_;
  std::mutex mutex_;
  std::map<std::string, Record> addresses_;
};

}  // namespace uploadsrv
