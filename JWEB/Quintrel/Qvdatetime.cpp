#include "Qvdatetime.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

using rtl::TDateTime;

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMinDay = -693593;  // 0001-01-01
constexpr int64_t kMaxDay = 2958465;  // 9999-12-31
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kFileTimeEpochDay = -109205;  // 1601-01-01
constexpr size_t kNameLimit = 32;

// One change of the zone, in the shape of the operating system record this unit was written against:
// Year not 0 is an absolute date of that one year; Year 0 is the Day-th (5 = last) DayOfWeek (0 = Sunday)
// of Month. The time is in the local time in force before the change; POSIX rules allow it to be negative
// or beyond 24 hours, so the time fields are signed and share one sign.
struct TZoneRule {
  uint16_t Year = 0, Month = 0, DayOfWeek = 0, Day = 0;
  int16_t Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
  // A POSIX day-of-year rule behind an absolute date: conversions apply it to every year, while the
  // transition-date routines see only the absolute date of the year it was read in.
  int16_t JulianDay = -1;
  bool JulianSkipsLeapDay = false;  // "Jn": February 29 is never counted
};

struct TZoneRecord {
  int32_t Bias = 0;  // minutes, UTC = local + Bias
  std::string StandardName;
  TZoneRule StandardDate;
  int32_t StandardBias = 0;
  std::string DaylightName;
  TZoneRule DaylightDate;
  int32_t DaylightBias = 0;
};

// The record read at load, for the transition-date routines.
TZoneRecord StartRecord;

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

TDateTime Combine(int64_t day, int64_t ms_of_day) {
  const double t = static_cast<double>(ms_of_day) / static_cast<double>(kMsPerDay);
  const double d = static_cast<double>(day);
  return day >= 0 ? d + t : d - t;
}

// Date-times as linear milliseconds since 1899-12-30, the time of day rounded to the millisecond.
bool ToMs(TDateTime dt, int64_t& ms) {
  const rtl::TSystemTime st = rtl::DecodeDateTime(dt);
  TDateTime date = 0;
  if (st.Year == 0 || !rtl::TryEncodeDate(st.Year, st.Month, st.Day, date)) return false;
  ms = static_cast<int64_t>(date) * kMsPerDay + ((st.Hour * 60LL + st.Minute) * 60 + st.Second) * 1000 +
       st.Milliseconds;
  return true;
}

bool FromMs(int64_t ms, TDateTime& dt) {
  const int64_t day = FloorDiv(ms, kMsPerDay);
  if (day < kMinDay || day > kMaxDay) return false;
  dt = Combine(day, ms - day * kMsPerDay);
  return true;
}

int64_t DayNumber(int year, int month, int day) {
  TDateTime d = 0;
  rtl::TryEncodeDate(year, month, day, d);
  return static_cast<int64_t>(d);
}

// 0 = Sunday; 0001-01-01 was a Monday.
int WeekDay(int64_t day) {
  return static_cast<int>((day - kMinDay + 1) % 7);
}

int64_t RuleTimeMs(const TZoneRule& r) {
  return ((r.Hour * 60LL + r.Minute) * 60 + r.Second) * 1000 + r.Milliseconds;
}

// "n" counts from 0 with February 29; "Jn" from 1 without it, so J60 is always March 1.
int64_t JulianDayNumber(const TZoneRule& r, int year) {
  const int64_t january1 = DayNumber(year, 1, 1);
  if (!r.JulianSkipsLeapDay) return january1 + r.JulianDay;
  return january1 + r.JulianDay - 1 + (rtl::IsLeapYear(year) && r.JulianDay >= 60 ? 1 : 0);
}

