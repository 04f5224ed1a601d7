/*
 * Keeps the change journal's numbered entries and prints record values and times for answers.
 * Append numbers each copy from last_number_ and trims the oldest entries, and Find turns a number
 * into a deque index by arithmetic while consecutive_ holds, or else scans. Times are file times,
 * 100 ns ticks from 1601-01-01, shifted by a zone offset in ticks. With the default answer format
 * AnswerTimeText writes them directly; any other format goes through rtl::FormatDateTime.
 */
#include "Journal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "Webmodule.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"

namespace {

constexpr int64_t kTicksPerMs = 10000;
// 10000-01-01: the first day a date-time cannot hold.
constexpr rtl::TDateTime kEndOfDates = 2958466.0;
constexpr std::string_view kAnswerTimeFormat = "yyyy-mm-dd hh:nn:ss.zzz";

void AppendUnsigned(rtl::AnsiString& out, unsigned v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes exactly width digits, zero-padded from the right, so 7 at width 2 gives "07"; any higher
// digits are dropped.
char* PutDigits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

// "yyyy-mm-dd hh:nn:ss.zzz" of a file time, in whole milliseconds; the answers format each value's time
// with it, so it skips the general formatter.
rtl::AnsiString AnswerTimeText(uint64_t filetime) {
  constexpr int64_t kMsPerDay = 86400000;
  constexpr int64_t kDays1601To1970 = 134774;
  const auto ms = static_cast<int64_t>(filetime / kTicksPerMs);
  const int64_t day_ms = ms % kMsPerDay;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = ms / kMsPerDay - kDays1601To1970 + 719468;
  // Adding 719468 counts days from 0000-03-01, so a leap day ends each year; era is the 400-year
  // cycle of 146097 days, doe the day in it, yoe the year in it, doy the day from March 1 and mp
  // the month from March. For 1970-01-01: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10,
  // giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const auto year = static_cast<unsigned>(yoe + era * 400 + (month <= 2));
  char buf[23];
  char* p = PutDigits(buf, year, 4);
  *p++ = '-';
  p = PutDigits(p, month, 2);
  *p++ = '-';
  p = PutDigits(p, day, 2);
  *p++ = ' ';
  p = PutDigits(p, static_cast<unsigned>(day_ms / 3600000), 2);
  *p++ = rtl::kTimeSeparator;
  p = PutDigits(p, static_cast<unsigned>(day_ms / 60000 % 60), 2);
  *p++ = rtl::kTimeSeparator;
  p = PutDigits(p, static_cast<unsigned>(day_ms / 1000 % 60), 2);
  *p++ = '.';
  PutDigits(p, static_cast<unsigned>(day_ms % 1000), 3);
  return rtl::AnsiString(buf, sizeof buf);
}

}  // namespace

void TJournal::SetLastNumber(int32_t n) {
  // Entries already held keep the old numbering, so the next entry may not follow the newest one
  // and Find must stop computing indexes; with none held nothing changes.
  if (!entries_.empty()) consecutive_ = false;
  last_number_ = n;
}

void TJournal::Append(const TPasspState& state, int32_t max_count) {
  // Summed in 64 bits, so a last number of 2147483647 gives 2147483648 and wraps to 1 without
  // overflow; a negative last number also restarts at 1.
  const int64_t sum = int64_t{last_number_} + 1;
  const int32_t number = sum < 1 || sum > kMaxJournalNumber ? 1 : static_cast<int32_t>(sum);
  if (!entries_.empty() && number != NextJournalNumber(entries_.back().Number)) consecutive_ = false;
  entries_.push_back(TSnapShot{number, state});
  last_number_ = number;
  // A negative max_count keeps nothing: the entry is numbered and dropped at once, and the empty
  // journal counts as consecutive again.
  const auto keep = static_cast<size_t>(std::max(max_count, 0));
  while (entries_.size() > keep) entries_.pop_front();
  if (entries_.empty()) consecutive_ = true;
}

const TSnapShot* TJournal::Find(int32_t n) const {
  if (entries_.empty() || n < 1) return nullptr;
  if (consecutive_) {
    // Offset from the oldest number, negative only across the wrap from 2147483647 to 1: with
    // entries 2147483646, 2147483647 and 1, looking up 1 gives 1 - 2147483646 + 2147483647 = 2.
    int64_t i = int64_t{n} - entries_.front().Number;
    if (i < 0) i += kMaxJournalNumber;
    if (i >= static_cast<int64_t>(entries_.size())) return nullptr;
    const TSnapShot& e = entries_[static_cast<size_t>(i)];
    return e.Number == n ? &e : nullptr;
  }
  for (const TSnapShot& e : entries_)
    if (e.Number == n) return &e;
  return nullptr;
}

void TJournal::Clear() {
  entries_.clear();
  consecutive_ = true;
}

rtl::AnsiString PasspValueText(const TPasspState& record, int32_t digits) {
  if (record.Kind == PASSP_KIND_DISCRETE) return record.Value.Discrete != 0 ? "1" : "0";
  // printf takes a negative precision as none given.
  if (digits < 0) digits = 6;
  const double value = record.Value.Analog;
  // Past the last non-zero decimal of any float only zeros follow; those are added as text.
  constexpr int kExactDigits = 160;
  // Up to 160 decimals come from to_chars, whose fixed format always uses "."; any further
  // decimals are appended as zeros below. For example, 2.5 with 2 digits gives "2.50".
  const int exact = std::min(digits, kExactDigits);
  char buf[48 + kExactDigits];  // the largest float has 39 digits before the point
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, exact);
  if (r.ec != std::errc()) throw rtl::EConvertError("value does not format");
  rtl::AnsiString text(buf, r.ptr);
  if (digits > exact && std::isfinite(value)) text.append(static_cast<size_t>(digits - exact), '0');
  return text;
}

