// The simulated process behind the live-data stand-in: each passport's value is a function of its
// address and the time, so every run and every reader sees the same process.
#pragma once

#include <cstdint>

#include "da_types.h"

namespace feedlink {

// Key of the five address bytes.
uint64_t AddressKey(const TPasspState& record);

// Kind, value, qualities and time of the passport at the given file time: analog passports (odd types)
// follow a slow wave held in steps of a few seconds, discrete ones (even types) toggle, and now and then a
// passport reports bad quality for a minute.
void Simulate(const TPasspState& address, uint64_t filetime, TPasspState& out);

inline bool IsBad(const TPasspState& record) {
  return record.QualLow != 0;
}

}  // namespace feedlink
