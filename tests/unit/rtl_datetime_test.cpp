/*
 * Tests the rtl date-time helpers. A TDateTime is a double counting days from 1899-12-30, with the
 * time of day as its fraction. Values are encoded from and decoded to TSystemTime fields with
 * validity checks, and the file covers format strings and FILETIME ticks (100 ns units from
 * 1601-01-01). UTC and local conversion are tested under zones that ZoneGuard sets through TZ.
 */
#include "rtl/datetime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "rtl/exception.h"

namespace {

using namespace rtl;

// Invalid dates fail the test instead of throwing, and 0 is returned in that case.
TDateTime Date(int y, int m, int d) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDate(y, m, d, v)) << y << "-" << m << "-" << d;
  return v;
}

// Goes through EncodeDateTime, which throws EConvertError on invalid fields. The uint16_t casts
// turn negative inputs into large values.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  TSystemTime st;
  st.Year = static_cast<uint16_t>(y);
  st.Month = static_cast<uint16_t>(mo);
  st.Day = static_cast<uint16_t>(d);
  st.Hour = static_cast<uint16_t>(h);
  st.Minute = static_cast<uint16_t>(mi);
  st.Second = static_cast<uint16_t>(s);
  st.Milliseconds = static_cast<uint16_t>(ms);
  return EncodeDateTime(st);
}

void ExpectFields(const TSystemTime& st, int y, int mo, int d, int h, int mi, int s, int ms) {
  EXPECT_EQ(st.Year, y);
  EXPECT_EQ(st.Month, mo);
  EXPECT_EQ(st.Day, d);
  EXPECT_EQ(st.Hour, h);
  EXPECT_EQ(st.Minute, mi);
  EXPECT_EQ(st.Second, s);
  EXPECT_EQ(st.Milliseconds, ms);
}

// Sets TZ for the life of the object and restores it afterwards.
class ZoneGuard {
 public:
  // The old TZ is saved only when it was set, so the destructor unsets TZ when it was absent
  // before. tzset makes the C library read TZ again after each change.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RtlDateTime, LeapYears) {
  // Years divisible by 4 are leap years, except centuries not divisible by 400, so 1900 and 2100
  // are not. DaysInMonth returns 0 for an invalid month such as 13.
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_TRUE(IsLeapYear(2400));
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
}

TEST(RtlDateTime, TryEncodeDateTable) {
  struct Case {
    int y, m, d;
    bool ok;
  } cases[] = {
      {2024, 4, 31, false}, {2024, 4, 30, true},  {2023, 2, 29, false}, {2024, 2, 29, true},
      {1900, 2, 29, false}, {2000, 2, 29, true},  {2100, 2, 29, false}, {2024, 13, 1, false},
      {2024, 0, 1, false},  {2024, 1, 0, false},  {2024, 1, 32, false}, {2024, 12, 31, true},
      {0, 1, 1, false},     {1, 1, 1, true},      {9999, 12, 31, true}, {10000, 1, 1, false},
      {-5, 1, 1, false},    {2024, -1, 1, false},
  };
  for (const Case& c : cases) {
    // Only the return value is checked, and the output starts from an odd value. Valid years run
    // from 1 to 9999.
    TDateTime v = -12345;
    EXPECT_EQ(TryEncodeDate(c.y, c.m, c.d, v), c.ok) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(RtlDateTime, KnownDayNumbers) {
  EXPECT_EQ(Date(1899, 12, 30), 0.0);
  EXPECT_EQ(Date(1899, 12, 31), 1.0);
  EXPECT_EQ(Date(1899, 12, 29), -1.0);
  EXPECT_EQ(Date(1900, 1, 1), 2.0);
  // 1900 is not a leap year, so 1900-03-01 is day 2 (January 1) plus 31 plus 28, which is 61. Day
  // 25569 is the Unix epoch, used again in the FILETIME test below.
  EXPECT_EQ(Date(1900, 3, 1), 61.0);
  EXPECT_EQ(Date(1970, 1, 1), 25569.0);
  EXPECT_EQ(Date(2000, 1, 1), 36526.0);
  EXPECT_EQ(Date(2023, 3, 15), 45000.0);
  EXPECT_EQ(Date(2024, 3, 5), 45356.0);
  EXPECT_EQ(Date(1601, 1, 1), -109205.0);
  EXPECT_EQ(Date(1, 1, 1), -693593.0);
  EXPECT_EQ(Date(9999, 12, 31), 2958465.0);
}

TEST(RtlDateTime, TryEncodeTimeTable) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeTime(12, 0, 0, 0, v));
  // The time of day is milliseconds divided by 86400000, so 12:00 gives 0.5. Hours must be below
  // 24, minutes and seconds below 60, and milliseconds below 1000.
  EXPECT_EQ(v, 0.5);
  EXPECT_TRUE(TryEncodeTime(6, 0, 0, 0, v));
  EXPECT_EQ(v, 0.25);
  EXPECT_TRUE(TryEncodeTime(23, 59, 59, 999, v));
  EXPECT_DOUBLE_EQ(v, 86399999.0 / 86400000.0);
  EXPECT_TRUE(TryEncodeTime(0, 0, 0, 0, v));
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(23, 60, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, v));
  EXPECT_FALSE(TryEncodeTime(-1, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, -1, v));
}

