/*
 * Tests reading the time zone from a POSIX TZ rule or a zone file's footer into globals: a flag
 * for success, the standard and daylight biases as TDateTime day fractions, and the two zone
 * names. Each test sets TZ, runs tzset and then ReadTimeZoneInformation. The fixed-window
 * functions work from the globals read last, while UTCToLocalTime and LocalTimeToUTC read the zone
 * again on every call. File-time conversions and a child process that checks the zone read at load
 * round it off.
 */
#include "Qvdatetime.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// The process environment, which the load test copies for its child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using rtl::TDateTime;

// TDateTime counts days, so a day fraction times kMsPerDay gives milliseconds; for example, -1/24
// becomes -3600000.
constexpr int64_t kMsPerDay = 86400000;
// File times count 100-nanosecond ticks, so 10000 ticks make one millisecond. kUnixEpochFileTime +
// 1239999 reads back as .123, and the rest below a millisecond is dropped.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000;  // 1970-01-01 00:00 UTC

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  rtl::TSystemTime st;
  st.Year = static_cast<uint16_t>(y);
  st.Month = static_cast<uint16_t>(mo);
  st.Day = static_cast<uint16_t>(d);
  st.Hour = static_cast<uint16_t>(h);
  st.Minute = static_cast<uint16_t>(mi);
  st.Second = static_cast<uint16_t>(s);
  st.Milliseconds = static_cast<uint16_t>(ms);
  return rtl::EncodeDateTime(st);
}

std::string Text(TDateTime dt) {
  return rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt);
}

// llround absorbs the small error of binary day fractions, so one hour comes out as exactly
// 3600000.
int64_t Ms(TDateTime fraction) {
  return std::llround(fraction * kMsPerDay);
}

// The year of the local date now, which the day-of-year test depends on.
int CurrentYear() {
  return rtl::DecodeDateTime(rtl::Now()).Year;
}

// Each test picks its zone through TZ; the process's own zone is restored afterwards.
class QvdatetimeZone : public ::testing::Test {
 protected:
  // Only variables that are set get saved. TearDown unsets both first, so a variable that was
  // unset before stays unset.
  void SetUp() override {
    for (const char* name : {"TZ", "TZDIR"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::unsetenv("TZDIR");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    ::tzset();
    // Reading again after tzset puts the globals back to the process's own zone for the tests that
    // follow.
    ReadTimeZoneInformation();
  }
  // setenv alone changes only what the per-call conversions see. The globals follow only after
  // ReadTimeZoneInformation, as the zone-change test shows.
  static void UseZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    ReadTimeZoneInformation();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// --- the zone read at load ---

struct ZoneCase {
  const char* tz;
  bool ok;
  // Biases are in milliseconds. The standard bias is positive west of UTC, so EST5 gives +5 hours.
  // The daylight bias is the daylight offset minus the standard one, so XST-2XDT-4 gives -2 hours.
  int64_t bias_ms;
  int64_t daylight_bias_ms;
  const char* standard_name;
  const char* daylight_name;
};

// A readable rule with no daylight part, or with equal offsets, still gets a daylight bias of -1
// hour. An offset of exactly 24 hours is accepted; 24:30 reads as bias 0, but 25 hours fails.
// Names are cut to 32 characters. Any failure leaves the flag false, both biases 0 and both names
// empty.
TEST_F(QvdatetimeZone, ReadsBiasesAndNamesOfThePosixRule) {
  const int64_t hour = 3600000;
  const ZoneCase cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true, 5 * hour, -hour, "EST", "EDT"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, -hour, -hour, "CET", "CEST"},
      {"MSK-3", true, -3 * hour, -hour, "MSK", ""},  // no daylight time: minus one hour all the same
      {"<+0330>-3:30", true, -(3 * hour + 30 * 60000), -hour, "+0330", ""},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", true, 2 * hour, -hour, "-02", "-01"},
      {"XST-2XDT-4,M3.5.0,M10.5.0", true, -2 * hour, -2 * hour, "XST", "XDT"},
      {"XST-2XDT-2,M3.5.0,M10.5.0", true, -2 * hour, -hour, "XST", "XDT"},  // daylight bias 0
      {"XST5XDT", true, 5 * hour, -hour, "XST", "XDT"},                     // the default rule
      {"UTC0", true, 0, -hour, "UTC", ""},
      {"", true, 0, -hour, "UTC", ""},
      {"XST24", true, 24 * hour, -hour, "XST", ""},  // exactly one day
      {"<-24>-24", true, -24 * hour, -hour, "-24", ""},
      {"XST24:30", true, 0, -hour, "XST", ""},  // more than a day counts as none
      {"<ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ>-1", true, -hour, -hour, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF",
       ""},
      // Rules that cannot be read.
      {"garbage", false, 0, 0, "", ""},
      {"XST", false, 0, 0, "", ""},
      {"ES5", false, 0, 0, "", ""},
      {"XST25", false, 0, 0, "", ""},
      {"<+03-3", false, 0, 0, "", ""},
      {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0, "", ""},
      {"EST5EDT,M3.6.0,M11.1.0", false, 0, 0, "", ""},
      {"EST5EDT,M3.0.0,M11.1.0", false, 0, 0, "", ""},
      {"EST5EDT,M3.2.7,M11.1.0", false, 0, 0, "", ""},
      {"EST5EDT,M3.2.0", false, 0, 0, "", ""},
      {"EST5EDT,M3.2.0,M11.1.0x", false, 0, 0, "", ""},
      {"EST5EDT,M3.2.0/168,M11.1.0", false, 0, 0, "", ""},
      {"EST5EDT,J0,J300", false, 0, 0, "", ""},
      {"EST5EDT,366,300", false, 0, 0, "", ""},
      {"EST5:60", false, 0, 0, "", ""},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.tz);
    UseZone(c.tz);
    EXPECT_EQ(TimeZoneInformation_OK, c.ok);
    EXPECT_EQ(Ms(BiasDateTime), c.bias_ms);
    EXPECT_EQ(Ms(DaylightBiasDateTime), c.daylight_bias_ms);
    EXPECT_EQ(TZI_StandardName, c.standard_name);
    EXPECT_EQ(TZI_DaylightName, c.daylight_name);
  }
}

