#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace feedlink {

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint8_t kQualityNoData = 1;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// One excursion window of this length per passport, shifted by the passport's own offset.
constexpr uint64_t kExcursionWindow = 20 * 60;

// The value of a passport with a scale: a wave inside the normal band, or a stay in one of the four bands
// beyond a limit. A band that the limits leave empty is never visited.
double ScaledValue(const Scale& s, uint64_t h, double t, uint64_t seconds) {
  const double normal_low = s.warn_low < s.warn_high ? s.warn_low : s.low;
  const double normal_high = s.warn_low < s.warn_high ? s.warn_high : s.high;
  const double middle = (normal_low + normal_high) / 2;
  const double half = (normal_high - normal_low) / 2;
  const double period = 120 + static_cast<double>((h >> 32) % 480);
  const double phase = static_cast<double>((h >> 40) % 628) / 100;
  const double wave = std::sin(2 * M_PI * std::fmod(t, period) / period + phase);

  const uint64_t shifted = seconds + (h >> 20) % kExcursionWindow;
  const uint64_t window = shifted / kExcursionWindow;
  const uint64_t into = shifted % kExcursionWindow;
  const uint64_t draw = Mix(h ^ (window * 0x9E3779B97F4A7C15ULL));
  const uint64_t lasts = 60 * (1 + draw % 3);
  struct Band {
    double from, to;
  };
  // Two windows of five go out of the normal band: high warning, low warning, high alarm, low alarm.
  const Band bands[] = {
      {s.warn_high, s.alarm_high}, {s.alarm_low, s.warn_low}, {s.alarm_high, s.high}, {s.low, s.alarm_low}};
  const uint64_t pick = (draw >> 8) % 10;
  if (pick < 4 && into < lasts) {
    const Band band = bands[pick];
    if (band.to > band.from) {
      const double depth = 0.3 + 0.4 * static_cast<double>((draw >> 16) % 1000) / 1000;
      return band.from + (band.to - band.from) * depth;
    }
  }
  return middle + half * 0.8 * wave;
}

}  // namespace

uint64_t AddressKey(const TPasspState& record) {
  uint64_t key = 0;
  std::memcpy(&key, &record, PASSP_ADDRESS_SIZE);
  return key;
}

void Simulate(const TPasspState& address, uint64_t filetime, TPasspState& out, const Scale* scale) {
  const uint64_t h = Mix(AddressKey(address));
  const uint64_t seconds = filetime / kTicksPerSecond;
  out.Time = filetime;
  out.Value.Analog = 0;
  if (address.PasspType % 2 == 0) {
    out.Kind = PASSP_KIND_DISCRETE;
    const uint64_t period = 5 + h % 26;
    std::memset(out.Value.Bytes, 0, sizeof out.Value.Bytes);
    out.Value.Discrete = ((seconds + (h >> 8) % period) / period) % 2 ? 1 : 0;
  } else {
    out.Kind = PASSP_KIND_ANALOG;
    const uint64_t step = 2 + (h >> 8) % 9;
    const double base = static_cast<double>((h >> 16) % 100);
    const double amplitude = 1 + static_cast<double>((h >> 24) % 50);
    const double period = 20 + static_cast<double>((h >> 32) % 100);
    const double phase = static_cast<double>((h >> 40) % 628) / 100;
    const double t = static_cast<double>(seconds / step * step);
    if (scale && scale->high > scale->low) {
      const double v = ScaledValue(*scale, h, t, seconds / step * step);
      // Two decimals, never rounded past the scale's ends.
      const double rounded = std::round(v * 100) / 100;
      out.Value.Analog = std::clamp(static_cast<float>(rounded), scale->low, scale->high);
    } else {
      const double v = base + amplitude * std::sin(2 * M_PI * std::fmod(t, period) / period + phase);
      out.Value.Analog = static_cast<float>(std::round(v * 100) / 100);
    }
  }
  const bool bad = (seconds / 60 + (h >> 48)) % 29 == 0;
  out.QualLow = bad ? kQualityNoData : 0;
  out.QualHigh = 0;
}

}  // namespace feedlink
