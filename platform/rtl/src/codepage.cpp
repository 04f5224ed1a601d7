#include "rtl/codepage.h"

#include <cstdint>

namespace rtl {

namespace {

// UTF-8 form of each cp1251 byte from 0x80 to 0xFF (every one takes 2 or 3 bytes).
struct Utf8Seq {
  unsigned char len;
  char bytes[3];
};

constexpr std::array<Utf8Seq, 128> MakeForwardTable() {
  std::array<Utf8Seq, 128> t{};
  for (size_t i = 0; i < 128; ++i) {
    char32_t c = detail::kCp1251High[i];
    if (c < 0x800) {
      t[i].len = 2;
      t[i].bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      t[i].bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      t[i].len = 3;
      t[i].bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      t[i].bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      t[i].bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return t;
}

constexpr std::array<Utf8Seq, 128> kForward = MakeForwardTable();

// The reverse lookup, built once at compile time: cp1251's high half lies in U+0098..U+04FF and
// U+2000..U+21FF, so two direct tables cover it (0 = not in cp1251).
constexpr char32_t kLowBase = 0x80, kLowEnd = 0x500, kHighBase = 0x2000, kHighEnd = 0x2200;

struct ReverseTables {
  std::array<unsigned char, kLowEnd - kLowBase> low{};
  std::array<unsigned char, kHighEnd - kHighBase> high{};
};

constexpr ReverseTables MakeReverseTables() {
  ReverseTables t;
  for (size_t i = 0; i < 128; ++i) {
    char32_t c = detail::kCp1251High[i];
    auto b = static_cast<unsigned char>(0x80 + i);
    if (c >= kLowBase && c < kLowEnd)
      t.low[c - kLowBase] = b;
    else if (c >= kHighBase && c < kHighEnd)
      t.high[c - kHighBase] = b;
    else
      throw "cp1251 table outside the reverse lookup ranges";  // fails the constant evaluation
  }
  return t;
}

constexpr ReverseTables kReverse = MakeReverseTables();

inline char EncodeCodePoint(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  unsigned char b = 0;
  if (c < kLowEnd)
    b = kReverse.low[c - kLowBase];
  else if (c >= kHighBase && c < kHighEnd)
    b = kReverse.high[c - kHighBase];
  return b ? static_cast<char>(b) : '?';
}

inline bool IsCont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view cp) {
  // Exact size first, then one pass of table lookups.
  size_t n = cp.size();
  for (char ch : cp)
    if (static_cast<unsigned char>(ch) >= 0x80) n += kForward[static_cast<unsigned char>(ch) - 0x80].len - 1u;
  std::string out(n + 2, '\0');
  char* o = out.data();
  for (char ch : cp) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      *o++ = ch;
    } else {
      const Utf8Seq& s = kForward[b - 0x80];
      o[0] = s.bytes[0];
      o[1] = s.bytes[1];
      o[2] = s.bytes[2];  // the 2 spare bytes at the end leave room for three; only len of them count
      o += s.len;
    }
  }
  out.resize(n);
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out(utf8.size(), '\0');  // never longer than the input
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    // A well-formed sequence (no overlong forms, no surrogates, at most U+10FFFF) is one character;
    // anything else costs one "?" for its first byte and decoding resumes at the next byte.
    char32_t c = 0;
    size_t len = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 < n && IsCont(p[i + 1])) {
        c = (static_cast<char32_t>(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
        len = 2;
      }
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 2 < n && IsCont(p[i + 1]) && IsCont(p[i + 2])) {
        c = (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(p[i + 1] & 0x3F) << 6) |
            (p[i + 2] & 0x3F);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 3 < n && IsCont(p[i + 1]) && IsCont(p[i + 2]) && IsCont(p[i + 3])) {
        c = (static_cast<char32_t>(b & 0x07) << 18) | (static_cast<char32_t>(p[i + 1] & 0x3F) << 12) |
            (static_cast<char32_t>(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
        if (c >= 0x10000 && c <= 0x10FFFF) len = 4;
      }
    }
    if (len == 0) {
      *o++ = '?';
      ++i;
    } else {
      *o++ = EncodeCodePoint(c);
      i += len;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace rtl
