/*
 * Converts between TDateTime (a double counting days from 1899-12-30, time of day as fraction),
 * calendar fields, text, Windows file times, Unix time and HTTP dates. Day numbers go through
 * proleptic Gregorian arithmetic anchored at 1970-01-01, and Split and Combine keep the rule that
 * a negative day carries its time of day as a subtracted fraction. Formatting walks the format
 * specifier by specifier, parsing steps a TextScanner through the text, and local time comes from
 * localtime_r and mktime.
 */
#include "rtl/datetime.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "rtl/exception.h"

namespace rtl {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDay = 25569;        // 1970-01-01 as a TDateTime day
constexpr int64_t kFileTimeEpochDay = -109205;  // 1601-01-01
constexpr int64_t kTicksPerDay = 864000000000;  // 100 ns units
constexpr int64_t kMinDay = -693593;            // 0001-01-01
constexpr int64_t kMaxDay = 2958465;            // 9999-12-31

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls last; January and February belong to the
  // previous year. Tracing 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

constexpr Civil CivilFromDays(int64_t z) {
  // Shifts the count so day 0 is 0000-03-01, the start of an era in the March-based years of
  // DaysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 close a March-based year, so they belong to the next civil year.
  return {y + (m <= 2), m, d};
}

// Each constant must agree with the day arithmetic; a wrong one fails the build.
static_assert(DaysFromCivil(1899, 12, 30) == -kUnixEpochDay);
static_assert(DaysFromCivil(1601, 1, 1) + kUnixEpochDay == kFileTimeEpochDay);
static_assert(DaysFromCivil(1, 1, 1) + kUnixEpochDay == kMinDay);
static_assert(DaysFromCivil(9999, 12, 31) + kUnixEpochDay == kMaxDay);

// The class library's rule: the integer part is the day, the fraction the time of day as an absolute value.
TDateTime Combine(int64_t day, int64_t ms_of_day) {
  double t = static_cast<double>(ms_of_day) / static_cast<double>(kMsPerDay);
  double d = static_cast<double>(day);
  // Day -1 with 6:00 gives -1 - 0.25 = -1.25, that is 1899-12-29 06:00, while day 1 with 6:00
  // gives 1.25.
  return day >= 0 ? d + t : d - t;
}

// Day and millisecond of day of dt, rounded to the millisecond; false when dt is out of the date range.
bool Split(TDateTime dt, int64_t& day, int64_t& ms_of_day) {
  // NaN, infinities and anything beyond one day outside 0001-01-01..9999-12-31 give false.
  if (!std::isfinite(dt) || dt < static_cast<double>(kMinDay - 1) || dt > static_cast<double>(kMaxDay + 1))
    return false;
  // Rounding can carry into the next day: 0.9999999999 becomes 86400000 ms, so day 1 and 0 ms.
  int64_t ms = std::llround(dt * static_cast<double>(kMsPerDay));
  // Truncation toward zero and the remainder of the absolute value undo Combine: -1.25 is
  // -108000000 ms, day -1 and 21600000 ms, that is 06:00.
  day = ms / kMsPerDay;  // toward zero
  ms_of_day = std::llabs(ms) % kMsPerDay;
  return true;
}

TSystemTime FieldsOf(int64_t day, int64_t ms_of_day) {
  TSystemTime st;
  Civil c = CivilFromDays(day - kUnixEpochDay);
  st.Year = static_cast<uint16_t>(c.y);
  st.Month = static_cast<uint16_t>(c.m);
  st.Day = static_cast<uint16_t>(c.d);
  st.Hour = static_cast<uint16_t>(ms_of_day / 3600000);
  st.Minute = static_cast<uint16_t>(ms_of_day / 60000 % 60);
  st.Second = static_cast<uint16_t>(ms_of_day / 1000 % 60);
  st.Milliseconds = static_cast<uint16_t>(ms_of_day % 1000);
  return st;
}

TDateTime FromUnix(int64_t sec, int64_t ms) {
  int64_t total = sec * 1000 + ms;
  int64_t days = total / kMsPerDay;
  int64_t rem = total % kMsPerDay;
  // Floor instead of truncation keeps rem non-negative before 1970: total -1000 ms gives days -1
  // and rem 86399000, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  return Combine(days + kUnixEpochDay, rem);
}

TDateTime FromTm(const struct tm& tm, int64_t ms) {
  int64_t day = DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                              static_cast<unsigned>(tm.tm_mday)) +
                kUnixEpochDay;
  // A leap second's tm_sec of 60 is folded into 59 so the time stays within the day.
  int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second
  return Combine(day, ((tm.tm_hour * 60LL + tm.tm_min) * 60 + sec) * 1000 + ms);
}

