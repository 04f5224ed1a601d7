/*
 * Tests the rtl string helpers on cp1251 text: case folding, comparison without regard to case,
 * substring search, trimming, integer parsing and printing, printf-style Format, and escaping of
 * control bytes. The _a literal turns UTF-8 source text into cp1251 bytes, so inputs and expected
 * values share one encoding.
 */
#include "rtl/ansistring.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "rtl/codepage.h"

namespace {

using namespace rtl;

TEST(RtlAnsiString, UpperAndLowerOfCyrillic) {
  // Folding covers А–Я together with Ё and the other Cyrillic letters of the code page's high
  // half, not just ASCII.
  EXPECT_EQ(AnsiUpperCase("Станция ёлка Ёж"_a), "СТАНЦИЯ ЁЛКА ЁЖ"_a);
  EXPECT_EQ(AnsiLowerCase("СТАНЦИЯ ЁЛКА Ёж"_a), "станция ёлка ёж"_a);
  EXPECT_EQ(AnsiUpperCase("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"_a), "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"_a);
  EXPECT_EQ(AnsiLowerCase("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"_a), "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"_a);
  EXPECT_EQ(AnsiUpperCase("ђѓљњќћџўјґєїіѕ"_a), "ЂЃЉЊЌЋЏЎЈҐЄЇІЅ"_a);
  EXPECT_EQ(AnsiLowerCase("ЂЃЉЊЌЋЏЎЈҐЄЇІЅ"_a), "ђѓљњќћџўјґєїіѕ"_a);
  EXPECT_EQ(AnsiUpperCase("Hello, World 123"), "HELLO, WORLD 123");
  EXPECT_EQ(AnsiLowerCase("Hello, World 123"), "hello, world 123");
  // Signs and other bytes stay.
  EXPECT_EQ(AnsiUpperCase("№ € « » —"_a), "№ € « » —"_a);
  // The length of 3 keeps the NUL in the string; NUL and the 0x98 byte, like the signs above, come
  // back unchanged.
  EXPECT_EQ(AnsiLowerCase(std::string("\0\x98\xA0", 3)), std::string("\0\x98\xA0", 3));
}

// Every cp1251 letter folds to the letter Unicode pairs it with: the table derived from the code page.
TEST(RtlAnsiString, CaseFoldingMatchesUnicodeForAllBytes) {
  for (int b = 0; b < 256; ++b) {
    // Maps each byte to its code point: ASCII bytes map to themselves, and high bytes go through
    // kCp1251High.
    char32_t u = b < 0x80 ? static_cast<char32_t>(b) : detail::kCp1251High[static_cast<size_t>(b - 0x80)];
    char32_t up = u, low = u;
    if (u >= 'a' && u <= 'z') up = u - 0x20;
    if (u >= 'A' && u <= 'Z') low = u + 0x20;
    // U+0400–U+040F pair with U+0450–U+045F at an offset of 0x50, and U+0410–U+042F pair with
    // U+0430–U+044F at 0x20. U+0490/U+0491 is the one pair outside these ranges.
    if (u >= 0x0400 && u <= 0x040F) low = u + 0x50;
    if (u >= 0x0410 && u <= 0x042F) low = u + 0x20;
    if (u >= 0x0430 && u <= 0x044F) up = u - 0x20;
    if (u >= 0x0450 && u <= 0x045F) up = u - 0x50;
    if (u == 0x0490) low = 0x0491;
    if (u == 0x0491) up = 0x0490;
    // Converts the folded code point back to a byte by reverse lookup in the table; '?' appears
    // only for a code point the table lacks.
    auto encode = [](char32_t c) -> char {
      if (c < 0x80) return static_cast<char>(c);
      for (size_t i = 0; i < 128; ++i)
        if (detail::kCp1251High[i] == c) return static_cast<char>(0x80 + i);
      return '?';
    };
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(AnsiUpperCase(one), std::string(1, encode(up))) << "byte " << b;
    EXPECT_EQ(AnsiLowerCase(one), std::string(1, encode(low))) << "byte " << b;
  }
}

TEST(RtlAnsiString, CaseFoldingIgnoresTheCLocale) {
  // The current locale is queried and saved, then restored afterwards, so later tests do not run
  // under "C" by accident.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(AnsiUpperCase("ёж"_a), "ЁЖ"_a);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(RtlAnsiString, SameText) {
  EXPECT_TRUE(AnsiSameText("Configurator", "CONFIGURATOR"));
  EXPECT_TRUE(AnsiSameText("Ёлка"_a, "ЁЛКА"_a));
  EXPECT_TRUE(AnsiSameText("ёлка"_a, "ЁЛКА"_a));
  EXPECT_TRUE(AnsiSameText("", ""));
  EXPECT_FALSE(AnsiSameText("abc", "abd"));
  EXPECT_FALSE(AnsiSameText("abc", "ab"));
  // Folding never merges е with ё, so the two compare unequal.
  EXPECT_FALSE(AnsiSameText("е"_a, "ё"_a));
}

TEST(RtlAnsiString, Pos) {
  // Returns a zero-based byte offset or npos. An empty needle gives npos rather than 0, and cp1251
  // text has one byte per letter, so "ция" is found at 4.
  EXPECT_EQ(AnsiPos("b", "abc"), 1u);
  EXPECT_EQ(AnsiPos("abc", "abc"), 0u);
  EXPECT_EQ(AnsiPos("x", "abc"), std::string_view::npos);
  EXPECT_EQ(AnsiPos("B", "abc"), std::string_view::npos);  // case matters
  EXPECT_EQ(AnsiPos("", "abc"), std::string_view::npos);
  EXPECT_EQ(AnsiPos("ция"_a, "Станция"_a), 4u);
}

TEST(RtlAnsiString, TrimAndIntToStr) {
  EXPECT_EQ(Trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim(" \t "), "");
  // Trim strips ASCII blanks and NUL bytes from the ends, but 0xA0 stays because no cp1251 byte
  // counts as blank.
  EXPECT_EQ(Trim("\xA0"
                 "x"
                 "\xA0"),
            "\xA0"
            "x"
            "\xA0");  // cp1251 bytes are no blanks
  EXPECT_EQ(Trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-15), "-15");
  // IntToStr takes a 64-bit value, so the largest long long prints in full.
  EXPECT_EQ(IntToStr(9223372036854775807LL), "9223372036854775807");
}

