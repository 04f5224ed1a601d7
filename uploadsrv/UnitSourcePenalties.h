// Penalties of client addresses whose connections end without logging in: while an address's penalty
// lasts, its new connections are closed at accept, before they count for any place. Shared by the
// listener and the workers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace uploadsrv {

class TSourcePenalties {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Added for a connection closed for room or gone before it tried a password (also for one closed
    // at accept while the penalty lasts), and for one past its log-in time; zero: that end adds nothing.
    std::chrono::seconds no_auth{5};
    std::chrono::seconds grace{10};
    // A penalty begins once more than min has built up, and never reaches further than max from now.
    std::chrono::seconds min{10};
    std::chrono::seconds max{600};
    // Addresses remembered at most; the one whose penalty ends first goes.
    size_t max_addresses = 65536;
  };

  enum class End { NoAuth, Grace };

  explicit TSourcePenalties(Limits limits) : limits_(limits) {}
  TSourcePenalties(const TSourcePenalties&) = delete;
  TSourcePenalties& operator=(const TSourcePenalties&) = delete;

  // A connection of address ended without logging in; true when that began its penalty.
  bool Ended(const std::string& address, End end, Clock::time_point now);
  // Whether a new connection of address may go on; one that may not adds to the penalty.
  bool Admit(const std::string& address, Clock::time_point now);
  bool Penalised(const std::string& address, Clock::time_point now) const;
  // How long the penalty of address lasts from now; zero when it has none.
  std::chrono::milliseconds Left(const std::string& address, Clock::time_point now) const;

 private:
  struct Record {
    Clock::time_point until;  // what has built up runs out then
    bool enforced = false;
  };

  // Adds to the record of address; true when its penalty began.
  bool Add(const std::string& address, std::chrono::seconds amount, Clock::time_point now);
  void MakeRoom(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, Record> addresses_;
};

// Records the end of a connection of address that did not log in, and logs the one line of a penalty
// that began with it.
void PenaliseEnd(TSourcePenalties& penalties, const std::string& address, TSourcePenalties::End end,
                 const std::function<void(const std::string&)>& log);

}  // namespace uploadsrv