// Local instant (linear ms) at which the rule changes the time in the given year. An absolute rule
// matches only its own year unless every_year lets a day-of-year rule recur.
bool RuleInstant(const TZoneRule& r, int year, bool every_year, int64_t& ms) {
  if (r.Month == 0 || year < 1 || year > 9999) return false;
  int64_t day;
  if (r.Year != 0) {
    if (every_year && r.JulianDay >= 0) {
      day = JulianDayNumber(r, year);
    } else {
      if (r.Year != year) return false;
      day = DayNumber(r.Year, r.Month, r.Day);
    }
  } else if (r.Day >= 5) {
    day = DayNumber(year, r.Month, rtl::DaysInMonth(year, r.Month));
    day -= (WeekDay(day) - r.DayOfWeek + 7) % 7;
  } else {
    day = DayNumber(year, r.Month, (r.Day - 1) * 7 + 1);
    day += (r.DayOfWeek - WeekDay(day) + 7) % 7;
  }
  ms = day * kMsPerDay + RuleTimeMs(r);
  return true;
}

// Minutes between UTC and local time at the UTC instant (UTC = local + result), under the record's one rule.
int32_t BiasAt(const TZoneRecord& z, int64_t utc_ms) {
  const int32_t standard = z.Bias + z.StandardBias;
  if (z.DaylightDate.Month == 0 || z.StandardDate.Month == 0) return standard;
  const int64_t local_ms = utc_ms - standard * 60000LL;
  const int year = rtl::DecodeDateTime(Combine(FloorDiv(local_ms, kMsPerDay), 0)).Year;
  int64_t daylight_start, standard_start;
  if (!RuleInstant(z.DaylightDate, year, true, daylight_start) ||
      !RuleInstant(z.StandardDate, year, true, standard_start))
    return standard;
  daylight_start += standard * 60000LL;                   // given in standard time
  standard_start += (z.Bias + z.DaylightBias) * 60000LL;  // given in daylight time
  bool daylight;
  if (daylight_start < standard_start)
    daylight = utc_ms >= daylight_start && utc_ms < standard_start;
  else if (daylight_start > standard_start)  // southern hemisphere: daylight time spans the new year
    daylight = utc_ms < standard_start || utc_ms >= daylight_start;
  else
    daylight = false;
  return daylight ? z.Bias + z.DaylightBias : standard;
}

// --- POSIX rule ---

