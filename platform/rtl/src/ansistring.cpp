/*
 * Text helpers on cp1251 byte strings: case mapping through two 256-entry tables built at compile
 * time, case-blind comparison and search, trimming, integer parsing with the class library's
 * hexadecimal forms, printf-style formatting and escaping of control bytes. Every function works
 * byte by byte, so a cp1251 letter is one byte and no code-page conversion happens here.
 */
#include "rtl/ansistring.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace rtl {

namespace {

// Upper- and lower-case pairs of cp1251 besides ASCII and 0xC0-0xDF / 0xE0-0xFF.
constexpr unsigned char kCyrillicPairs[][2] = {
    {0x80, 0x90},  // Ђ ђ
    {0x81, 0x83},  // Ѓ ѓ
    {0x8A, 0x9A},  // Љ љ
    {0x8C, 0x9C},  // Њ њ
    {0x8D, 0x9D},  // Ќ ќ
    {0x8E, 0x9E},  // Ћ ћ
    {0x8F, 0x9F},  // Џ џ
    {0xA1, 0xA2},  // Ў ў
    {0xA3, 0xBC},  // Ј ј
    {0xA5, 0xB4},  // Ґ ґ
    {0xA8, 0xB8},  // Ё ё
    {0xAA, 0xBA},  // Є є
    {0xAF, 0xBF},  // Ї ї
    {0xB2, 0xB3},  // І і
    {0xBD, 0xBE},  // Ѕ ѕ
};

// Indexed by byte value; each entry holds the byte's other-case form, or the byte itself when it
// has none.
struct CaseTables {
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
};

// Starts from identity so digits, punctuation and uncased bytes map to themselves, then adds ASCII
// letters, the contiguous Cyrillic block (lower 0xE0-0xFF, upper 0x20 below) and the scattered
// pairs: upper[0xB8] becomes 0xA8 and lower[0xA8] becomes 0xB8.
constexpr CaseTables MakeCaseTables() {
  CaseTables t;
  for (int i = 0; i < 256; ++i) {
    t.upper[i] = static_cast<unsigned char>(i);
    t.lower[i] = static_cast<unsigned char>(i);
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t.upper[c] = static_cast<unsigned char>(c - 0x20);
    t.lower[c - 0x20] = static_cast<unsigned char>(c);
  }
  for (int c = 0xE0; c <= 0xFF; ++c) {
    t.upper[c] = static_cast<unsigned char>(c - 0x20);
    t.lower[c - 0x20] = static_cast<unsigned char>(c);
  }
  for (const auto& p : kCyrillicPairs) {
    t.upper[p[1]] = p[0];
    t.lower[p[0]] = p[1];
  }
  return t;
}

constexpr CaseTables kCase = MakeCaseTables();

inline unsigned char Lower(char c) {
  return kCase.lower[static_cast<unsigned char>(c)];
}

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

AnsiString AnsiUpperCase(std::string_view s) {
  AnsiString out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i)
    out[i] = static_cast<char>(kCase.upper[static_cast<unsigned char>(s[i])]);
  return out;
}

AnsiString AnsiLowerCase(std::string_view s) {
  AnsiString out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i)
    out[i] = static_cast<char>(kCase.lower[static_cast<unsigned char>(s[i])]);
  return out;
}

// Equal only when the lengths match and every byte has the same lower-case form, so "ЁЛКА" and
// "ёлка" compare equal.
bool AnsiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

size_t AnsiPos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return std::string_view::npos;  // the class library finds nothing for an empty text
  return s.find(sub);
}

// Drops every byte at or below the space, control bytes included, from both ends; bytes from 0x80
// up compare above ' ' as unsigned and are kept.
AnsiString Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return AnsiString(s.substr(b, e - b));
}

AnsiString IntToStr(int64_t v) {
  return std::to_string(v);
}

// Blanks here are only space and tab; after an optional sign comes decimal, or hexadecimal after
// "$" or "0x". An empty body, a stray character or an out-of-range value gives nullopt.
std::optional<int32_t> TryStrToInt(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && IsBlank(s[i])) ++i;
  size_t e = n;
  while (e > i && IsBlank(s[e - 1])) --e;

  bool negative = false;
  if (i < e && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= e) return std::nullopt;

  bool hex = false;
  if (s[i] == '$') {
    hex = true;
    ++i;
  } else if (e - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= e) return std::nullopt;

  uint64_t v = 0;
  if (hex) {
    // As the class library does, up to 32 bits of hexadecimal are taken as the bit pattern: "$FFFFFFFF" is
    // -1.
    for (; i < e; ++i) {
      char c = s[i];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      v = v * 16 + d;
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    uint32_t bits = static_cast<uint32_t>(v);
    // A sign negates the bit pattern: "-$1" gives 0xFFFFFFFF, which is -1.
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }

  for (; i < e; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // 2147483648 is still allowed here so that "-2147483648" parses; the positive case is rejected
    // after the loop.
    if (v > 2147483648ull) return std::nullopt;
  }
  if (negative) return static_cast<int32_t>(-static_cast<int64_t>(v));
  if (v > 2147483647ull) return std::nullopt;
  return static_cast<int32_t>(v);
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  return TryStrToInt(s).value_or(def);
}

// Formats into a 256-byte stack buffer first; when vsnprintf reports a longer result, formats
// again into a string of exactly that length, using the copy ap2 since the first pass consumed ap.
// A negative return gives an empty string.
AnsiString Format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return AnsiString();
  }
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    return AnsiString(buf, static_cast<size_t>(n));
  }
  AnsiString out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

// Each byte below 0x20 and 0x7F becomes "\x" plus two upper-case hex digits, a tab giving "\x09";
// bytes from 0x80 up pass through, so cp1251 letters stay readable.
AnsiString EscapeControlChars(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  AnsiString out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace rtl