void AppendNumber(AnsiString& out, unsigned v, int digits) {
  char buf[16];
  // Width 0 means no padding, which is how a single-letter specifier prints: 5 with digits 0 is
  // "5", with 2 is "05".
  int n = std::snprintf(buf, sizeof buf, "%0*u", digits, v);
  out.append(buf, static_cast<size_t>(n));
}

// Each letter specifier consumes its whole run of the same character and prints one field; other
// characters are copied one at a time. level bounds the nesting of "c" and "ddddd", which reformat
// through the fixed regional formats.
void AppendFormat(AnsiString& out, std::string_view f, const TSystemTime& st, int level) {
  char last_token = 0;
  size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    char token = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (token >= 'A' && token <= 'Z') {
      // An "m" right after an hour specifier means minutes, as in "hh:mm"; last_token changes only
      // on letters, so the ":" between them does not break this.
      if (token == 'M' && last_token == 'H') token = 'N';  // "hh:mm": minutes
      last_token = token;
    }
    // Length of the run of the same character starting at i.
    size_t count = 1;
    auto run = [&] {
      while (i + count < f.size() && f[i + count] == c) ++count;
    };
    switch (token) {
      case 'Y':
        run();
        // One or two y's print the last two digits, three or more the full year.
        if (count <= 2)
          AppendNumber(out, st.Year % 100u, 2);
        else
          AppendNumber(out, st.Year, 4);
        break;
      case 'M':
        run();
        AppendNumber(out, st.Month, count == 1 ? 0 : 2);
        break;
      case 'D':
        run();
        // Five or more d's print the whole short date instead of the day.
        if (count >= 5 && level < 2)
          AppendFormat(out, kShortDateFormat, st, level + 1);
        else
          AppendNumber(out, st.Day, count == 1 ? 0 : 2);
        break;
      case 'H':
        run();
        AppendNumber(out, st.Hour, count == 1 ? 0 : 2);
        break;
      case 'N':
        run();
        AppendNumber(out, st.Minute, count == 1 ? 0 : 2);
        break;
      case 'S':
        run();
        AppendNumber(out, st.Second, count == 1 ? 0 : 2);
        break;
      case 'Z':
        run();
        AppendNumber(out, st.Milliseconds, count == 1 ? 0 : 3);
        break;
      case 'C':
        run();
        if (level < 2) {
          AppendFormat(out, kShortDateFormat, st, level + 1);
          if (st.Hour != 0 || st.Minute != 0 || st.Second != 0 || st.Milliseconds != 0) {
            out.push_back(' ');
            AppendFormat(out, kLongTimeFormat, st, level + 1);
          }
        }
        break;
      case '/':
        out.push_back(kDateSeparator);
        break;
      case ':':
        out.push_back(kTimeSeparator);
        break;
      case '"':
      case '\'': {
        // Quoted text is copied without its quotes and an unclosed quote runs to the end; count
        // spans both quote marks so the loop resumes after the closing one.
        size_t close = f.find(c, i + 1);
        if (close == std::string_view::npos) close = f.size();
        out.append(f.substr(i + 1, close - i - 1));
        count = close < f.size() ? close - i + 1 : close - i;
        break;
      }
      default:
        out.push_back(c);
        break;
    }
    i += count;
  }
}

}  // namespace

TDateTime Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  time_t t = ts.tv_sec;
  ::localtime_r(&t, &tm);
  return FromTm(tm, ts.tv_nsec / 1000000);
}