// --- transition dates ---

struct PassCase {
  const char* tz;
  int year;
  std::optional<TDateTime> daylight, standard;  // none: false with January 1
};

// An Mm.w.d rule names the w-th weekday d of month m, with 0 as Sunday and week 5 as the last such
// weekday. The time after the slash defaults to 02:00 and may be negative or past 24 hours. A rule
// with no dates falls back to the second Sunday of March and the first Sunday of November.
TEST_F(QvdatetimeZone, TransitionDatesFollowTheWeekdayRules) {
  const PassCase cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 2024, At(2024, 3, 10, 2), At(2024, 11, 3, 2)},
      {"XST5XDT", 2024, At(2024, 3, 10, 2), At(2024, 11, 3, 2)},
      // Occurrence 5 is the last such weekday, whether it is the fifth (October 2021) or the fourth.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2024, At(2024, 3, 31, 2), At(2024, 10, 27, 3)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2021, At(2021, 3, 28, 2), At(2021, 10, 31, 3)},
      {"XST-1XDT,M3.1.0,M2.5.0", 2015, At(2015, 3, 1, 2), At(2015, 2, 22, 2)},
      {"XST-1XDT,M3.1.0/0:30:15,M3.4.6/23:59:59", 2026, At(2026, 3, 1, 0, 30, 15),
       At(2026, 3, 28, 23, 59, 59)},
      // Times before midnight and past 24 hours move the day.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2024, At(2024, 3, 30, 23), At(2024, 10, 27)},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 2024, At(2024, 3, 29, 2), At(2024, 10, 27, 2)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2024, At(2024, 10, 6, 2), At(2024, 4, 7, 3)},
      {"MSK-3", 2024, std::nullopt, std::nullopt},
      {"garbage", 2024, std::nullopt, std::nullopt},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.year));
    UseZone(c.tz);
    // t starts at -1 so the check sees that a failed call still writes January 1.
    TDateTime t = -1;
    EXPECT_EQ(GetDaylightPassDT(static_cast<uint16_t>(c.year), t), c.daylight.has_value());
    EXPECT_EQ(Text(t), Text(c.daylight.value_or(At(c.year, 1, 1))));
    t = -1;
    EXPECT_EQ(GetStandardPassDT(static_cast<uint16_t>(c.year), t), c.standard.has_value());
    EXPECT_EQ(Text(t), Text(c.standard.value_or(At(c.year, 1, 1))));
  }
}

