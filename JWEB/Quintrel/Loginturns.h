// Turns at the rights library, which checks one log-in at a time: waiting log-ins are served in turn
// between client addresses, one of each address with log-ins waiting, then the next of each. A flood from
// some addresses then delays another address's log-in by one check per flooding address, not by the
// flood's length.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "rtl/ansistring.h"

class TLoginTurns {
 public:
  // Holds the turn for its lifetime.
  class TTurn {
   public:
    explicit TTurn(TLoginTurns& turns, const rtl::AnsiString& address) : turns_(turns) {
      turns_.Take(address);
    }
    ~TTurn() { turns_.Pass(); }
    TTurn(const TTurn&) = delete;
    TTurn& operator=(const TTurn&) = delete;

   private:
    TLoginTurns& turns_;
  };

 private:
  void Take(const rtl::AnsiString& address);
  void Pass();

  std::mutex mutex_;
  std::condition_variable granted_cv_;
  bool held_ = false;
  uint64_t last_ticket_ = 0;
  uint64_t granted_ = 0;  // the ticket whose waiter holds the turn and has not yet woken; 0 for none
  std::map<rtl::AnsiString, std::deque<uint64_t>> waiting_;  // tickets by address, in arrival order
  std::deque<rtl::AnsiString> rotation_;                     // addresses with tickets, in turn order
};
