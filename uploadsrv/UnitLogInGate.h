// What the connection workers share about logging in: the slots of logged-in connections, and the pace
// of password checks per client address, which slows down with every refused password from it, whatever
// connection it came on.
#pragma once

#include <chrono>
#include <cstdint>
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
    // No check waits longer than max_delay from the moment it asks, however many wait with it.
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{30000};
    // An address without a refusal for this long starts afresh.
    std::chrono::milliseconds forget_after{std::chrono::minutes(10)};
    // Addresses remembered at most; the one refused longest ago goes first.
    size_t max_addresses = 4096;
  };

  // A password check's place in its address's queue: when it may run. It holds the place until it is
  // given to Refused, Accepted or Release.
  struct Booking {
    std::string address;
    uint64_t id = 0;  // 0: nothing held (an address without refusals)
    Clock::time_point at;
  };

  explicit TLogInGate(Limits limits);
  ~TLogInGate();
  TLogInGate(const TLogInGate&) = delete;
  TLogInGate& operator=(const TLogInGate&) = delete;

  // A logged-in slot, or false when all are taken.
  bool TakeSlot();
  void ReleaseSlot();

  // When the next password check from address may run: now for an address without refusals, else one
  // delay after the last refusal and after every check still waiting, but never later than max_delay
  // from now.
  Booking BookCheck(const std::string& address, Clock::time_point now);
  // The check of booking ran and was refused, or it was accepted (which clears the address).
  void Refused(const Booking& booking, Clock::time_point now);
  void Accepted(const Booking& booking);
  // The check of booking will not run (its connection went): later checks no longer wait for it.
  void Release(const Booking& booking);
  // The wait after n refusals in a row.
  std::chrono::milliseconds Delay(int refusals) const;

  // Waits until time; false when the peer of socket hung up, the socket was shut down, or Shutdown came
  // first. Data from the peer does not end the wait.
  bool WaitUntil(Clock::time_point time, int socket) const;
  // Ends every wait, now and later.
  void Shutdown();

 private:
  struct Record {
    int refusals = 0;
    Clock::time_point last_refusal;
    std::map<uint64_t, Clock::time_point> waiting;  // booked checks that have not run yet
  };

  void Forget(Clock::time_point now);
  void Drop(const Booking& booking);

  const Limits limits_;
  std::mutex mutex_;
  int logged_in_ = 0;
  uint64_t next_id_ = 1;
  std::map<std::string, Record> addresses_;
  int shutdown_fd_ = -1;
};

}  // namespace uploadsrv
