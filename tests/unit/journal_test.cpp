// The journal's numbering, wrap and eviction, its lookups, and the value line the answers print.
#include "Journal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Webmodule.h"
#include "rtl/datetime.h"

namespace {

// The largest int32_t, after which numbering wraps.
constexpr int32_t kMax = 2147483647;

// A minimal record whose Number field tags the append order, so an entry can be traced back to the
// record it holds.
TPasspState Record(uint16_t number) {
  TPasspState r{};
  r.Station = 1;
  r.PasspType = 1;
  r.Number = number;
  return r;
}

// What a scan from the oldest entry finds.
const TSnapShot* Scan(const std::vector<TSnapShot>& entries, int32_t n) {
  // A linear search by journal number, the reference the indexed Find is checked against.
  for (const auto& e : entries)
    if (e.Number == n) return &e;
  return nullptr;
}

TEST(JournalNumbers, NextNumberWrapsWithoutOverflow) {
  // Numbers run from 1 to kMax. The successor of kMax, or of any negative number including
  // INT32_MIN, is 1, and 0 goes to 1 as well.
  const std::pair<int32_t, int32_t> cases[] = {{0, 1},    {5, 6},  {kMax - 1, kMax},
                                               {kMax, 1}, {-1, 1}, {-2147483647 - 1, 1}};
  for (auto [n, next] : cases) EXPECT_EQ(NextJournalNumber(n), next) << n;
}

TEST(Journal, NumberingEvictionAndWrap) {
  struct Case {
    const char* name;
    int32_t start;
    int32_t max_count;
    int appends;
    int32_t last;
    std::vector<int32_t> held;  // numbers kept, oldest first
  };
  // Take "wrap with eviction" as a trace: starting at kMax-2, four appends give kMax-1, kMax, 1
  // and 2, and a length of 2 keeps 1 and 2. Numbering advances even when nothing is kept, so "none
  // kept" ends at 10.
  const Case cases[] = {
      {"three kept of five", 0, 3, 5, 5, {3, 4, 5}},
      {"numbers go on from the saved one", 41, 100, 2, 43, {42, 43}},
      {"wrap to 1 after the largest", kMax - 1, 10, 3, 2, {kMax, 1, 2}},
      {"wrap with eviction", kMax - 2, 2, 4, 2, {1, 2}},
      {"none kept", 7, 0, 3, 10, {}},
      {"a negative length keeps none", 7, -5, 2, 9, {}},
      {"a negative saved number restarts at 1", -7, 10, 2, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    TJournal j(c.start);
    // Record i carries i as its Number, which the check below compares with each held entry's
    // position.
    for (int i = 0; i < c.appends; ++i) j.Append(Record(static_cast<uint16_t>(i)), c.max_count);
    EXPECT_EQ(j.LastNumber(), c.last) << c.name;
    ASSERT_EQ(j.Count(), c.held.size()) << c.name;
    for (size_t i = 0; i < c.held.size(); ++i) {
      const TSnapShot* e = j.Find(c.held[i]);
      ASSERT_NE(e, nullptr) << c.name << " " << c.held[i];
      EXPECT_EQ(e->Number, c.held[i]);
      // The entry holds the record appended as the (appends - held + i)-th.
      EXPECT_EQ(int{e->State.Number}, c.appends - static_cast<int>(c.held.size()) + static_cast<int>(i))
          << c.name;
    }
    // Probes 0, -1, the next number and the start, skipping any that the case holds.
    for (int32_t missing : {0, -1, c.last + 1, c.start}) {
      bool held = false;
      for (int32_t h : c.held) held = held || h == missing;
      if (!held) {
        EXPECT_EQ(j.Find(missing), nullptr) << c.name << " " << missing;
      }
    }
  }
}

// Clear drops the entries but keeps the last number, so the next append gets 12, not 1.
TEST(Journal, ClearKeepsTheNumbering) {
  TJournal j(10);
  j.Append(Record(1), 5);
  j.Clear();
  EXPECT_EQ(j.Count(), 0u);
  EXPECT_EQ(j.Find(11), nullptr);
  j.Append(Record(2), 5);
  EXPECT_EQ(j.LastNumber(), 12);
  ASSERT_NE(j.Find(12), nullptr);
}

// The index over consecutive numbers answers as the scan does, across the wrap and after the numbering
// was reset while entries were held.
TEST(Journal, LookupsAgreeWithAScanFromTheOldest) {
  // Starting 500 below kMax makes the 1200 appends cross the wrap around the 500th append.
  TJournal j(kMax - 500);
  std::vector<TSnapShot> mirror;
  // The mirror tracks the expected contents: each append's number and record, trimmed from the
  // front to max_count as the journal evicts its oldest entries.
  auto append = [&](int max_count) {
    j.Append(Record(0), max_count);
    mirror.push_back(TSnapShot{j.LastNumber(), Record(0)});
    while (static_cast<int>(mirror.size()) > max_count) mirror.erase(mirror.begin());
  };
  auto agree = [&](const char* stage) {
    // An int64_t loop variable lets the upper range include kMax without overflowing; the two
    // ranges cover the low numbers after the wrap and the top before it.
    for (int64_t n = -3; n < 1000; ++n)
      EXPECT_EQ(j.Find(static_cast<int32_t>(n)) != nullptr, Scan(mirror, static_cast<int32_t>(n)) != nullptr)
          << stage << " " << n;
    for (int64_t n = kMax - 600; n <= kMax; ++n)
      EXPECT_EQ(j.Find(static_cast<int32_t>(n)) != nullptr, Scan(mirror, static_cast<int32_t>(n)) != nullptr)
          << stage << " " << n;
  };
  for (int i = 0; i < 1200; ++i) {
    append(700);
    // At i == 600 the 700 held entries straddle the wrap.
    if (i == 600) agree("across the wrap");
  }
  agree("after the wrap");
  // Entries from the old numbering are still held, so the numbers 101 onwards follow them and the
  // held numbers no longer form one run.
  j.SetLastNumber(100);
  for (int i = 0; i < 50; ++i) append(700);
  agree("numbering reset");
}

TPasspState Analog(float v) {
  TPasspState r = Record(1);
  r.Kind = PASSP_KIND_ANALOG;
  r.Value.Analog = v;
  return r;
}

TEST(PasspValueText, DiscreteAndAnalogValues) {
  TPasspState d = Record(1);
  d.Kind = PASSP_KIND_DISCRETE;
  // All four value bytes are set to 0xFF before the discrete byte is set. The texts then show that
  // any non-zero value prints as 1 and that the other bytes are ignored.
  std::memset(d.Value.Bytes, 0xFF, 4);
  d.Value.Discrete = 2;
  EXPECT_EQ(PasspValueText(d, 6), "1");
  d.Value.Discrete = 0;
  EXPECT_EQ(PasspValueText(d, 6), "0");  // bytes 21 to 23 are not looked at

  EXPECT_EQ(PasspValueText(Analog(3.14159f), 2), "3.14");
  EXPECT_EQ(PasspValueText(Analog(3.14159f), 0), "3");
  EXPECT_EQ(PasspValueText(Analog(3.14159f), -1), "3.141590");  // no precision: six
  TPasspState other = Analog(2.5f);
  other.Kind = 0;  // a kind other than 2 prints as a float
  EXPECT_EQ(PasspValueText(other, 1), "2.5");
}

// The C library's "%.*f" of the float, with the decimal point of the C locale, is the reference.
TEST(PasspValueText, MatchesPrintfForManyValuesAndPrecisions) {
  // The values cover signed zero, halves at rounding ties, the float limits, a denormal,
  // infinities, and 16777217, which a float holds as 16777216.
  const float values[] = {0.0f,   -0.0f,  0.5f,        1.5f,        2.5f,     -0.5f,
                          0.125f, 1e-7f,  123.456f,    -98765.43f,  3.4e38f,  -3.4e38f,
                          1e30f,  7e-45f, 1.0f / 3.0f, 16777217.0f, INFINITY, -INFINITY};
  for (float v : values)
    for (int digits : {0, 1, 2, 3, 6, 9, 17, 40, 120, 159, 160, 161, 400}) {
      // 1024 bytes hold the longest case: 39 integer digits of 3.4e38, the sign, the point and 400
      // decimals.
      char want[1024];
      std::snprintf(want, sizeof want, "%.*f", digits, static_cast<double>(v));
      EXPECT_EQ(PasspValueText(Analog(v), digits), want) << v << " " << digits;
    }
}

uint64_t FileTimeOf(int y, int mo, int d, int h, int mi, int s, int ms) {
  rtl::TSystemTime st;
  st.Year = static_cast<uint16_t>(y);
  st.Month = static_cast<uint16_t>(mo);
  st.Day = static_cast<uint16_t>(d);
  st.Hour = static_cast<uint16_t>(h);
  st.Minute = static_cast<uint16_t>(mi);
  st.Second = static_cast<uint16_t>(s);
  st.Milliseconds = static_cast<uint16_t>(ms);
  // The date-time is a double: round back to the whole millisecond it stands for.
  return (rtl::DateTimeToFileTime(rtl::EncodeDateTime(st)) + 5000) / 10000 * 10000;
}

TEST(LocalTimeText, ShiftsByTheOffsetAndKeepsWholeMilliseconds) {
  // A file time counts 100 ns ticks, so an hour is 3600 × 10^7 = 36000000000.
  constexpr int64_t kHour = 36000000000LL;
  const uint64_t t = FileTimeOf(2024, 3, 5, 14, 7, 9, 250);
  struct Case {
    uint64_t ft;
    int64_t offset;
    const char* text;
  };
  const Case cases[] = {
      {t, 0, "2024-03-05 14:07:09.250"},
      {t, 3 * kHour, "2024-03-05 17:07:09.250"},
      {t, -15 * kHour, "2024-03-04 23:07:09.250"},
      {t + 9999, 0, "2024-03-05 14:07:09.250"},  // 0.9999 ms more: cut, not rounded
      {0, 0, "1601-01-01 00:00:00.000"},
      {FileTimeOf(9999, 12, 31, 23, 59, 59, 999), 0, "9999-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalTimeText(c.ft, c.offset), c.text) << c.ft;
}

// The date-time formatter of the class library is the reference for every day from 1601 to 9999.
TEST(LocalTimeText, AgreesWithTheGeneralFormatter) {
  // A fixed seed keeps the random times the same on every run, so failures reproduce.
  std::mt19937_64 random(20240305);
  const uint64_t last = FileTimeOf(9999, 12, 31, 23, 59, 59, 999) + 9999;
  std::vector<uint64_t> times = {0,
                                 9999,
                                 last,
                                 FileTimeOf(1900, 2, 28, 23, 59, 59, 999),
                                 FileTimeOf(1900, 3, 1, 0, 0, 0, 0),
                                 FileTimeOf(2000, 2, 29, 12, 0, 0, 1),
                                 FileTimeOf(2024, 12, 31, 23, 59, 59, 999),
                                 FileTimeOf(2100, 3, 1, 0, 0, 0, 0)};
  for (int i = 0; i < 20000; ++i) times.push_back(random() % last);
  for (uint64_t ft : times) {
    // Cutting to a whole millisecond (10000 ticks) matches LocalTimeText, which truncates where a
    // date-time conversion could round.
    const uint64_t whole_ms = ft - ft % 10000;
    EXPECT_EQ(LocalTimeText(ft, 0),
              rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rtl::FileTimeToDateTime(whole_ms)))
        << ft;
  }
}

// Archive instants are date-times: rounded to the millisecond exactly as the general formatter rounds.
TEST(AnswerDateTimeText, AgreesWithTheGeneralFormatter) {
  std::mt19937_64 random(20260115);
  // 0.5 / 86400000 is half a millisecond as a fraction of a day, the rounding edge between
  // midnight and the first millisecond.
  std::vector<rtl::TDateTime> times = {0,
                                       1e-12,
                                       0.49999999 / 86400000,  // rounds down to midnight
                                       0.5 / 86400000,         // rounds up to the first millisecond
                                       46037.5,
                                       46037.999999999,  // the next day after rounding
                                       2958465.9999999,  // the last millisecond of 9999
                                       2958465.99999999999,
                                       -0.5,  // before 1899-12-30: the general path
                                       -700000.25,
                                       2958466.0,
                                       std::nan("")};
  std::uniform_real_distribution<double> any(0, 2958466.0);
  for (int i = 0; i < 20000; ++i) times.push_back(any(random));
  for (rtl::TDateTime dt : times)
    EXPECT_EQ(AnswerDateTimeText(dt), rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt)) << dt;
}

// Times that cannot be shown as a date print the current local time instead. The result must then
// fall between two readings of Now taken around the call.
TEST(LocalTimeText, TimesWithoutADateTimeGiveTheCurrentLocalTime) {
  constexpr int64_t kHour = 36000000000LL;
  const uint64_t after_dates = FileTimeOf(9999, 12, 31, 23, 59, 59, 999) + 10000;
  const struct {
    uint64_t ft;
    int64_t offset;
  } cases[] = {
      {1ULL << 63, 0},  // beyond the system time
      {std::numeric_limits<uint64_t>::max(), 0},
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 5, kHour},  // the shift overflows
      {0, -kHour},                                                              // before 1601
      {after_dates, 0},                                                         // year 10000
  };
  for (const auto& c : cases) {
    const std::string before = rtl::FormatDateTime(AnswerTimeFormat, rtl::Now());
    const std::string text = LocalTimeText(c.ft, c.offset);
    const std::string after = rtl::FormatDateTime(AnswerTimeFormat, rtl::Now());
    // One format, so text order is time order.
    EXPECT_LE(before, text) << c.ft;
    EXPECT_LE(text, after) << c.ft;
  }
}

TEST(ValueLine, AttributesInOrderWithoutEscaping) {
  TPasspState r = Analog(-12.5f);
  r.Station = 3;
  r.PasspType = 1;
  r.Group = 0;
  r.Number = 1205;
  r.QualLow = 200;
  r.QualHigh = 7;
  r.Time = FileTimeOf(2024, 3, 5, 14, 7, 9, 250);
  // pid is Station:PasspType:Group:Number, and val is the text passed in, here "-12.50" from two
  // digits.
  EXPECT_EQ(ValueLine(r, PasspValueText(r, 2), 0),
            "<param pid=\"3:1:0:1205\" val=\"-12.50\" quall=\"200\" qualh=\"7\" timec=\"2024-03-05 "
            "14:07:09.250\"/>");
  // The value text is inserted raw, so the quote, '<' and '&' appear unescaped inside the
  // attribute.
  EXPECT_EQ(ValueLine(r, "a\"<&", 0),
            "<param pid=\"3:1:0:1205\" val=\"a\"<&\" quall=\"200\" qualh=\"7\" timec=\"2024-03-05 "
            "14:07:09.250\"/>");
}

}  // namespace