// Jn counts 1 to 365 without February 29, so J60 is March 1 in every year, and J300 falls one
// calendar day later in a leap year. These are dates of the year current when the rule was read,
// so they are found for that year only; other years get false and January 1.
TEST_F(QvdatetimeZone, DayOfYearRuleIsAnAbsoluteDateOfTheYearItWasReadIn) {
  UseZone("XST-2XDT,J60,J300/3");
  const int year = CurrentYear();
  TDateTime t;
  ASSERT_TRUE(GetDaylightPassDT(static_cast<uint16_t>(year), t));
  EXPECT_EQ(Text(t), Text(At(year, 3, 1, 2)));  // J60 is March 1 in leap years too
  ASSERT_TRUE(GetStandardPassDT(static_cast<uint16_t>(year), t));
  EXPECT_EQ(Text(t), Text(At(year, 1, 1) + 299 + (rtl::IsLeapYear(year) ? 1 : 0) + 3.0 / 24));
  for (int other : {year - 1, year + 1}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(GetDaylightPassDT(static_cast<uint16_t>(other), t));
    EXPECT_EQ(Text(t), Text(At(other, 1, 1)));
    EXPECT_FALSE(GetStandardPassDT(static_cast<uint16_t>(other), t));
    EXPECT_EQ(Text(t), Text(At(other, 1, 1)));
  }
  // The daylight start of this year was found, so the zone's own daylight bias stands.
  EXPECT_EQ(Ms(DaylightBiasDateTime), -3600000);
}

TEST_F(QvdatetimeZone, TransitionDateOfAYearOutsideTheCalendarIsNotFound) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Years 0 and 10000 lie outside the calendar, and then t is set to 0 instead of January 1; year
  // 9999 still works.
  TDateTime t = -1;
  EXPECT_FALSE(GetDaylightPassDT(0, t));
  EXPECT_EQ(t, 0);
  EXPECT_FALSE(GetStandardPassDT(10000, t));
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(GetStandardPassDT(9999, t));
  EXPECT_EQ(Text(t), "9999-10-31 03:00:00.000");
}

// --- conversions with the zone read on every call ---

struct ConversionCase {
  const char* tz;
  TDateTime utc;
  TDateTime local;
};

// In EST the spring change comes at 07:00 UTC, where 1:59:59.999 local is followed by 3:00. The
// autumn change comes at 06:00 UTC, where 1:59:59.999 EDT is followed by 1:00 EST. A rule without
// J counts days from 0, February 29 included, so day 59 is February 29 in 2024 but March 1 in
// 2023. MSK-3 turns day 0 into 0.125, three hours as a fraction of a day.
TEST_F(QvdatetimeZone, UTCToLocalTimeAppliesTheZoneRuleToTheMillisecond) {
  const ConversionCase cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 1, 15, 12), At(2024, 1, 15, 7)},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 7, 1, 12, 34, 56, 789), At(2024, 7, 1, 8, 34, 56, 789)},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 3, 10, 6, 59, 59, 999), At(2024, 3, 10, 1, 59, 59, 999)},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 3, 10, 7), At(2024, 3, 10, 3)},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 11, 3, 5, 59, 59, 999), At(2024, 11, 3, 1, 59, 59, 999)},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 11, 3, 6), At(2024, 11, 3, 1)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 15, 12), At(2024, 1, 15, 13)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 7, 1, 12), At(2024, 7, 1, 14)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 3, 31, 0, 59, 59, 999), At(2024, 3, 31, 1, 59, 59, 999)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 3, 31, 1), At(2024, 3, 31, 3)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 10, 27, 0, 59, 59, 999), At(2024, 10, 27, 2, 59, 59, 999)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 10, 27, 1), At(2024, 10, 27, 2)},
      // The same rule in a year long gone.
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(1950, 7, 1, 12), At(1950, 7, 1, 14)},
      {"MSK-3", At(2024, 1, 15, 12), At(2024, 1, 15, 15)},
      {"MSK-3", At(2024, 7, 1, 12), At(2024, 7, 1, 15)},
      {"MSK-3", 0, 0.125},  // today's offset, not the historical one
      {"<+0330>-3:30", At(2024, 7, 1, 12), At(2024, 7, 1, 15, 30)},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", At(2024, 1, 15, 12), At(2024, 1, 15, 10)},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", At(2024, 7, 1, 12), At(2024, 7, 1, 11)},
      // Southern hemisphere: daylight time spans the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 1, 15, 12), At(2024, 1, 15, 23)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 7, 1, 12), At(2024, 7, 1, 22)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 4, 6, 15, 59, 59, 999), At(2024, 4, 7, 2, 59, 59, 999)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 4, 6, 16), At(2024, 4, 7, 2)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 10, 5, 15, 59, 59, 999), At(2024, 10, 6, 1, 59, 59, 999)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 10, 5, 16), At(2024, 10, 6, 3)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 12, 31, 13, 30), At(2025, 1, 1, 0, 30)},
      // Day-of-year rules recur every year in conversions.
      {"XST-2XDT,J60,J300", At(2023, 2, 28, 23, 59, 59, 999), At(2023, 3, 1, 1, 59, 59, 999)},
      {"XST-2XDT,J60,J300", At(2023, 3, 1), At(2023, 3, 1, 3)},
      {"XST-2XDT,J60,J300", At(2024, 3, 1), At(2024, 3, 1, 3)},
      {"XST-2XDT,J60,J300", At(2000, 2, 29, 12), At(2000, 2, 29, 14)},
      {"XST-2XDT,59,299", At(2024, 2, 29), At(2024, 2, 29, 3)},  // counts February 29
      {"XST-2XDT,59,299", At(2023, 2, 28, 12), At(2023, 2, 28, 14)},
      // Daylight time all year, as zone files write it.
      {"EST5EDT,0/0,J365/25", At(2024, 1, 1, 5), At(2024, 1, 1, 1)},
      {"EST5EDT,0/0,J365/25", At(2024, 12, 31, 12), At(2024, 12, 31, 8)},
      {"EST5EDT,0/0,J365/25", At(2000, 7, 1, 12), At(2000, 7, 1, 8)},
      // A zone that cannot be read, and results outside the calendar: the argument comes back.
      {"garbage", At(2024, 7, 1, 12), At(2024, 7, 1, 12)},
      {"MSK-3", At(9999, 12, 31, 22), At(9999, 12, 31, 22)},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + Text(c.utc));
    UseZone(c.tz);
    EXPECT_EQ(Text(UTCToLocalTime(c.utc)), Text(c.local));
  }
}