class RuleScanner {
 public:
  explicit RuleScanner(std::string_view text) : s_(text) {}
  bool AtEnd() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // "EST" or "<+0330>": at least three characters.
  bool Name(std::string& out) {
    size_t start = i_;
    if (Take('<')) {
      start = i_;
      while (i_ < s_.size() && (IsAlpha(s_[i_]) || IsDigit(s_[i_]) || s_[i_] == '+' || s_[i_] == '-')) ++i_;
      out.assign(s_.substr(start, i_ - start));
      return Take('>') && out.size() >= 3;
    }
    while (i_ < s_.size() && IsAlpha(s_[i_])) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return out.size() >= 3;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  bool Time(int max_hours, int32_t& seconds) {
    int sign = 1;
    if (Take('-'))
      sign = -1;
    else
      Take('+');
    int h, m = 0, sec = 0;
    if (!Number(1, 3, h) || h > max_hours) return false;
    if (Take(':')) {
      if (!Number(2, 2, m) || m > 59) return false;
      if (Take(':') && (!Number(2, 2, sec) || sec > 59)) return false;
    }
    seconds = sign * ((h * 60 + m) * 60 + sec);
    return true;
  }

  bool Number(size_t min_digits, size_t max_digits, int& value) {
    size_t n = 0;
    value = 0;
    while (i_ < s_.size() && IsDigit(s_[i_]) && n < max_digits) {
      value = value * 10 + (s_[i_++] - '0');
      ++n;
    }
    return n >= min_digits && !IsDigit(Peek());
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  size_t i_ = 0;
};

void SetRuleTime(TZoneRule& r, int32_t seconds) {
  r.Hour = static_cast<int16_t>(seconds / 3600);
  r.Minute = static_cast<int16_t>(seconds / 60 % 60);
  r.Second = static_cast<int16_t>(seconds % 60);
}

// "Mm.w.d", "Jn" or "n", then an optional "/time" (default 02:00).
bool ParseChange(RuleScanner& in, int current_year, TZoneRule& r) {
  r = TZoneRule{};
  int a, b, c;
  if (in.Take('M')) {
    if (!in.Number(1, 2, a) || a < 1 || a > 12 || !in.Take('.') || !in.Number(1, 1, b) || b < 1 || b > 5 ||
        !in.Take('.') || !in.Number(1, 1, c) || c > 6)
      return false;
    r.Month = static_cast<uint16_t>(a);
    r.Day = static_cast<uint16_t>(b);
    r.DayOfWeek = static_cast<uint16_t>(c);
  } else {
    const bool skips_leap_day = in.Take('J');
    if (!in.Number(1, 3, a) || a < (skips_leap_day ? 1 : 0) || a > 365) return false;
    r.JulianDay = static_cast<int16_t>(a);
    r.JulianSkipsLeapDay = skips_leap_day;
    const rtl::TSystemTime st = rtl::DecodeDateTime(Combine(JulianDayNumber(r, current_year), 0));
    r.Year = st.Year;
    r.Month = st.Month;
    r.Day = st.Day;
    r.DayOfWeek = static_cast<uint16_t>(WeekDay(JulianDayNumber(r, current_year)));
  }
  int32_t seconds = 2 * 3600;
  if (in.Take('/') && !in.Time(167, seconds)) return false;
  SetRuleTime(r, seconds);
  return true;
}

// "std offset [dst [offset] [,start[/time],end[/time]]]"; a daylight name without rules takes the
// C library's default rule "M3.2.0,M11.1.0".
bool ParseZoneRule(std::string_view text, int current_year, TZoneRecord& z) {
  z = TZoneRecord{};
  RuleScanner in(text);
  int32_t standard_offset, daylight_offset;
  if (!in.Name(z.StandardName) || !in.Time(24, standard_offset)) return false;
  z.Bias = standard_offset / 60;
  if (in.AtEnd()) return true;
  if (!in.Name(z.DaylightName)) return false;
  daylight_offset = standard_offset - 3600;
  const char next = in.Peek();
  if ((next == '+' || next == '-' || (next >= '0' && next <= '9')) && !in.Time(24, daylight_offset))
    return false;
  z.DaylightBias = daylight_offset / 60 - z.Bias;
  if (in.AtEnd()) {
    RuleScanner defaults(",M3.2.0,M11.1.0");
    return defaults.Take(',') && ParseChange(defaults, current_year, z.DaylightDate) && defaults.Take(',') &&
           ParseChange(defaults, current_year, z.StandardDate);
  }
  return in.Take(',') && ParseChange(in, current_year, z.DaylightDate) && in.Take(',') &&
         ParseChange(in, current_year, z.StandardDate) && in.AtEnd();
}

// --- zone files ---

uint32_t BigEndian32(const std::string& data, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// The rule after the version 2+ data of a TZif file ("\n<rule>\n" at its end); none for version 1 files,
// files of another kind or an empty rule.
std::optional<std::string> ZoneFileRule(const std::string& data) {
  constexpr size_t kHeader = 44;
  if (data.size() < kHeader || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return std::nullopt;
  size_t at = 0;
  for (int pass = 1; pass <= 2; ++pass) {  // the version 1 block, then the 64-bit one
    if (data.size() < at + kHeader || data.compare(at, 4, "TZif") != 0) return std::nullopt;
    const uint64_t isutcnt = BigEndian32(data, at + 20), isstdcnt = BigEndian32(data, at + 24),
                   leapcnt = BigEndian32(data, at + 28), timecnt = BigEndian32(data, at + 32),
                   typecnt = BigEndian32(data, at + 36), charcnt = BigEndian32(data, at + 40);
    const uint64_t time_size = pass == 1 ? 4 : 8;
    at += kHeader + timecnt * time_size + timecnt + typecnt * 6 + charcnt + leapcnt * (time_size + 4) +
          isstdcnt + isutcnt;
    if (at > data.size()) return std::nullopt;
  }
  if (at >= data.size() || data[at] != '\n') return std::nullopt;
  const size_t end = data.find('\n', at + 1);
  if (end == std::string::npos || end == at + 1) return std::nullopt;
  return data.substr(at + 1, end - at - 1);
}

// Zone files are re-read only when they change, so that a conversion per session line stays cheap.
struct ZoneFileCache {
  std::mutex lock;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::optional<std::string> rule;
};
ZoneFileCache FileCache;

// The rule of a zone file; nullopt with exists false when there is no such regular file.
std::optional<std::string> ReadZoneFile(const std::string& path, bool& exists) {
  struct stat st {};
  exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!exists) return std::nullopt;
  std::lock_guard<std::mutex> guard(FileCache.lock);
  if (FileCache.path == path && FileCache.dev == st.st_dev && FileCache.ino == st.st_ino &&
      FileCache.size == st.st_size && FileCache.mtime.tv_sec == st.st_mtim.tv_sec &&
      FileCache.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return FileCache.rule;
  constexpr off_t kSizeLimit = 1 << 20;
  std::optional<std::string> rule;
  if (st.st_size <= kSizeLimit) {
    std::ifstream file(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.is_open()) rule = ZoneFileRule(data);
  }
  FileCache.path = path;
  FileCache.dev = st.st_dev;
  FileCache.ino = st.st_ino;
  FileCache.size = st.st_size;
  FileCache.mtime = st.st_mtim;
  FileCache.rule = rule;
  return rule;
}

int CurrentYear(int32_t bias) {
  return rtl::DecodeDateTime(rtl::NowUTC() - static_cast<double>(bias) / 1440.0).Year;
}

bool ParseWithCurrentYear(std::string_view rule, TZoneRecord& z) {
  // The year only places a day-of-year rule; a first pass finds the offset that decides it.
  if (!ParseZoneRule(rule, 1970, z)) return false;
  if (z.DaylightDate.JulianDay < 0 && z.StandardDate.JulianDay < 0) return true;
  return ParseZoneRule(rule, CurrentYear(z.Bias), z);
}

// The current zone: TZ as the C library reads it (empty: UTC; a leading ":" or a name of a zone file
// under TZDIR or /usr/share/zoneinfo: that file), else /etc/localtime.
bool ReadZoneRecord(TZoneRecord& z) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    bool exists;
    const std::optional<std::string> rule = ReadZoneFile("/etc/localtime", exists);
    return rule && ParseWithCurrentYear(*rule, z);
  }
  std::string_view value(tz);
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty()) {
    z = TZoneRecord{};
    z.StandardName = "UTC";
    return true;
  }
  std::string path(value);
  if (path.front() != '/') {
    const char* dir = std::getenv("TZDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + path;
  }
  bool exists;
  const std::optional<std::string> rule = ReadZoneFile(path, exists);
  if (exists) return rule && ParseWithCurrentYear(*rule, z);
  return ParseWithCurrentYear(value, z);
}

// A bias in minutes as a signed fraction of a day; more than a day gives 0.
TDateTime BiasAsDayFraction(int32_t minutes) {
  const int64_t ms = std::llabs(static_cast<int64_t>(minutes)) * 60000;
  TDateTime t = 0;
  if (ms == kMsPerDay)
    t = 1.0;
  else if (ms < kMsPerDay)
    rtl::TryEncodeTime(static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                       static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000), t);
  return minutes < 0 ? -t : t;
}

bool PassDT(const TZoneRule& rule, uint16_t year, TDateTime& t) {
  if (!rtl::TryEncodeDate(year, 1, 1, t)) {
    t = 0;
    return false;
  }
  int64_t ms;
  if (!TimeZoneInformation_OK || !RuleInstant(rule, year, false, ms)) return false;
  return FromMs(ms, t);
}

// The "ZL" window, start inclusive, end exclusive.
TDateTime At(int y, int mo, int d, int h) {
  rtl::TSystemTime st;
  st.Year = static_cast<uint16_t>(y);
  st.Month = static_cast<uint16_t>(mo);
  st.Day = static_cast<uint16_t>(d);
  st.Hour = static_cast<uint16_t>(h);
  return rtl::EncodeDateTime(st);
}
const TDateTime kLocalWindowStart = At(2011, 3, 27, 2);
const TDateTime kLocalWindowEnd = At(2014, 10, 26, 1);
const TDateTime kUTCWindowStart = At(2011, 3, 26, 23);
const TDateTime kUTCWindowEnd = At(2014, 10, 25, 22);

// Date-times compared to the millisecond, so that a sum of a date and a bias a rounding error away from
// a boundary falls on the boundary's side it means.
bool Before(TDateTime a, TDateTime b) {
  int64_t ma, mb;
  if (ToMs(a, ma) && ToMs(b, mb)) return ma < mb;
  return a < b;
}

bool InWindow(TDateTime t, TDateTime start, TDateTime end) {
  return !Before(t, start) && Before(t, end);
}

// Standard time by the zone's rule of u's year, u in UTC.
bool StandardByZoneRule(TDateTime u) {
  const uint16_t year = rtl::DecodeDateTime(u).Year;
  TDateTime daylight_start, standard_start;
  GetDaylightPassDT(year, daylight_start);
  if (Before(u, daylight_start + BiasDateTime)) return true;
  GetStandardPassDT(year, standard_start);
  return !Before(u, standard_start + BiasDateTime + DaylightBiasDateTime);
}

// File time <-> linear milliseconds since 1899-12-30; file times keep whole milliseconds only.
constexpr int64_t kFileTimeEpochMs = kFileTimeEpochDay * kMsPerDay;

TDateTime FileTimeMsToDateTime(int64_t ms) {
  static const int64_t year_2501_ms = DayNumber(2501, 1, 1) * kMsPerDay;
  TDateTime dt = 0;
  if (ms < kFileTimeEpochMs || ms >= year_2501_ms || !FromMs(ms, dt)) return 0;
  return dt;
}

uint64_t MsToFileTime(int64_t ms) {
  if (ms < kFileTimeEpochMs) return 0;
  return static_cast<uint64_t>(ms - kFileTimeEpochMs) * kTicksPerMs;
}

// Minutes of the zone's offset now; 0 when the zone cannot be read.
int32_t CurrentBias() {
  TZoneRecord z;
  int64_t now;
  if (!ReadZoneRecord(z) || !ToMs(rtl::NowUTC(), now)) return 0;
  return BiasAt(z, now);
}

}  // namespace

