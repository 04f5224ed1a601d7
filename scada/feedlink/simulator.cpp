#include "simulator.h"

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

}  // namespace

uint64_t AddressKey(const TPasspState& record) {
  uint64_t key = 0;
  std::memcpy(&key, &record, PASSP_ADDRESS_SIZE);
  return key;
}

void Simulate(const TPasspState& address, uint64_t filetime, TPasspState& out) {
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
    const double v = base + amplitude * std::sin(2 * M_PI * std::fmod(t, period) / period + phase);
    out.Value.Analog = static_cast<float>(std::round(v * 100) / 100);
  }
  const bool bad = (seconds / 60 + (h >> 48)) % 29 == 0;
  out.QualLow = bad ? kQualityNoData : 0;
  out.QualHigh = 0;
}

}  // namespace feedlink