// Only times away from the changes are checked, where each local time has exactly one UTC time.
TEST_F(QvdatetimeZone, LocalTimeToUTCUndoesTheConversionAwayFromTransitions) {
  const ConversionCase cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 1, 15, 12), At(2024, 1, 15, 7)},
      {"EST5EDT,M3.2.0,M11.1.0", At(2024, 7, 1, 12, 34, 56, 789), At(2024, 7, 1, 8, 34, 56, 789)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 15, 12), At(2024, 1, 15, 13)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 7, 1, 12), At(2024, 7, 1, 14)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 1, 15, 12), At(2024, 1, 15, 23)},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 7, 1, 12), At(2024, 7, 1, 22)},
      {"MSK-3", At(2024, 7, 1, 12), At(2024, 7, 1, 15)},
      {"<+0330>-3:30", At(2024, 1, 15, 12), At(2024, 1, 15, 15, 30)},
      {"garbage", At(2024, 7, 1, 12), At(2024, 7, 1, 12)},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + Text(c.local));
    UseZone(c.tz);
    EXPECT_EQ(Text(LocalTimeToUTC(c.local)), Text(c.utc));
  }
}

// TZ changes here without tzset or ReadTimeZoneInformation. The per-call conversions already
// follow CET, while the globals and UTCToLocalTimeZL still use MSK, giving +3 hours in 2015.
TEST_F(QvdatetimeZone, ConversionsFollowAZoneChangeThatTheGlobalsDoNot) {
  UseZone("MSK-3");
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  EXPECT_EQ(Text(UTCToLocalTime(At(2024, 7, 1, 12))), "2024-07-01 14:00:00.000");
  EXPECT_EQ(Text(LocalTimeToUTC(At(2024, 7, 1, 14))), "2024-07-01 12:00:00.000");
  EXPECT_EQ(Ms(BiasDateTime), -3 * 3600000);
  EXPECT_EQ(TZI_StandardName, "MSK");
  bool standard = false;
  EXPECT_EQ(Text(UTCToLocalTimeZL(At(2015, 7, 1, 12), standard)), "2015-07-01 15:00:00.000");
}

// --- zone files ---

