#include "rtl/codepage.h"

#include <algorithm>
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

// Code points of the high half sorted, each with its cp1251 byte: the reverse lookup.
struct Reverse {
  char16_t code;
  unsigned char byte;
};

constexpr std::array<Reverse, 128> MakeReverseTable() {
  std::array<Reverse, 128> t{};
  for (size_t i = 0; i < 128; ++i) t[i] = {detail::kCp1251High[i], static_cast<unsigned char>(0x80 + i)};
  // Insertion sort: std::sort is constexpr in C++20 but this keeps it obviously constant-evaluable.
  for (size_t i = 1; i < t.size(); ++i) {
    Reverse x = t[i];
    size_t j = i;
    while (j > 0 && t[j - 1].code > x.code) {
      t[j] = t[j - 1];
      --j;
    }
    t[j] = x;
  }
  return t;
}

constexpr std::array<Reverse, 128> kReverse = MakeReverseTable();

char EncodeCodePoint(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  if (c > 0xFFFF) return '?';
  auto it = std::lower_bound(kReverse.begin(), kReverse.end(), c,
                             [](const Reverse& r, char32_t v) { return r.code < v; });
  if (it != kReverse.end() && it->code == c) return static_cast<char>(it->byte);
  return '?';
}

inline bool IsCont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view cp) {
  std::string out;
  out.reserve(cp.size() + cp.size() / 2);
  const char* p = cp.data();
  const char* end = p + cp.size();
  while (p < end) {
    // Copy a run of ASCII at once.
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p > run) out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const Utf8Seq& s = kForward[static_cast<unsigned char>(*p) - 0x80];
    out.append(s.bytes, s.len);
    ++p;
  }
  return out;
}

std::string Utf8ToCp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      size_t start = i;
      while (i < n && p[i] < 0x80) ++i;
      out.append(reinterpret_cast<const char*>(p + start), i - start);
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
      out.push_back('?');
      ++i;
    } else {
      out.push_back(EncodeCodePoint(c));
      i += len;
    }
  }
  return out;
}

}  // namespace rtl