TEST(RtlDateTime, EncodeRejectsInvalidValues) {
  EXPECT_THROW(At(2023, 2, 29, 0, 0, 0, 0), EConvertError);
  EXPECT_THROW(At(2024, 1, 1, 24, 0, 0, 0), EConvertError);
  EXPECT_THROW(At(2024, 1, 1, 0, 0, 0, 1000), EConvertError);
  // A zero-initialised TSystemTime has year, month and day 0, which fails the date check and
  // throws.
  EXPECT_THROW(EncodeDateTime(TSystemTime{}), EConvertError);
  EXPECT_NO_THROW(At(2024, 2, 29, 23, 59, 59, 999));
}

TEST(RtlDateTime, DecodeKnownValues) {
  ExpectFields(DecodeDateTime(0.0), 1899, 12, 30, 0, 0, 0, 0);
  ExpectFields(DecodeDateTime(45356.5), 2024, 3, 5, 12, 0, 0, 0);
  ExpectFields(DecodeDateTime(36526.75), 2000, 1, 1, 18, 0, 0, 0);
  // Negative values: the integer part is the day, the fraction is the time of day as an absolute value.
  ExpectFields(DecodeDateTime(-1.25), 1899, 12, 29, 6, 0, 0, 0);
  ExpectFields(DecodeDateTime(-1.75), 1899, 12, 29, 18, 0, 0, 0);
  ExpectFields(DecodeDateTime(-1.5), 1899, 12, 29, 12, 0, 0, 0);
  ExpectFields(DecodeDateTime(-2.0), 1899, 12, 28, 0, 0, 0, 0);
  ExpectFields(DecodeDateTime(-693593.0), 1, 1, 1, 0, 0, 0, 0);
  // Encoding reverses the rule for negative values: 1899-12-29 is day -1, and 18:00 is added away
  // from zero, which gives -1.75 rather than -0.25.
  EXPECT_EQ(At(1899, 12, 29, 18, 0, 0, 0), -1.75);
  EXPECT_EQ(At(1899, 12, 30, 6, 0, 0, 0), 0.25);
}

TEST(RtlDateTime, DecodeRoundsToTheMillisecond) {
  const TDateTime day = Date(2024, 1, 1);
  const double ms = 1.0 / 86400000.0;
  // Decoding rounds to the nearest millisecond, so 0.4 ms gives 0 and 0.6 ms gives 1, and 999.7 ms
  // carries into the next second.
  ExpectFields(DecodeDateTime(day + 0.4 * ms), 2024, 1, 1, 0, 0, 0, 0);
  ExpectFields(DecodeDateTime(day + 0.6 * ms), 2024, 1, 1, 0, 0, 0, 1);
  ExpectFields(DecodeDateTime(day + 999.7 * ms), 2024, 1, 1, 0, 0, 1, 0);
  // Rounding up across midnight gives the next day.
  ExpectFields(DecodeDateTime(Date(2023, 12, 31) + 86399999.6 * ms), 2024, 1, 1, 0, 0, 0, 0);
}