// A TZif file of the given version with one local time type and the footer line.
std::string ZoneFile(char version, const std::string& footer) {
  // Each header holds the magic TZif, the version byte, 15 reserved bytes and six counts as 32-bit
  // big-endian numbers, 44 bytes in all.
  auto header = [&](std::string& out) {
    out += "TZif";
    out += version;
    out.append(15, '\0');
    const uint32_t counts[6] = {0, 0, 0, 1, 1, 4};  // isut, isstd, leap, time, type, char
    for (uint32_t n : counts)
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  };
  std::string out;
  header(out);
  out += std::string("\x80\0\0\0", 4) + '\0' + std::string(6, '\0') + std::string("UTC\n", 4);
  // Version 2 and later repeat header and data with 64-bit times and end with the rule line
  // between newlines. Version 1 ends after the first block, so it has no rule.
  if (version >= '2') {
    header(out);
    out += std::string("\xf8\0\0\0\0\0\0\0", 8) + '\0' + std::string(6, '\0') + std::string("UTC\n", 4);
    out += "\n" + footer + "\n";
  }
  return out;
}

TEST_F(QvdatetimeZone, ZoneFileFooterGivesTheRule) {
  const fs::path dir = fs::temp_directory_path() / ("qx_qvdatetime_" + std::to_string(::getpid()));
  fs::create_directories(dir / "Test");
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string cet = write("Test/Zone", ZoneFile('2', "CET-1CEST,M3.5.0,M10.5.0/3"));
  const std::string v3 = write("v3", ZoneFile('3', "<+0330>-3:30"));
  const std::string v1 = write("v1", ZoneFile('\0', ""));
  const std::string empty_rule = write("empty", ZoneFile('2', ""));
  const std::string bad_rule = write("bad", ZoneFile('2', "garbage"));
  // Cut at 60 bytes, past the 44-byte header and inside the first data block.
  const std::string cut = write("cut", ZoneFile('2', "CET-1").substr(0, 60));
  // A rule written as plain text in a file, not a zone file.
  const std::string text = write("text", "CET-1CEST,M3.5.0,M10.5.0/3");

  // A leading colon marks a path, as in the C library's TZ handling.
  UseZone((":" + cet).c_str());
  EXPECT_TRUE(TimeZoneInformation_OK);
  EXPECT_EQ(TZI_DaylightName, "CEST");
  EXPECT_EQ(Text(UTCToLocalTime(At(2024, 7, 1, 12))), "2024-07-01 14:00:00.000");
  UseZone(v3.c_str());  // without the colon, as the C library takes it
  EXPECT_TRUE(TimeZoneInformation_OK);
  EXPECT_EQ(Text(UTCToLocalTime(At(2024, 7, 1, 12))), "2024-07-01 15:30:00.000");
  // A name under TZDIR.
  ::setenv("TZDIR", dir.c_str(), 1);
  UseZone("Test/Zone");
  EXPECT_TRUE(TimeZoneInformation_OK);
  EXPECT_EQ(TZI_StandardName, "CET");
  // A rewritten file is read again.
  write("Test/Zone", ZoneFile('2', "MSK-3"));
  // No ReadTimeZoneInformation runs between the write and this conversion, yet the per-call read
  // picks up the new MSK rule at once.
  EXPECT_EQ(Text(UTCToLocalTime(At(2024, 7, 1, 12))), "2024-07-01 15:00:00.000");
  ::unsetenv("TZDIR");

  // A version 1 file, an empty or unreadable rule, a cut file and a text file all fail. The flag
  // is false and conversions return the time unchanged.
  for (const std::string& failed : {v1, empty_rule, bad_rule, cut, text}) {
    SCOPED_TRACE(failed);
    UseZone(failed.c_str());
    EXPECT_FALSE(TimeZoneInformation_OK);
    EXPECT_EQ(Text(UTCToLocalTime(At(2024, 7, 1, 12))), "2024-07-01 12:00:00.000");
  }
  fs::remove_all(dir);
}

// Reading the machine's zone file by path gives the same globals and conversion as running with TZ
// unset.
TEST_F(QvdatetimeZone, WithoutTZTheZoneOfTheMachineIsRead) {
  UseZone(":/etc/localtime");
  const bool ok = TimeZoneInformation_OK;
  const TDateTime bias = BiasDateTime, daylight = DaylightBiasDateTime;
  const rtl::AnsiString standard_name = TZI_StandardName, daylight_name = TZI_DaylightName;
  const TDateTime summer = UTCToLocalTime(At(2024, 7, 1, 12));
  ::unsetenv("TZ");
  ::tzset();
  ReadTimeZoneInformation();
  EXPECT_EQ(TimeZoneInformation_OK, ok);
  EXPECT_EQ(BiasDateTime, bias);
  EXPECT_EQ(DaylightBiasDateTime, daylight);
  EXPECT_EQ(TZI_StandardName, standard_name);
  EXPECT_EQ(TZI_DaylightName, daylight_name);
  EXPECT_EQ(UTCToLocalTime(At(2024, 7, 1, 12)), summer);
}