bool TimeZoneInformation_OK = false;
rtl::TDateTime BiasDateTime = 0;
rtl::TDateTime DaylightBiasDateTime = 0;
rtl::AnsiString TZI_StandardName;
rtl::AnsiString TZI_DaylightName;

void ReadTimeZoneInformation() {
  TimeZoneInformation_OK = false;
  BiasDateTime = 0;
  DaylightBiasDateTime = 0;
  TZI_StandardName.clear();
  TZI_DaylightName.clear();
  StartRecord = TZoneRecord{};
  TZoneRecord z;
  if (!ReadZoneRecord(z)) return;
  StartRecord = z;
  TimeZoneInformation_OK = true;
  BiasDateTime = BiasAsDayFraction(z.Bias);
  DaylightBiasDateTime = BiasAsDayFraction(z.DaylightBias);
  TDateTime ignored;
  if (!GetDaylightPassDT(static_cast<uint16_t>(CurrentYear(z.Bias)), ignored)) DaylightBiasDateTime = 0;
  if (DaylightBiasDateTime == 0) DaylightBiasDateTime = -1.0 / 24;
  TZI_StandardName = z.StandardName.substr(0, kNameLimit);
  TZI_DaylightName = z.DaylightName.substr(0, kNameLimit);
}

namespace {
// The zone is read when the library is loaded, after the globals above are constructed.
const bool ZoneReadAtLoad = (ReadTimeZoneInformation(), true);
}  // namespace

