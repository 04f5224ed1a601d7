/*
 * Reads the texts of write actions into a TPasspState record: decimal numbers that may use a comma
 * as separator, and "station:type:group:number" ids. ParseFloat does the work for both float
 * readers. LeadingFloat takes the longest leading number, while WholeFloat also refuses any text
 * after it but blanks. SetRecordValue picks the reader by the record kind and reduces discrete
 * integers to 0 or 1.
 */
#include "Writevalues.h"

#include <charconv>
#include <cmath>
#include <string>

#include "rtl/ansistring.h"

namespace {

// from_chars reads no sign "+", no leading blanks and no hexadecimal prefix; the texts here are decimal.
std::optional<float> ParseFloat(std::string text, bool whole) {
  // Commas become points so both separators parse: "3,5" reads as 3.5.
  for (char& c : text)
    if (c == ',') c = '.';
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  // Skipped here because from_chars refuses a leading "+".
  if (start < text.size() && text[start] == '+') ++start;
  double value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  auto [end, ec] =
      std::from_chars(first, last, value, std::chars_format::fixed | std::chars_format::scientific);
  if (ec != std::errc() || end == first) return std::nullopt;
  if (whole) {
    while (end < last && (*end == ' ' || *end == '\t')) ++end;
    // In whole mode only blanks may follow the number: "12 " passes, "12x" fails.
    if (end != last) return std::nullopt;
  }
  // The text is parsed as a double first, so a value past float's largest finite one is refused
  // rather than cast to infinity.
  if (!std::isfinite(value) || std::fabs(value) > 3.4028234663852886e38) return std::nullopt;
  return static_cast<float>(value);
}

}  // namespace

std::optional<float> LeadingFloat(std::string_view text) {
  return ParseFloat(std::string(text), false);
}

std::optional<float> WholeFloat(std::string_view text) {
  return ParseFloat(std::string(text), true);
}

TValueResult SetRecordValue(TPasspState& record, uint8_t kind, std::string_view text, bool whole) {
  if (kind == PASSP_KIND_ANALOG) {
    const auto v = whole ? WholeFloat(text) : LeadingFloat(text);
    if (!v) return TValueResult::BadValue;
    record.Kind = PASSP_KIND_ANALOG;
    record.Value.Analog = *v;
    return TValueResult::Ok;
  }
  if (kind == PASSP_KIND_DISCRETE) {
    const auto v = rtl::TryStrToInt(text);
    if (!v) return TValueResult::BadValue;
    record.Kind = PASSP_KIND_DISCRETE;
    record.Value.Bytes[0] = record.Value.Bytes[1] = record.Value.Bytes[2] = record.Value.Bytes[3] = 0;
    // For example, -5 and 0 store 0, while 1 and 7 store 1.
    record.Value.Discrete = *v < 1 ? 0 : 1;
    return TValueResult::Ok;
  }
  return TValueResult::BadKind;
}

bool ParseWritePid(std::string_view text, TPasspState& record) {
  std::string_view parts[4];
  // With fewer than three colons the later parts are empty. A fourth colon stays in the number
  // part: "1:2:3:4:5" leaves "4:5".
  for (int i = 0; i < 3; ++i) {
    const size_t colon = text.find(':');
    parts[i] = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  parts[3] = text;
  int32_t v[4];
  for (int i = 0; i < 4; ++i) {
    const auto n = rtl::TryStrToInt(parts[i]);
    // The bound depends on the position: 255 for the first three parts, 65535 for the number.
    if (!n || *n < 0 || *n > (i == 3 ? 65535 : 255)) return false;
    v[i] = *n;
  }
  record.Station = static_cast<uint8_t>(v[0]);
  record.PasspType = static_cast<uint8_t>(v[1]);
  record.Group = static_cast<uint8_t>(v[2]);
  record.Number = static_cast<uint16_t>(v[3]);
  return true;
}
