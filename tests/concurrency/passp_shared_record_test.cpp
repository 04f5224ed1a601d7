// A lent passport record read while the live-data library writes it: the reader may get the fields of two
// polls mixed, but never a value that neither poll wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "Da_types.h"

namespace {

TPasspState ProcessState(float value, uint64_t time, uint8_t quality) {
  TPasspState r{};
  r.Time = time;
  r.QualLow = r.QualHigh = quality;
  r.Kind = PASSP_KIND_ANALOG;
  r.Value.Analog = value;
  return r;
}

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(PasspSharedRecord, AValueIsReadAsOneOfTheValuesWritten) {
  // Every byte of one value differs from the same byte of the other, so a read that mixes them shows.
  const TPasspState polls[2] = {ProcessState(1.0f, 1, 0), ProcessState(-2.71828f, 2, 0xC0)};
  for (int i = 0; i < 4; ++i) ASSERT_NE(polls[0].Value.Bytes[i], polls[1].Value.Bytes[i]) << i;
  // Laid out as the store keeps its records, one after another in one allocation.
  auto records = std::make_unique<TPasspState[]>(3);
  TPasspState& lent = records[1];
  lent = polls[0];

  // The library polls until the reader is done; the reader reads at least this often, and on until it
  // has seen both polls, so that the reads overlap the writes however the threads are scheduled.
  constexpr long kReads = 200000;
  std::atomic<bool> done{false};
  std::thread library([&] {
    for (int k = 0; !done.load(); ++k) {
      const auto* from = reinterpret_cast<const uint8_t*>(&polls[k % 2]);
      passp_store_shared(&lent, PASSP_OFFSET_TIME, from + PASSP_OFFSET_TIME,
                         sizeof(TPasspState) - PASSP_OFFSET_TIME);
    }
  });
  std::set<uint32_t> seen;
  long reads = 0, mixed = 0;
  uint32_t first_mixed = 0;
  for (; reads < kReads || seen.size() < 2; ++reads) {
    TPasspState copy;
    passp_load_shared(&copy, &lent);
    const uint32_t bits = Bits(copy.Value.Analog);
    if (bits != Bits(polls[0].Value.Analog) && bits != Bits(polls[1].Value.Analog)) {
      if (mixed++ == 0) first_mixed = bits;
    } else {
      seen.insert(bits);
    }
  }
  done = true;
  library.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads; the first: 0x" << std::hex << first_mixed;
}

}  // namespace