rtl::TDateTime UTCToLocalTime(rtl::TDateTime utc) {
  TZoneRecord z;
  int64_t ms;
  TDateTime local;
  if (!ReadZoneRecord(z) || !ToMs(utc, ms) || !FromMs(ms - BiasAt(z, ms) * 60000LL, local)) return utc;
  return local;
}

rtl::TDateTime LocalTimeToUTC(rtl::TDateTime local) {
  TZoneRecord z;
  int64_t ms;
  if (!ReadZoneRecord(z) || !ToMs(local, ms)) return local;
  z.Bias = -z.Bias;
  z.StandardBias = -z.StandardBias;
  z.DaylightBias = -z.DaylightBias;
  TDateTime utc;
  if (!FromMs(ms - BiasAt(z, ms) * 60000LL, utc)) return local;
  return utc;
}

rtl::TDateTime UTCToLocalTimeZL(rtl::TDateTime utc, bool& isStandard) {
  isStandard = !InWindow(utc, kUTCWindowStart, kUTCWindowEnd);
  if (!TimeZoneInformation_OK) return utc;
  if (Before(utc, kUTCWindowStart)) isStandard = StandardByZoneRule(utc);
  return isStandard ? utc - BiasDateTime : utc - BiasDateTime - DaylightBiasDateTime;
}