TDateTime NowUTC() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec / 1000000);
}

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The result is a whole number of days, 1900-01-01 being 2; a bad field or a day such as
// 1900-02-29 leaves out untouched and gives false.
bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                            kUnixEpochDay);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999)
    return false;
  out = static_cast<double>(((hour * 60LL + min) * 60 + sec) * 1000 + msec) / static_cast<double>(kMsPerDay);
  return true;
}

TDateTime EncodeDateTime(const TSystemTime& st) {
  TDateTime date, time;
  if (!TryEncodeDate(st.Year, st.Month, st.Day, date) ||
      !TryEncodeTime(st.Hour, st.Minute, st.Second, st.Milliseconds, time))
    throw EConvertError("Invalid argument to date encode");
  // The same sign rule as Combine: a date before 1899-12-30 carries its time subtracted.
  return date >= 0 ? date + time : date - time;
}

TSystemTime DecodeDateTime(TDateTime dt) {
  int64_t day, ms;
  if (!Split(dt, day, ms)) return TSystemTime{};
  return FieldsOf(day, ms);
}

AnsiString FormatDateTime(std::string_view format, TDateTime dt) {
  AnsiString out;
  out.reserve(format.size() + 16);
  AppendFormat(out, format, DecodeDateTime(dt), 0);
  return out;
}

AnsiString DateTimeToStr(TDateTime dt) {
  return FormatDateTime("c", dt);
}

namespace {

// The class library's field scanner: a position into the text that each step moves past what it read.
struct TextScanner {
  std::string_view s;
  size_t pos = 0;

