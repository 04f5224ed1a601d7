// cp1251 <-> UTF-8 by our own table: byte 0x98 maps to U+0098, a character cp1251 lacks and each byte of
// invalid UTF-8 become "?", so neither direction fails.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

std::string Cp1251ToUtf8(std::string_view cp);
std::string Utf8ToCp1251(std::string_view utf8);

namespace detail {
// Unicode code point of each cp1251 byte from 0x80 to 0xFF.
inline constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410,
    0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D,
    0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A,
    0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444,
    0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

consteval char EncodeCp1251(char32_t c) {
  if (c < 0x80) return static_cast<char>(c);
  for (size_t i = 0; i < kCp1251High.size(); ++i)
    if (kCp1251High[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

// A UTF-8 literal converted to cp1251 at compile time.
template <size_t N>
struct Cp1251Literal {
  char data[N]{};
  size_t size = 0;
  consteval Cp1251Literal(const char (&s)[N]) {
    size_t i = 0;
    while (i + 1 < N) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      char32_t c;
      if (b < 0x80) {
        c = b;
        i += 1;
      } else if ((b & 0xE0) == 0xC0) {
        c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        i += 2;
      } else if ((b & 0xF0) == 0xE0) {
        c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
            (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        i += 3;
      } else {
        c = '?';
        i += 4;
      }
      data[size++] = EncodeCp1251(c);
    }
  }
};
}  // namespace detail

// Bytes of a cp1251 literal; usable where a std::string_view or a std::string is expected, and
// joined with strings by "+".
class CpText {
 public:
  constexpr explicit CpText(std::string_view bytes) : bytes_(bytes) {}
  constexpr operator std::string_view() const { return bytes_; }
  operator std::string() const { return std::string(bytes_); }
  constexpr const char* data() const { return bytes_.data(); }
  constexpr size_t size() const { return bytes_.size(); }
  std::string str() const { return std::string(bytes_); }

  friend std::string operator+(const std::string& a, CpText b) { return a + std::string(b.bytes_); }
  friend std::string operator+(CpText a, const std::string& b) { return std::string(a.bytes_) + b; }
  friend std::string operator+(CpText a, const char* b) { return std::string(a.bytes_) + b; }
  friend std::string operator+(const char* a, CpText b) { return std::string(a) + std::string(b.bytes_); }
  friend std::string operator+(CpText a, CpText b) { return std::string(a.bytes_) + std::string(b.bytes_); }
  friend std::string operator+(CpText a, char b) { return std::string(a.bytes_) + b; }
  friend constexpr bool operator==(CpText a, CpText b) { return a.bytes_ == b.bytes_; }
  friend constexpr bool operator==(CpText a, std::string_view b) { return a.bytes_ == b; }
  friend bool operator==(CpText a, const std::string& b) { return a.bytes_ == b; }
  friend bool operator==(CpText a, const char* b) { return a.bytes_ == std::string_view(b); }

 private:
  std::string_view bytes_;
};

// "Текст"_a: the cp1251 bytes of a literal written in UTF-8, converted at compile time.
template <detail::Cp1251Literal L>
constexpr CpText operator""_a() {
  return CpText(std::string_view(L.data, L.size));
}

}  // namespace rtl