TEST(RtlDateTime, DecodeOfEncodeGivesTheSameFieldsForAllMilliseconds) {
  const int dates[][3] = {{1, 1, 1},     {1601, 1, 1},  {1899, 12, 29}, {1899, 12, 30}, {1970, 1, 1},
                          {2000, 2, 29}, {2024, 2, 29}, {2038, 1, 19},  {9999, 12, 31}};
  const int times[][3] = {{0, 0, 0}, {0, 0, 1}, {12, 34, 56}, {23, 59, 59}};
  for (const auto& d : dates)
    for (const auto& t : times)
      for (int ms = 0; ms < 1000; ++ms) {
        // Every millisecond of four times on nine dates must come back unchanged, including years
        // 1 and 9999 and days on both sides of 1899-12-30.
        TSystemTime st = DecodeDateTime(At(d[0], d[1], d[2], t[0], t[1], t[2], ms));
        ASSERT_EQ(st.Year, d[0]);
        ASSERT_EQ(st.Month, d[1]);
        ASSERT_EQ(st.Day, d[2]);
        ASSERT_EQ(st.Hour, t[0]);
        ASSERT_EQ(st.Minute, t[1]);
        ASSERT_EQ(st.Second, t[2]);
        ASSERT_EQ(st.Milliseconds, ms) << d[0] << "-" << d[1] << "-" << d[2];
      }
  // Every second of a day, each with a different millisecond.
  for (int s = 0; s < 86400; ++s) {
    // Multiplying by 7 and taking the result modulo 1000 gives each second of the day a different
    // millisecond.
    int ms = (s * 7) % 1000;
    TSystemTime st = DecodeDateTime(At(2024, 6, 30, s / 3600, s / 60 % 60, s % 60, ms));
    ASSERT_EQ(st.Day, 30);
    ASSERT_EQ(st.Hour * 3600 + st.Minute * 60 + st.Second, s);
    ASSERT_EQ(st.Milliseconds, ms);
  }
  // Every day from 1899 to 2100.
  for (int64_t day = 0; day < 73051; ++day) {
    TSystemTime st = DecodeDateTime(static_cast<double>(day) + 0.5);
    TDateTime back = 0;
    ASSERT_TRUE(TryEncodeDate(st.Year, st.Month, st.Day, back));
    ASSERT_EQ(back, static_cast<double>(day));
  }
}

TEST(RtlDateTime, FormatDateTimeTable) {
  const TDateTime dt = At(2024, 3, 5, 7, 8, 9, 45);
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"yyyy", "2024"},
      {"yy", "24"},
      {"y", "24"},
      {"m", "3"},
      {"mm", "03"},
      {"d", "5"},
      {"dd", "05"},
      {"h", "7"},
      {"hh", "07"},
      {"n", "8"},
      {"nn", "08"},
      {"s", "9"},
      {"ss", "09"},
      {"z", "45"},
      {"zzz", "045"},
      {"hh:mm", "07:08"},  // "mm" after an hour: minutes
      {"h:m", "7:8"},
      {"hh nn mm", "07 08 03"},  // after minutes it is the month again
      {"dd/mm/yyyy hh:mm", "05.03.2024 07:08"},
      {"mm/dd/yy", "03.05.24"},
      {"hh:nn:ss", "07:08:09"},
      {"YYYY-MM-DD HH:NN:SS", "2024-03-05 07:08:09"},
      {"\"yyyy\" yyyy", "yyyy 2024"},
      {"'at' hh", "at 07"},
      {"yyyy-mm-dd'T'hh:nn:ss", "2024-03-05T07:08:09"},
      {"'unterminated", "unterminated"},
      {"\"a'b\"", "a'b"},
      {"[yyyy] -_+#", "[2024] -_+#"},
      {"c", "05.03.2024 7:08:09"},
      {"ddddd", "05.03.2024"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.format, dt), c.text) << c.format;

  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", At(1, 1, 1, 0, 0, 0, 0)), "0001-01-01 00:00:00.000");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", At(9999, 12, 31, 23, 59, 59, 999)),
            "9999-12-31 23:59:59.999");
  EXPECT_EQ(FormatDateTime("yy", At(2005, 1, 1, 0, 0, 0, 0)), "05");
}

TEST(RtlDateTime, DateTimeToStr) {
  // The time part is left out only at exact midnight. A single millisecond still prints the time,
  // but milliseconds themselves are not shown, and the hour is not padded.
  EXPECT_EQ(DateTimeToStr(Date(2024, 3, 5)), "05.03.2024");
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 5, 14, 5, 0, 0)), "05.03.2024 14:05:00");
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 5, 0, 0, 1, 0)), "05.03.2024 0:00:01");
  EXPECT_EQ(DateTimeToStr(At(2024, 3, 5, 0, 0, 0, 1)), "05.03.2024 0:00:00");
  EXPECT_EQ(DateTimeToStr(0.0), "30.12.1899");
  EXPECT_EQ(DateTimeToStr(45000.5), "15.03.2023 12:00:00");
}