// --- the fixed window ---

struct WindowCase {
  const char* tz;
  TDateTime utc;
  bool standard;
  TDateTime local;
};

// The window opens at 2011-03-26 23:00 UTC and closes at 2014-10-25 22:00 UTC. Inside it, the
// daylight bias is added and standard is reported false whatever the season. After it, standard
// time applies even in summer, and before it the zone's own rule applies. A zone without daylight
// rules gets one extra hour inside the window only.
TEST_F(QvdatetimeZone, UTCToLocalTimeZLWindowBoundariesToTheMillisecond) {
  const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const WindowCase cases[] = {
      {cet, At(2011, 3, 26, 22, 59, 59, 999), true, At(2011, 3, 26, 23, 59, 59, 999)},  // zone rule: winter
      {cet, At(2011, 3, 26, 23), false, At(2011, 3, 27, 1)},                            // window: daylight
      {cet, At(2014, 10, 25, 21, 59, 59, 999), false, At(2014, 10, 25, 23, 59, 59, 999)},
      {cet, At(2014, 10, 25, 22), true, At(2014, 10, 25, 23)},
      {cet, At(2015, 7, 1, 12), true, At(2015, 7, 1, 13)},     // after the window: standard even in summer
      {cet, At(2012, 1, 15, 12), false, At(2012, 1, 15, 14)},  // in the window: daylight even in winter
      {cet, At(2010, 7, 1, 12), false, At(2010, 7, 1, 14)},    // before it: the zone's rule
      {cet, At(2010, 1, 15, 12), true, At(2010, 1, 15, 13)},
      {cet, At(2010, 3, 28, 0, 59, 59, 999), true, At(2010, 3, 28, 1, 59, 59, 999)},
      {cet, At(2010, 3, 28, 1), false, At(2010, 3, 28, 3)},
      {cet, At(2010, 10, 31, 0, 59, 59, 999), false, At(2010, 10, 31, 2, 59, 59, 999)},
      {cet, At(2010, 10, 31, 1), true, At(2010, 10, 31, 2)},
      // Without daylight rules: one hour added inside the window only.
      {"MSK-3", At(2012, 7, 1, 12), false, At(2012, 7, 1, 16)},
      {"MSK-3", At(2010, 7, 1, 12), true, At(2010, 7, 1, 15)},
      {"MSK-3", At(2015, 7, 1, 12), true, At(2015, 7, 1, 15)},
      // Southern hemisphere: daylight start later in the year than the standard start.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2010, 1, 15, 12), true, At(2010, 1, 15, 22)},
      // A zone that could not be read: unchanged, standard outside the window.
      {"garbage", At(2012, 7, 1, 12), false, At(2012, 7, 1, 12)},
      {"garbage", At(2010, 7, 1, 12), true, At(2010, 7, 1, 12)},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + Text(c.utc));
    UseZone(c.tz);
    // standard starts as the opposite of the expected value, so the check proves the call wrote
    // it.
    bool standard = !c.standard;
    EXPECT_EQ(Text(UTCToLocalTimeZL(c.utc, standard)), Text(c.local));
    EXPECT_EQ(standard, c.standard);
  }
}

// The same window in local time: daylight runs from 2011-03-27 02:00 up to 2014-10-26 01:00, and
// true means standard time.
TEST_F(QvdatetimeZone, GetLocalTimeZLWindowBoundariesToTheMillisecond) {
  struct Case {
    const char* tz;
    TDateTime local;
    bool standard;
  };
  const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const Case cases[] = {
      {cet, At(2011, 3, 27, 1, 59, 59, 999), true},
      {cet, At(2011, 3, 27, 2), false},
      {cet, At(2014, 10, 26, 0, 59, 59, 999), false},
      {cet, At(2014, 10, 26, 1), true},
      {cet, At(2020, 7, 1, 12), true},
      {cet, At(2010, 7, 1, 12), false},
      {cet, At(2010, 1, 15, 12), true},
      {"MSK-3", At(2012, 1, 15, 12), false},
      {"MSK-3", At(2010, 7, 1, 12), true},
      {"garbage", At(2012, 7, 1, 12), false},
      {"garbage", At(2010, 7, 1, 12), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + Text(c.local));
    UseZone(c.tz);
    EXPECT_EQ(GetLocalTimeZL(c.local), c.standard);
  }
}

