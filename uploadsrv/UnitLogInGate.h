// What the connection workers share about logging in: the slots of logged-in connections, and the pace
// of password checks per client address, which slows down with every refused password from it, whatever
// connection it came on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace uploadsrv {

class TLogInGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int max_logged_in = 64;
    // The wait after the first refused password; it doubles with each further one, up to max_delay.
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{30000};
    // An address without a refusal for this long starts afresh.
    std::chrono::milliseconds forget_after{std::chrono::minutes(10)};
    // Addresses remembered at most; the one refused longest ago goes first.
    size_t max_addresses = 4096;
  };

  explicit TLogInGate(Limits limits) : limits_(limits) {}

  // A logged-in slot, or false when all are taken.
  bool TakeSlot();
  void ReleaseSlot();

  // When the next password check from address may run (now for an address without refusals). It is
  // booked: checks from one address that wait at the same time run one delay apart.
  Clock::time_point BookCheck(const std::string& address, Clock::time_point now);
  void Refused(const std::string& address, Clock::time_point now);
  void Accepted(const std::string& address);
  // The wait after n refusals in a row.
  std::chrono::milliseconds Delay(int refusals) const;

  // Waits until time, or until Shutdown or Wake with cancelled set; true when time was reached.
  bool WaitUntil(Clock::time_point time, const std::atomic<bool>& cancelled);
  // Wakes every waiter so that it looks at its cancelled flag again.
  void Wake();
  // Ends every wait, now and later.
  void Shutdown();

 private:
  struct Record {
    int refusals = 0;
    Clock::time_point next_check;
    Clock::time_point last_refusal;
  };

  void Forget(Clock::time_point now);

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int logged_in_ = 0;
  bool shut_down_ = false;
  std::map<std::string, Record> addresses_;
};

}  // namespace uploadsrv
