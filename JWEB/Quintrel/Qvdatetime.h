// Conversions between UTC and the local time of the server's zone, for date-times and file times.
//
// The zone is read from its POSIX rule: TZ when set (a rule, or the name of a zone file whose footer holds
// the rule), else the footer of /etc/localtime. The one rule applies to every year, so old date-times
// convert with today's offsets, not historical ones.
#pragma once

#include <cstdint>

#include "rtl/ansistring.h"
#include "rtl/datetime.h"

// Read once when the library is loaded and left unchanged afterwards.
extern bool TimeZoneInformation_OK;          // false: the zone could not be read, the others stay empty
extern rtl::TDateTime BiasDateTime;          // UTC = local + BiasDateTime (negative east of Greenwich)
extern rtl::TDateTime DaylightBiasDateTime;  // added during daylight time; never 0 once the zone is read
extern rtl::AnsiString TZI_StandardName;     // abbreviation of standard time, at most 32 characters
extern rtl::AnsiString TZI_DaylightName;     // abbreviation of daylight time, empty without one

// Reads the zone into the globals above. Runs when the library is loaded; callable again (tests).
void ReadTimeZoneInformation();

// Both read the zone afresh on every call, so they follow a change of zone while the process runs.
// Millisecond precision; a zone that cannot be read or a result outside the date range returns the
// argument unchanged.
rtl::TDateTime UTCToLocalTime(rtl::TDateTime utc);
// local + the bias and the standard or daylight bias; the daylight decision compares local against the
// transitions shifted by the negated bias, as the conversion it stands in for does.
rtl::TDateTime LocalTimeToUTC(rtl::TDateTime local);

// Conversions with daylight time fixed from 2011-03-27 02:00 to 2014-10-26 01:00 local time (the window
// during which the servers' zone kept summer time); before it the zone's own rule decides, from its end
// on standard time always applies. They use only what was read at load.
rtl::TDateTime UTCToLocalTimeZL(rtl::TDateTime utc, bool& isStandard);
bool GetLocalTimeZL(rtl::TDateTime local);  // true: standard time
rtl::TDateTime LocalTimeToUTCzl(rtl::TDateTime local, bool isStandard);

// Start of daylight and of standard time in the given year, in the local time in force before the change.
// False (with t at January 1 of the year) when the zone has no such change that year.
bool GetDaylightPassDT(uint16_t year, rtl::TDateTime& t);
bool GetStandardPassDT(uint16_t year, rtl::TDateTime& t);

// File times (100 ns since 1601-01-01 UTC), shifted by the zone's current offset where local time is
// involved. A failed conversion returns 0; the date-time ones fail past the year 2500.
rtl::TDateTime FileTimeToDateTime(uint64_t fileTime);  // to local time
uint64_t DateTimeToFileTime(rtl::TDateTime local);
rtl::TDateTime FileTimeToUTCDateTime(uint64_t fileTime);
uint64_t UTCDateTimeToFileTime(rtl::TDateTime utc);
