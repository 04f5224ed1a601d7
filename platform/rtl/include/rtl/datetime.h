// The class library's date-time: days since 1899-12-30 with the time of day as fraction; and Windows
// file times (100 ns since 1601-01-01 UTC). Local time follows the process's time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/ansistring.h"

namespace rtl {

using TDateTime = double;

struct TSystemTime {
  uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
};

// Regional formats of the servers this system runs on.
inline constexpr char kDateSeparator = '.';
inline constexpr char kTimeSeparator = ':';
inline constexpr char kDecimalSeparator = ',';
inline constexpr std::string_view kShortDateFormat = "dd.mm.yyyy";
inline constexpr std::string_view kLongTimeFormat = "h:nn:ss";

TDateTime Now();     // local
TDateTime NowUTC();  // UTC

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// False when a field is out of range or the date does not exist.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
TDateTime EncodeDateTime(const TSystemTime& st);  // throws EConvertError on an invalid value
TSystemTime DecodeDateTime(TDateTime dt);         // rounded to the millisecond

// Formatting with the class library's specifiers: yyyy yy m mm d dd h hh n nn s ss z zzz, ":" and "/"
// as the regional separators, quoted text kept, "c" as short date + long time.
AnsiString FormatDateTime(std::string_view format, TDateTime dt);
// The default text form: short date, then the long time unless the time of day is 0.
AnsiString DateTimeToStr(TDateTime dt);
// Text to date-time under the regional formats: a time "h:nn:ss" (minutes and seconds optional, then
// "," and milliseconds, "AM"/"PM"), a date "dd.mm.yyyy" (year optional, two digits within 50 years of
// now) with an optional time after it, blanks around the fields. EConvertError on anything else.
TDateTime StrToTime(std::string_view text);
TDateTime StrToDateTime(std::string_view text);

// File times.
TDateTime FileTimeToDateTime(uint64_t filetime);  // no zone change
uint64_t DateTimeToFileTime(TDateTime dt);
uint64_t UnixToFileTime(int64_t sec, int64_t nsec);
// UTC <-> local through the process's time zone.
TDateTime UTCToLocal(TDateTime utc);
TDateTime LocalToUTC(TDateTime local);
// The current bias of local time in minutes (UTC = local + bias, daylight saving included: -180 three
// hours east of UTC); 0 when the zone cannot be read.
int32_t CurrentTimeZoneBias();

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT") of Unix seconds; ParseHttpDate gives 0 for a text that
// is not one.
std::string HttpDate(int64_t unix_seconds);
int64_t ParseHttpDate(std::string_view text);

}  // namespace rtl