TEST(RtlDateTime, FileTimes) {
  constexpr uint64_t kUnixEpochFt = 116444736000000000ull;
  EXPECT_EQ(FileTimeToDateTime(0), -109205.0);
  EXPECT_EQ(FileTimeToDateTime(kUnixEpochFt), 25569.0);
  // 432000000000 ticks are 12 hours of 100 ns units, so half a day after the Unix epoch gives
  // 25569.5.
  EXPECT_EQ(FileTimeToDateTime(kUnixEpochFt + 432000000000ull), 25569.5);
  EXPECT_EQ(UnixToFileTime(0, 0), kUnixEpochFt);
  // UnixToFileTime takes seconds and nanoseconds and truncates to whole ticks: 500 ns gives 5
  // ticks and 99 ns gives 0. Times before 1601 clamp to 0.
  EXPECT_EQ(UnixToFileTime(1, 500), kUnixEpochFt + 10000005);
  EXPECT_EQ(UnixToFileTime(1, 99), kUnixEpochFt + 10000000);
  EXPECT_EQ(UnixToFileTime(-11644473600LL, 0), 0u);
  EXPECT_EQ(UnixToFileTime(-11644473601LL, 0), 0u);
  EXPECT_EQ(DateTimeToFileTime(25569.0), kUnixEpochFt);
  EXPECT_EQ(DateTimeToFileTime(25569.5), kUnixEpochFt + 432000000000ull);
  // Values before 1601-01-01 (day -109205), and NaN as well, clamp to 0.
  EXPECT_EQ(DateTimeToFileTime(-109205.0), 0u);
  EXPECT_EQ(DateTimeToFileTime(-200000.0), 0u);
  EXPECT_EQ(DateTimeToFileTime(std::nan("")), 0u);

  // 2024-03-05 07:08:09 UTC is Unix time 1709622489.
  const uint64_t ft = UnixToFileTime(1709622489, 45000000);
  ExpectFields(DecodeDateTime(FileTimeToDateTime(ft)), 2024, 3, 5, 7, 8, 9, 45);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", FileTimeToDateTime(ft)), "2024-03-05 07:08:09.045");

  // Both ways agree within a microsecond.
  const uint64_t samples[] = {
      kUnixEpochFt, ft, ft + 1, ft + 9999999, 133000000000000000ull, 864000000000ull * 109205};
  for (uint64_t s : samples) {
    uint64_t back = DateTimeToFileTime(FileTimeToDateTime(s));
    // A tolerance of 10 ticks equals one microsecond, which allows for double rounding.
    EXPECT_LE(back > s ? back - s : s - back, 10u) << s;
  }
  const TDateTime dts[] = {0.0, 1.5, 25569.25, 45356.123456, 2958465.999};
  for (TDateTime d : dts) EXPECT_NEAR(FileTimeToDateTime(DateTimeToFileTime(d)), d, 1e-9) << d;
  // Before 1899-12-30 the class library's rule holds as well.
  EXPECT_EQ(FileTimeToDateTime(DateTimeToFileTime(-1.25)), -1.25);
}

TEST(RtlDateTime, UtcAndLocalThroughTheZone) {
  const TDateTime winter = At(2024, 1, 15, 10, 30, 0, 250);
  const TDateTime summer = At(2024, 7, 15, 10, 30, 0, 250);
  const double hour = 1.0 / 24;
  {
    ZoneGuard tz("UTC0");
    EXPECT_NEAR(UTCToLocal(winter), winter, 1e-9);
    EXPECT_NEAR(LocalToUTC(winter), winter, 1e-9);
  }
  {
    // In a POSIX TZ string, "MSK-3" means three hours east of UTC. The expected text checks that
    // adding those hours carries the date across the new year.
    ZoneGuard tz("MSK-3");
    EXPECT_NEAR(UTCToLocal(winter), winter + 3 * hour, 1e-9);
    EXPECT_NEAR(LocalToUTC(winter), winter - 3 * hour, 1e-9);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", UTCToLocal(At(2024, 12, 31, 22, 0, 0, 5))),
              "2025-01-01 01:00:00.005");
  }
  {
    // This zone is one hour east in winter and two hours east in July under its summer rule, and
    // the round trip must come back to the starting value.
    ZoneGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_NEAR(UTCToLocal(winter), winter + 1 * hour, 1e-9);
    EXPECT_NEAR(UTCToLocal(summer), summer + 2 * hour, 1e-9);
    EXPECT_NEAR(LocalToUTC(winter), winter - 1 * hour, 1e-9);
    EXPECT_NEAR(LocalToUTC(summer), summer - 2 * hour, 1e-9);
    for (TDateTime t : {winter, summer}) EXPECT_NEAR(LocalToUTC(UTCToLocal(t)), t, 1e-9);
  }
}

TEST(RtlDateTime, NowFollowsTheClock) {
  ZoneGuard tz("MSK-3");
  const TDateTime utc = NowUTC();
  const TDateTime local = Now();
  const double second = 1.0 / 86400;
  const double unix_now = static_cast<double>(::time(nullptr)) / 86400 + 25569;
  // A two-second tolerance allows for the clock moving between the three reads.
  EXPECT_NEAR(utc, unix_now, 2 * second);
  EXPECT_NEAR(local, utc + 3.0 / 24, 2 * second);
  EXPECT_NEAR(UTCToLocal(utc), local, 2 * second);
  // Millisecond resolution: the fraction is a whole number of milliseconds.
  const double ms = (utc - std::floor(utc)) * 86400000;
  EXPECT_NEAR(ms, std::round(ms), 0.01);
}

}  // namespace
