// One client address that wants the whole extension, and another that only wants its answers: the demo's
// parts mounted in the web host, the greedy address's load (slow readers of a long history, reports with
// their pauses, a flood of wrong log-ins) and the probes of the modest one, for a test and a benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_site.h"

namespace qxtest {

// The demo project with live data, catalogue, history (three passports over two days at one sample every
// two seconds), rights, schemes and reports; the host lets the greedy address hold many connections, so
// that only the extension decides how many of its requests are served.
class ShareSite {
 public:
  // extension: another build's library in place of this build's.
  explicit ShareSite(const std::filesystem::path& extension = {});
  // Fills the history, writes the settings and starts the host; false with *error set on failure.
  bool Start(int pause_percent, std::string* error);

  ExtensionSite& site() { return site_; }
  uint16_t port() { return site_.host().port(); }
  // "/paramhist?..." of the whole archive.
  static std::string LongHistoryPath(const std::string& session_query);

 private:
  ExtensionSite site_;
};

// Exchanges one request over a connection of its own made from the given loopback address, reading until
// the server closes it or the deadline passes. The status is 0 when no answer came.
struct RawAnswer {
  int status = 0;
  std::string body;
};
RawAnswer RawGet(uint16_t port, const std::string& from, const std::string& path,
                 std::chrono::milliseconds deadline, const std::atomic<bool>* stop = nullptr);

// "SESSID=...&IPVAR=..." of a new session of the user logged in from the address, "" when refused.
std::string RawLogIn(uint16_t port, const std::string& from, const std::string& user, const std::string& pass,
                     const std::string& ipvar);

// The greedy address's load, running from construction to Stop (or destruction).
class GreedyLoad {
 public:
  struct Counts {
    uint64_t history_bytes = 0;  // what the slow readers took in
    int history_answers = 0, history_refused = 0;
    int reports = 0, reports_refused = 0;
    int logins = 0, logins_refused = 0;  // refused: 503 or no answer
  };

  GreedyLoad(uint16_t port, std::string from, std::string session_query, int slow_readers = 32,
             int reports = 32, int flooders = 8);
  ~GreedyLoad();
  GreedyLoad(const GreedyLoad&) = delete;
  GreedyLoad& operator=(const GreedyLoad&) = delete;

  void Stop();
  Counts counts() const;
  // The slow readers that have answer bytes in hand at the moment.
  int readers_reading() const { return reading_.load(); }

 private:
  void SlowReader();
  void Reporter();
  void Flooder(int index);

  uint16_t port_;
  std::string from_, session_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> history_bytes_{0};
  std::atomic<int> history_answers_{0}, history_refused_{0}, reports_{0}, reports_refused_{0}, logins_{0},
      logins_refused_{0}, reading_{0};
  std::vector<std::thread> threads_;
};

// Latencies of a probe in milliseconds, with what went wrong.
struct ProbeTimes {
  std::vector<double> ms;
  int failures = 0;
  std::string first_failure;

  double Percentile(double p) const;
  double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// The modest client's log-in from 127.0.0.1: its SESSID as sent back, "" when refused.
std::string ModestLogIn(ExtensionSite& site);
// From 127.0.0.1, one after the other for the duration: "/test" and the scheme "st1_overview" of the
// session, each answer checked; the times are the client's, from sending to the whole answer.
void ProbeModest(ExtensionSite& site, const std::string& sessid, std::chrono::milliseconds duration,
                 ProbeTimes* test, ProbeTimes* shema);

}  // namespace qxtest