bool GetLocalTimeZL(rtl::TDateTime local) {
  if (InWindow(local, kLocalWindowStart, kLocalWindowEnd)) return false;
  if (!Before(local, kLocalWindowEnd) || !TimeZoneInformation_OK) return true;
  return StandardByZoneRule(LocalTimeToUTC(local));
}

rtl::TDateTime LocalTimeToUTCzl(rtl::TDateTime local, bool isStandard) {
  if (!TimeZoneInformation_OK) return local;
  return isStandard ? local + BiasDateTime : local + BiasDateTime + DaylightBiasDateTime;
}

bool GetDaylightPassDT(uint16_t year, rtl::TDateTime& t) {
  return PassDT(StartRecord.DaylightDate, year, t);
}

bool GetStandardPassDT(uint16_t year, rtl::TDateTime& t) {
  return PassDT(StartRecord.StandardDate, year, t);
}

rtl::TDateTime FileTimeToDateTime(uint64_t fileTime) {
  if (fileTime > static_cast<uint64_t>(INT64_MAX)) return 0;
  const int64_t utc_ms = static_cast<int64_t>(fileTime / kTicksPerMs) + kFileTimeEpochMs;
  return FileTimeMsToDateTime(utc_ms - CurrentBias() * 60000LL);
}

uint64_t DateTimeToFileTime(rtl::TDateTime local) {
  int64_t ms;
  if (!ToMs(local, ms) || ms < kFileTimeEpochMs) return 0;
  return MsToFileTime(ms + CurrentBias() * 60000LL);
}

rtl::TDateTime FileTimeToUTCDateTime(uint64_t fileTime) {
  if (fileTime > static_cast<uint64_t>(INT64_MAX)) return 0;
  return FileTimeMsToDateTime(static_cast<int64_t>(fileTime / kTicksPerMs) + kFileTimeEpochMs);
}

uint64_t UTCDateTimeToFileTime(rtl::TDateTime utc) {
  int64_t ms;
  if (!ToMs(utc, ms)) return 0;
  return MsToFileTime(ms);
}
