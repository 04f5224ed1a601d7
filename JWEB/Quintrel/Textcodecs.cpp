#include "Textcodecs.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "rtl/codepage.h"

rtl::AnsiString Utf8ToAnsiText(std::string_view utf8) {
  return rtl::Utf8ToCp1251(utf8);
}

std::string AnsiToUtf8Text(std::string_view cp1251) {
  return rtl::Cp1251ToUtf8(cp1251);
}

std::string AnsiToUtf8InPlace(std::string&& cp1251) {
  // An OR over all bytes, 32 at a time in four independent words: the build's optimisation level does
  // not vectorise a byte loop, and large answers pass here whole.
  uint64_t high[4] = {};
  const char* p = cp1251.data();
  const size_t n = cp1251.size();
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int w = 0; w < 4; ++w) {
      uint64_t word;
      std::memcpy(&word, p + i + 8 * w, 8);
      high[w] |= word;
    }
  for (; i < n; ++i) high[0] |= static_cast<unsigned char>(p[i]);
  if (((high[0] | high[1] | high[2] | high[3]) & 0x8080808080808080ULL) == 0) return std::move(cp1251);
  return rtl::Cp1251ToUtf8(cp1251);
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, -1 outside it.
constexpr std::array<int8_t, 256> MakeBase64Values() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kBase64Values = MakeBase64Values();

}  // namespace

rtl::AnsiString Base64Encode(const void* bytes, size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  rtl::AnsiString out;
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += kBase64Alphabet[(v >> 6) & 0x3F];
    out += kBase64Alphabet[v & 0x3F];
  }
  const size_t rest = count - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

rtl::AnsiString Base64Encode(std::string_view bytes) {
  return Base64Encode(bytes.data(), bytes.size());
}

rtl::AnsiString Base64Decode(std::string_view text) {
  rtl::AnsiString out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;  // characters in acc
  for (char c : text) {
    const int v = kBase64Values[static_cast<unsigned char>(c)];
    if (v < 0) break;  // "=" included
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // 2 characters hold 12 bits, one whole byte; 3 hold 18 bits, two bytes; the bits left over are dropped.
  if (have == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (have == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

rtl::AnsiString UrlEncodeAll(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  rtl::AnsiString out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

bool IsValidSystemTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                       uint16_t second, uint16_t millisecond) {
  return year >= 1 && year <= 2100 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
         minute <= 59 && second <= 59 && millisecond <= 999;
}

namespace {

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// One field as strtol reads it (blanks, sign, digits; none give 0), saturated like strtol on overflow.
// The position then passes only the digits standing at it and one more character, not the blanks or sign
// strtol took: after a second blank, " 14:07" gives 14 to this field and, read again, to the next one.
long ReadField(std::string_view text, size_t& pos) {
  size_t i = pos;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr long kMax = std::numeric_limits<long>::max();
  long value = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int d = text[i] - '0';
    if (value > (kMax - d) / 10)
      overflow = true;
    else
      value = value * 10 + d;
  }
  if (overflow)
    value = negative ? std::numeric_limits<long>::min() : kMax;
  else if (negative)
    value = -value;

  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  if (pos < text.size()) ++pos;
  return value;
}

}  // namespace

rtl::TDateTime ParseDateTimeText(std::string_view text) {
  // year, month, day, hour, minute, second, millisecond
  std::array<long, 7> f{};
  size_t pos = 0;
  f[0] = ReadField(text, pos);
  for (size_t k = 1; k < f.size() && pos < text.size(); ++k) f[k] = ReadField(text, pos);

  // Out-of-range numbers must not wrap into valid 16-bit values.
  for (long v : f)
    if (v < 0 || v > 65535) return 0;
  if (f[0] < 100) f[0] += 2000;

  const auto u = [&](size_t k) { return static_cast<uint16_t>(f[k]); };
  if (!IsValidSystemTime(u(0), u(1), u(2), u(3), u(4), u(5), u(6))) return 0;
  rtl::TDateTime date, time;
  if (!rtl::TryEncodeDate(u(0), u(1), u(2), date) || !rtl::TryEncodeTime(u(3), u(4), u(5), u(6), time))
    return 0;
  // Before 1899-12-30 the day count is negative and the time of day counts away from zero.
  return date >= 0 ? date + time : date - time;
}
