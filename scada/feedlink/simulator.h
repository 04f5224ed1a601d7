// The simulated process behind the live-data stand-in: each passport's value is a function of its
// address and the time, so every run and every reader sees the same process.
#pragma once

#include <cstdint>

#include "da_types.h"

namespace feedlink {

// A passport's range as the project's catalogue gives it: the scale, and the warning and alarm limits
// inside it.
struct Scale {
  float low = 0, high = 0;
  float warn_low = 0, warn_high = 0;
  float alarm_low = 0, alarm_high = 0;
};

// Key of the five address bytes.
uint64_t AddressKey(const TPasspState& record);

// Kind, value, qualities and time of the passport at the given file time: analog passports (odd types)
// follow a slow wave held in steps of a few seconds, discrete ones (even types) toggle, and now and then a
// passport reports bad quality for a minute. An analog passport with a scale stays inside it: its wave
// runs between the warning limits, and now and then, for a minute or three, it stands in a warning or an
// alarm band instead.
void Simulate(const TPasspState& address, uint64_t filetime, TPasspState& out, const Scale* scale = nullptr);

inline bool IsBad(const TPasspState& record) {
  return record.QualLow != 0;
}

}  // namespace feedlink
