/*
 * Gives a passport record its identity in two forms, a 64-bit key and the text
 * "station:type:group:number", and reads that text back into a record. The group counts toward
 * identity only for passport types 222 and 223.
 */
#include "Da_types.h"

#include <charconv>
#include <optional>

namespace {

bool GroupCounts(uint8_t passp_type) {
  return passp_type == 222 || passp_type == 223;
}

// The text up to the first colon converted, and the text after it; none without a colon or a number.
std::optional<int32_t> TakeField(std::string_view& text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto value = rtl::TryStrToInt(text.substr(0, colon));
  // The colon is consumed even when the number fails, but every caller stops at the first failure.
  text.remove_prefix(colon + 1);
  return value;
}

}  // namespace

bool IsSamePassp(const TPasspState& a, const TPasspState& b) {
  return a.Station == b.Station && a.PasspType == b.PasspType && a.Number == b.Number &&
         (!GroupCounts(a.PasspType) || a.Group == b.Group);
}

// Fields sit side by side: station 1, type 222, number 5, group 3 gives 1<<32 | 222<<24 | 5<<8 | 3
// = 8019510531. Other types take the group as 0, so records that differ only in group share a key.
uint64_t PasspKey(const TPasspState& record) {
  const uint64_t group = GroupCounts(record.PasspType) ? record.Group : 0;
  return uint64_t{record.Station} << 32 | uint64_t{record.PasspType} << 24 | uint64_t{record.Number} << 8 |
         group;
}

rtl::AnsiString PidText(const TPasspState& record) {
  // "%d:%d:%d:%d", without the formatter: every value line starts with it.
  char buf[24];
  char* p = buf;
  const unsigned fields[4] = {record.Station, record.PasspType, record.Group,
                              static_cast<uint16_t>(record.Number)};
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = ':';
    p = std::to_chars(p, buf + sizeof buf, fields[i]).ptr;
  }
  return rtl::AnsiString(buf, p);
}

int32_t ParsePidText(std::string_view text, TPasspState& record) noexcept {
  if (text.empty()) return -1;
  try {
    const auto station = TakeField(text);
    if (!station) return -1;
    record.Station = static_cast<uint8_t>(*station);
    const auto passp_type = TakeField(text);
    if (!passp_type) return -1;
    record.PasspType = static_cast<uint8_t>(*passp_type);
    const auto group = TakeField(text);
    if (!group) return -1;
    record.Group = static_cast<uint8_t>(*group);
    // The last field is the rest of the text, with no colon after it: "1:222:3:5" gives station 1,
    // type 222, group 3, number 5.
    const auto number = rtl::TryStrToInt(text);
    if (!number) return -1;
    record.Number = static_cast<uint16_t>(*number);
    return 0;
  } catch (...) {
    return -1;
  }
}