// In CET, local 14:00:00.001 less the standard hour gives 13:00:00.001. With the second argument
// false, the daylight hour comes off too, giving 12:00:00.001. An unreadable zone leaves the time
// as it is.
TEST_F(QvdatetimeZone, LocalTimeToUTCzlAddsTheBiases) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Text(LocalTimeToUTCzl(At(2012, 7, 1, 14, 0, 0, 1), false)), "2012-07-01 12:00:00.001");
  EXPECT_EQ(Text(LocalTimeToUTCzl(At(2012, 7, 1, 14, 0, 0, 1), true)), "2012-07-01 13:00:00.001");
  UseZone("MSK-3");
  EXPECT_EQ(Text(LocalTimeToUTCzl(At(2012, 7, 1, 16), false)), "2012-07-01 12:00:00.000");
  EXPECT_EQ(Text(LocalTimeToUTCzl(At(2012, 7, 1, 16), true)), "2012-07-01 13:00:00.000");
  UseZone("garbage");
  EXPECT_EQ(Text(LocalTimeToUTCzl(At(2012, 7, 1, 16), false)), "2012-07-01 16:00:00.000");
}

// --- file times ---

TEST_F(QvdatetimeZone, UTCFileTimesToTheMillisecondUpToTheYear2500) {
  UseZone("MSK-3");  // no effect on the UTC pair
  EXPECT_EQ(Text(FileTimeToUTCDateTime(kUnixEpochFileTime + 1239999)), "1970-01-01 00:00:00.123");
  EXPECT_EQ(FileTimeToUTCDateTime(0), At(1601, 1, 1));
  EXPECT_EQ(UTCDateTimeToFileTime(At(1970, 1, 1)), kUnixEpochFileTime);
  EXPECT_EQ(UTCDateTimeToFileTime(At(1970, 1, 1, 0, 0, 0, 123)), kUnixEpochFileTime + 1230000);
  EXPECT_EQ(UTCDateTimeToFileTime(At(1601, 1, 1)), 0u);

  // The last millisecond of 2500 plus 9999 ticks is still that millisecond. 10000 ticks more reach
  // 2501, outside the range, and give 0.
  const uint64_t last = UTCDateTimeToFileTime(At(2500, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(Text(FileTimeToUTCDateTime(last + 9999)), "2500-12-31 23:59:59.999");
  EXPECT_EQ(FileTimeToUTCDateTime(last + 10000), 0);  // 2501-01-01
  // File times beyond 2500, including ones with the top bit set, give 0 from both the UTC and the
  // local conversion.
  for (uint64_t failed : {UTCDateTimeToFileTime(At(9999, 12, 31)), uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(failed);
    EXPECT_EQ(FileTimeToUTCDateTime(failed), 0);
    EXPECT_EQ(FileTimeToDateTime(failed), 0);
  }
  // Date-times before 1601, NaN and values far beyond the calendar give file time 0.
  for (TDateTime failed : {At(1600, 12, 31, 23, 59, 59, 999), At(1, 1, 1), std::nan(""), 1e300}) {
    SCOPED_TRACE(failed);
    EXPECT_EQ(UTCDateTimeToFileTime(failed), 0u);
    EXPECT_EQ(DateTimeToFileTime(failed), 0u);
  }
  // Date-times before 1899-12-30 keep the time of day as a positive fraction below the day.
  EXPECT_EQ(UTCDateTimeToFileTime(At(1899, 12, 29, 6)), 109204 * 864000000000ULL + 6 * 36000000000ULL);
  // Round trips keep the millisecond, both before 1899-12-30 and just after 1601-01-01.
  for (TDateTime t :
       {At(2024, 7, 1, 12, 34, 56, 789), At(1899, 12, 29, 6, 0, 0, 1), At(1601, 1, 1, 0, 0, 0, 1)}) {
    SCOPED_TRACE(Text(t));
    EXPECT_EQ(Text(FileTimeToUTCDateTime(UTCDateTimeToFileTime(t))), Text(t));
  }
}

TEST_F(QvdatetimeZone, LocalFileTimesShiftByTheZoneOffset) {
  UseZone("MSK-3");
  // MSK shifts by +3 hours, so the Unix epoch reads 03:00 locally. Local 1601-01-01 03:00:00.001
  // lies 1 millisecond, 10000 ticks, after the file-time origin.
  EXPECT_EQ(Text(FileTimeToDateTime(kUnixEpochFileTime)), "1970-01-01 03:00:00.000");
  EXPECT_EQ(DateTimeToFileTime(At(1970, 1, 1, 3)), kUnixEpochFileTime);
  EXPECT_EQ(DateTimeToFileTime(At(1601, 1, 1, 3, 0, 0, 1)), 10000u);
  EXPECT_EQ(DateTimeToFileTime(At(1601, 1, 1, 2, 59, 59, 999)), 0u);  // before 1601 in UTC
  // The year counts after the shift: 21:00 UTC on the last day of 2500 is already 2501 here.
  EXPECT_EQ(Text(FileTimeToDateTime(UTCDateTimeToFileTime(At(2500, 12, 31, 20, 59, 59, 999)))),
            "2500-12-31 23:59:59.999");
  EXPECT_EQ(FileTimeToDateTime(UTCDateTimeToFileTime(At(2500, 12, 31, 21))), 0);

  UseZone("EST5EDT,M3.2.0,M11.1.0");
  // EST lies behind UTC, so file time 0 is a local time in 1600 and gives 0.
  EXPECT_EQ(FileTimeToDateTime(0), 0);  // local time before 1601
  EXPECT_EQ(Text(FileTimeToDateTime(UTCDateTimeToFileTime(At(2500, 12, 31, 21)))).substr(0, 10),
            "2500-12-31");

  // One offset for every file time, the one in force now, as the shift it stands in for does.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Winter and summer get the same shift, and it matches the offset UTCToLocalTime gives for now
  // to within a second.
  const TDateTime winter = At(2024, 1, 15, 12), summer = At(2024, 7, 1, 12);
  const int64_t winter_shift = Ms(FileTimeToDateTime(UTCDateTimeToFileTime(winter)) - winter);
  const int64_t summer_shift = Ms(FileTimeToDateTime(UTCDateTimeToFileTime(summer)) - summer);
  EXPECT_EQ(winter_shift, summer_shift);
  const int64_t now_shift = Ms(UTCToLocalTime(rtl::NowUTC()) - rtl::NowUTC());
  EXPECT_NEAR(static_cast<double>(winter_shift), static_cast<double>(now_shift), 1000);
  EXPECT_EQ(DateTimeToFileTime(summer + static_cast<double>(summer_shift) / kMsPerDay),
            UTCDateTimeToFileTime(summer));

  UseZone("garbage");  // no zone: no shift
  EXPECT_EQ(DateTimeToFileTime(At(1970, 1, 1)), kUnixEpochFileTime);
  EXPECT_EQ(Text(FileTimeToDateTime(kUnixEpochFileTime)), "1970-01-01 00:00:00.000");
}

// --- read when the library is loaded ---

// Runs this same test in a child process whose TZ is set before anything of the unit runs.
TEST(QvdatetimeLoad, ZoneIsReadWhenTheProgramLoads) {
  // In the child, the zone must already be in the globals from program load, because nothing here
  // calls ReadTimeZoneInformation. An unreadable rule leaves even the daylight bias at 0, unlike
  // the -1 hour of a readable zone.
  if (const char* mode = std::getenv("QX_QVDATETIME_LOAD_CHILD")) {
    if (std::string(mode) == "valid") {
      EXPECT_TRUE(TimeZoneInformation_OK);
      EXPECT_EQ(Ms(BiasDateTime), -3 * 3600000);
      EXPECT_EQ(DaylightBiasDateTime, -1.0 / 24);
      EXPECT_EQ(TZI_StandardName, "MSK");
    } else {
      EXPECT_FALSE(TimeZoneInformation_OK);
      EXPECT_EQ(BiasDateTime, 0);
      EXPECT_EQ(DaylightBiasDateTime, 0);
      EXPECT_EQ(TZI_StandardName, "");
    }
    return;
  }
  char self[4096];
  // readlink does not terminate its result, so one byte stays free for the terminator set below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const auto& [tz, mode] : {std::pair{"MSK-3", "valid"}, std::pair{"garbage", "invalid"}}) {
    SCOPED_TRACE(tz);
    std::vector<std::string> env;
    // The parent's TZ and googletest variables are left out, so the child gets only the TZ under
    // test and runs the filtered test with its own defaults.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).substr(0, 3) != "TZ=" && std::string_view(*e).substr(0, 6) != "GTEST_")
        env.emplace_back(*e);
    env.push_back(std::string("TZ=") + tz);
    env.push_back(std::string("QX_QVDATETIME_LOAD_CHILD=") + mode);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=QvdatetimeLoad.ZoneIsReadWhenTheProgramLoads";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // googletest exits with 0 only when every test it ran passed, so this checks the child's
    // expectations.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