int64_t CurrentZoneOffsetTicks() {
  // The bias is in minutes with the opposite sign to the offset: a bias of -180 gives 180 minutes,
  // which is 108000000000 ticks.
  return -int64_t{rtl::CurrentTimeZoneBias()} * 60 * 1000 * kTicksPerMs;
}

rtl::AnsiString LocalTimeText(uint64_t filetime, int64_t zone_offset_ticks, bool* converted) {
  if (converted) *converted = true;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto ft = static_cast<int64_t>(filetime);
  // The file time must fit a signed 64-bit value, and with a positive offset the sum must not
  // overflow; a negative offset cannot overflow, since ft is not negative here.
  if (filetime <= kMax &&
      (zone_offset_ticks <= 0 || ft <= std::numeric_limits<int64_t>::max() - zone_offset_ticks)) {
    int64_t local = ft + zone_offset_ticks;
    if (local >= 0) {
      // The system time that the conversion goes through holds whole milliseconds.
      local -= local % kTicksPerMs;
      const rtl::TDateTime dt = rtl::FileTimeToDateTime(static_cast<uint64_t>(local));
      if (dt < kEndOfDates) {
        if (AnswerTimeFormat == kAnswerTimeFormat) return AnswerTimeText(static_cast<uint64_t>(local));
        return rtl::FormatDateTime(AnswerTimeFormat, dt);
      }
    }
  }
  if (converted) *converted = false;
  return rtl::FormatDateTime(AnswerTimeFormat, rtl::Now());
}

rtl::AnsiString AnswerDateTimeText(rtl::TDateTime dt) {
  constexpr int64_t kMsPerDay = 86400000;
  // Days from 1601-01-01 to 1899-12-30 (134774 to 1970, minus 25569); they turn the date-time's
  // milliseconds into a file time.
  constexpr int64_t kDays1601To1899 = 109205;
  // Rounded to the millisecond as the general formatter rounds; dates before 1899-12-30 count their
  // time backwards there, so they take the general path.
  if (AnswerTimeFormat == kAnswerTimeFormat && dt >= 0 && dt < kEndOfDates) {
    const int64_t ms = std::llround(dt * static_cast<double>(kMsPerDay));
    if (ms < static_cast<int64_t>(kEndOfDates) * kMsPerDay)
      return AnswerTimeText(static_cast<uint64_t>(ms + kDays1601To1899 * kMsPerDay) * kTicksPerMs);
  }
  return rtl::FormatDateTime(AnswerTimeFormat, dt);
}

rtl::AnsiString ValueLine(const TPasspState& record, const rtl::AnsiString& value_text,
                          int64_t zone_offset_ticks, bool* converted) {
  rtl::AnsiString line;
  line.reserve(96);
  line += "<param pid=\"";
  line += PidText(record);
  line += "\" val=\"";
  line += value_text;
  line += "\" quall=\"";
  AppendUnsigned(line, record.QualLow);
  line += "\" qualh=\"";
  AppendUnsigned(line, record.QualHigh);
  line += "\" timec=\"";
  line += LocalTimeText(record.Time, zone_offset_ticks, converted);
  line += "\"/>";
  return line;
}