  void Blanks() {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  bool Number(int& value) {
    Blanks();
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Growth stops at six digits so a long run cannot overflow; all digits are still consumed,
      // and the large value then fails the encoders' range checks.
      if (value < 100000) value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    return pos > start;
  }
  size_t Digits(size_t start) const { return pos - start; }
  bool Char(char c) {
    Blanks();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    Blanks();
    if (s.size() - pos < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if ((s[pos + k] & ~0x20) != (w[k] & ~0x20)) return false;
    pos += w.size();
    return true;
  }
  bool AtEnd() {
    Blanks();
    return pos >= s.size();
  }
};

bool ScanTime(TextScanner& in, TDateTime& out) {
  int hour, min = 0, sec = 0, msec = 0;
  if (!in.Number(hour)) return false;
  // Minutes, seconds and milliseconds are optional in that order, milliseconds only after seconds
  // and ","; a separator with no number after it fails.
  if (in.Char(kTimeSeparator)) {
    if (!in.Number(min)) return false;
    if (in.Char(kTimeSeparator)) {
      if (!in.Number(sec)) return false;
      if (in.Char(kDecimalSeparator) && !in.Number(msec)) return false;
    }
  }
  int base = -1;
  if (in.Word("AM"))
    base = 0;
  else if (in.Word("PM"))
    base = 12;
  if (base >= 0) {
    // With a suffix the hour must be 1..12: 12 AM becomes 0, 12 PM 12 and 1 PM 13.
    if (hour == 0 || hour > 12) return false;
    hour = (hour == 12 ? 0 : hour) + base;
  }
  return TryEncodeTime(hour, min, sec, msec, out);
}

// Day, month and optional year in the order of the short date format.
bool ScanDate(TextScanner& in, TDateTime& out) {
  int day, month, year;
  if (!in.Number(day) || !in.Char(kDateSeparator) || !in.Number(month)) return false;
  const int current_year = DecodeDateTime(Now()).Year;
  if (in.Char(kDateSeparator)) {
    in.Blanks();
    const size_t start = in.pos;
    if (!in.Number(year)) return false;
    // Blanks are skipped before start so only digits count: "05" takes the pivot, "0005" stays
    // year 5. A short year takes the current century, plus 100 when that lies more than 50 years
    // back, so it falls within current-50 to current+49.
    if (in.Digits(start) <= 2) {
      year += current_year / 100 * 100;
      if (year < current_year - 50) year += 100;
    }
  } else {
    year = current_year;
  }
  return TryEncodeDate(year, month, day, out);
}

bool TryStrToTime(std::string_view text, TDateTime& out) {
  TextScanner in{text};
  return ScanTime(in, out) && in.AtEnd();
}

}  // namespace

TDateTime StrToTime(std::string_view text) {
  TDateTime value;
  if (!TryStrToTime(text, value)) throw EConvertError("'" + std::string(text) + "' is not a valid time");
  return value;
}

TDateTime StrToDateTime(std::string_view text) {
  TextScanner in{text};
  TDateTime date, time = 0;
  // When the date form fails, the whole text is tried again as a time alone, which gives a value
  // on day 0.
  if (ScanDate(in, date) && (in.AtEnd() || (ScanTime(in, time) && in.AtEnd())))
    return date >= 0 ? date + time : date - time;
  TDateTime value;
  if (TryStrToTime(text, value)) return value;
  throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
}

TDateTime FileTimeToDateTime(uint64_t filetime) {
  // Filetime 0 gives day -109205, 1601-01-01 00:00; the fraction is subtracted for negative days,
  // as in Combine.
  int64_t day = static_cast<int64_t>(filetime / kTicksPerDay) + kFileTimeEpochDay;
  double frac = static_cast<double>(filetime % kTicksPerDay) / static_cast<double>(kTicksPerDay);
  return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

uint64_t DateTimeToFileTime(TDateTime dt) {
  if (!std::isfinite(dt)) return 0;
  double whole = std::trunc(dt);
  // Anything before 1601-01-01 gives 0; later values are clamped to one day after 9999-12-31.
  if (whole < static_cast<double>(kFileTimeEpochDay)) return 0;
  if (whole > static_cast<double>(kMaxDay + 1)) whole = static_cast<double>(kMaxDay + 1);
  // The absolute value undoes the subtracted fraction: -1.25 gives whole -1 and frac 0.25, so
  // 109204 days and a quarter-day of ticks.
  double frac = std::fabs(dt - whole);
  int64_t day = static_cast<int64_t>(whole) - kFileTimeEpochDay;
  return static_cast<uint64_t>(day * kTicksPerDay + std::llround(frac * static_cast<double>(kTicksPerDay)));
}

uint64_t UnixToFileTime(int64_t sec, int64_t nsec) {
  // Seconds from 1601-01-01 to 1970-01-01.
  constexpr int64_t kEpochDelta = (kUnixEpochDay - kFileTimeEpochDay) * 86400;
  int64_t q = nsec / 100, r = nsec % 100;
  // Floors for negative nanoseconds: -150 ns gives -2 ticks, not -1.
  if (r < 0) --q;  // floor
  if (sec < -kEpochDelta) return 0;
  int64_t ticks = (sec + kEpochDelta) * 10000000 + q;
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

TDateTime UTCToLocal(TDateTime utc) {
  int64_t day, ms;
  // A value outside the range, or a failed localtime_r, returns the input unchanged.
  if (!Split(utc, day, ms)) return utc;
  time_t t = static_cast<time_t>((day - kUnixEpochDay) * 86400 + ms / 1000);
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return utc;
  return FromTm(tm, ms % 1000);
}

int32_t CurrentTimeZoneBias() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &tm) == nullptr) return 0;
  // tm_gmtoff counts seconds east of UTC, so +10800 gives -180.
  return static_cast<int32_t>(-tm.tm_gmtoff / 60);
}

TDateTime LocalToUTC(TDateTime local) {
  int64_t day, ms;
  if (!Split(local, day, ms)) return local;
  TSystemTime st = FieldsOf(day, ms);
  struct tm tm {};
  tm.tm_year = st.Year - 1900;
  tm.tm_mon = st.Month - 1;
  tm.tm_mday = st.Day;
  tm.tm_hour = st.Hour;
  tm.tm_min = st.Minute;
  tm.tm_sec = st.Second;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  return FromUnix(static_cast<int64_t>(t), st.Milliseconds);
}

std::string HttpDate(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!::gmtime_r(&t, &tm)) return {};
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int64_t ParseHttpDate(std::string_view text) {
  const std::string s(text);
  // The preferred form, then the two obsolete ones a client may still send.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // Only a text that one format consumes whole counts; timegm reads the fields as UTC.
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return 0;
}

}  // namespace rtl