TEST(RtlAnsiString, TryStrToIntTable) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"15", true, 15},
      {" 15", true, 15},
      {"\t 15", true, 15},
      {"15 ", true, 15},  // surrounding blanks, as the header says
      {"+15", true, 15},
      {"-15", true, -15},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"$FF", true, 255},
      {"$ff", true, 255},
      {"0x1A", true, 26},
      {"0X1a", true, 26},
      {"-$10", true, -16},
      {"$7FFFFFFF", true, 2147483647},
      {"$FFFFFFFF", true, -1},  // 32 bits of hexadecimal as the class library takes them
      {"$100000000", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"$G", false, 0},
      {"12a", false, 0},
      {"a12", false, 0},
      {"1 2", false, 0},
      {"1.5", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},
      {"++5", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    std::optional<int32_t> v = TryStrToInt(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
    // The dereference happens only when both sides expect a value; a mismatch is already reported
    // above.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << '"' << c.text << '"';
    }
    // StrToIntDef returns the default -7 for every text that TryStrToInt rejects.
    EXPECT_EQ(StrToIntDef(c.text, -7), c.ok ? c.value : -7) << '"' << c.text << '"';
  }
}

TEST(RtlAnsiString, FormatPrintsIntoAString) {
  EXPECT_EQ(Format("%d-%s", 5, "x"), "5-x");
  EXPECT_EQ(Format("%s", ""), "");
  // "%05.1f" pads the rounded text to five characters with zeros.
  EXPECT_EQ(Format("%05.1f", 2.25), "002.2");
  std::string big(1000, 'z');
  // A 1000-character argument checks that the output is not cut off at a fixed buffer size.
  EXPECT_EQ(Format("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(Format("%s", "Станция"_a.data()), std::string("Станция"_a));
}

TEST(RtlAnsiString, EscapeControlCharsKeepsOneLine) {
  // Each byte below 0x20 and the byte 0x7F become \xHH in uppercase hex, while bytes from 0x80 up
  // are kept, so both UTF-8 and cp1251 text pass through. CR LF thus cannot start what looks like
  // a new timestamped line.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text 1:2", "plain text 1:2"},
      {"1x\r\n2026-01-01 FORGED", "1x\\x0D\\x0A2026-01-01 FORGED"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\x1f\x7f", "\\x09\\x1F\\x7F"},
      {"Станция", "Станция"},                    // UTF-8 bytes stay
      {"Станция"_a.data(), "Станция"_a.data()},  // and cp1251 ones
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlChars(c.in), c.out) << c.in;
    EXPECT_EQ(EscapeControlChars(c.in).find_first_of("\r\n"), std::string::npos);
  }
}

}  // namespace
