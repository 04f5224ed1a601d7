// The change journal: numbered copies of passport records, oldest first, with consecutive numbers that
// run from 1 to 2147483647 and then from 1 again; and the value line that answers print for a record.
#pragma once

#include <cstdint>
#include <deque>

#include "Da_types.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"

struct TSnapShot {
  int32_t Number;
  TPasspState State;
};

inline constexpr int32_t kMaxJournalNumber = 2147483647;

// The number after n: n + 1 while n, read unsigned, is below the largest, else 1.
inline int32_t NextJournalNumber(int32_t n) {
  return static_cast<uint32_t>(n) < static_cast<uint32_t>(kMaxJournalNumber) ? n + 1 : 1;
}

// Not locked: its owner guards it.
class TJournal {
 public:
  explicit TJournal(int32_t last_number) : last_number_(last_number) {}

  int32_t LastNumber() const { return last_number_; }
  // Numbering continues from n; entries already held keep theirs.
  void SetLastNumber(int32_t n);

  // Appends a copy of the record under the next number, then drops the oldest entries beyond max_count.
  // The number is consumed only once the entry is in.
  void Append(const TPasspState& state, int32_t max_count);
  // The entry numbered n, or null.
  const TSnapShot* Find(int32_t n) const;
  void Clear();
  size_t Count() const { return entries_.size(); }

 private:
  std::deque<TSnapShot> entries_;
  int32_t last_number_;
  // Entry i is numbered first + i (cyclically) unless the numbering was reset while entries were held.
  bool consecutive_ = true;
};

// Text of the record's value: "1"/"0" for discrete values, else the float with the given decimals and
// "." as separator whatever the locale. Throws when the number cannot be formatted.
rtl::AnsiString PasspValueText(const TPasspState& record, int32_t digits);

// The local time of a record's file time as the answers print it, shifted by the zone offset in effect
// now (offset in 100 ns ticks); the current local time when the file time has no date-time, and then
// *converted (when given) is false.
rtl::AnsiString LocalTimeText(uint64_t filetime, int64_t zone_offset_ticks, bool* converted = nullptr);

// A date-time as the answers print it (the answer time format), as rtl::FormatDateTime gives it.
rtl::AnsiString AnswerDateTimeText(rtl::TDateTime dt);

// The offset of local time from UTC in effect now, in 100 ns ticks.
int64_t CurrentZoneOffsetTicks();

// <param pid="%s" val="%s" quall="%u" qualh="%u" timec="%s"/> with the value text given; *converted as
// LocalTimeText gives it.
rtl::AnsiString ValueLine(const TPasspState& record, const rtl::AnsiString& value_text,
                          int64_t zone_offset_ticks, bool* converted = nullptr);
