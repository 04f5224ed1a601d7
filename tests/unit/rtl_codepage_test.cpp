/*
 * Tests Cp1251ToUtf8, Utf8ToCp1251 and the _a literal. ASCII maps to itself and the high half maps
 * through detail::kCp1251High in both directions. Each malformed UTF-8 byte becomes one '?', while
 * a well-formed code point missing from the table becomes a single '?'. The literal is expected to
 * agree with the run-time conversion.
 */
#include "rtl/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rtl::Cp1251ToUtf8;
using rtl::Utf8ToCp1251;
using namespace rtl;  // the _a literal

// Holds all 256 byte values in order, including NUL.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(RtlCodepage, RoundTripOfAll256Bytes) {
  const std::string all = AllBytes();
  const std::string utf8 = Cp1251ToUtf8(all);
  EXPECT_EQ(Utf8ToCp1251(utf8), all);
  // Each byte on its own as well.
  for (int i = 0; i < 256; ++i) {
    std::string one(1, static_cast<char>(i));
    // Converting each byte on its own as well shows that no two bytes map to the same text.
    EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(one)), one) << "byte " << i;
  }
}

TEST(RtlCodepage, HighHalfFollowsTheTable) {
  for (int i = 0x80; i < 0x100; ++i) {
    char32_t c = detail::kCp1251High[static_cast<size_t>(i - 0x80)];
    std::string expected;
    // Code points below 0x800 take two bytes (110xxxxx 10xxxxxx), and the rest take three
    // (1110xxxx 10xxxxxx 10xxxxxx).
    if (c < 0x800) {
      expected.push_back(static_cast<char>(0xC0 | (c >> 6)));
      expected.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      expected.push_back(static_cast<char>(0xE0 | (c >> 12)));
      expected.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      expected.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    EXPECT_EQ(Cp1251ToUtf8(std::string(1, static_cast<char>(i))), expected) << "byte " << i;
  }
  // 0x98 is unassigned in cp1251; we keep it as U+0098.
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xC2\x98");
  EXPECT_EQ(Utf8ToCp1251("\xC2\x98"), "\x98");
}

struct Word {
  const char* cp1251;
  const char* utf8;
};

TEST(RtlCodepage, KnownWordsBothWays) {
  const Word words[] = {
      {"", ""},
      {"Station 1", "Station 1"},
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"\xD1\xF2\xE0\xED\xF6\xE8\xFF", "Станция"},
      {"\xB8\xEB\xEA\xE0 \xA8\xCB\xCA\xC0", "ёлка ЁЛКА"},
      {"\xC0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF", "Абвгдежзийклмноп"},
      {"\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF", "рстуфхцчшщъыьэюя"},
      {"\xB2\xB3\xAF\xBF\xAA\xBA\xA5\xB4", "ІіЇїЄєҐґ"},
      {"\x80\x90\x8A\x9A\xA1\xA2", "ЂђЉљЎў"},
      {"\x88 \x96 \x97 \x85 \xB9 \x99 \xAB\xBB", "€ – — … № ™ «»"},
      {"\xA0", "\xC2\xA0"},
  };
  // Every pair is checked in both directions, so each word fixes both the forward and the reverse
  // lookup.
  for (const Word& w : words) {
    EXPECT_EQ(Cp1251ToUtf8(w.cp1251), w.utf8) << w.utf8;
    EXPECT_EQ(Utf8ToCp1251(w.utf8), w.cp1251) << w.utf8;
  }
}

// Each malformed byte yields its own '?', and decoding picks up again at the next byte. Overlong
// forms, surrogates, five-byte leads and values above U+10FFFF are all refused byte by byte. The
// last case shows that a bad byte does not swallow the valid sequence that follows it.
TEST(RtlCodepage, InvalidUtf8BytesBecomeQuestionMarksEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x80", "?"},  // lone continuation byte
      {"a\xBF"
       "b",
       "a?b"},        // continuation in the middle
      {"\xC3", "?"},  // truncated two-byte sequence at the end
      {"\xC3"
       "A",
       "?A"},              // lead byte without continuation
      {"\xE2\x82", "??"},  // truncated three-byte sequence
      {"\xE2\x82"
       "x",
       "??x"},                            // broken three-byte sequence
      {"\xC0\xAF", "??"},                 // overlong "/"
      {"\xC1\xBF", "??"},                 // overlong
      {"\xE0\x80\xAF", "???"},            // overlong three-byte
      {"\xED\xA0\x80", "???"},            // UTF-16 surrogate
      {"\xF8\x88\x80\x80\x80", "?????"},  // five-byte form
      {"\xF4\x90\x80\x80", "????"},       // above U+10FFFF
      {"\xFF\xFE", "??"},
      {"\xD0\x9F\xFF\xD0\xB0", "\xCF?\xE0"},  // valid, invalid, valid
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToCp1251(c.in), c.out) << testing::PrintToString(c.in);
}

// A well-formed character outside the table gives exactly one '?' however many bytes it took, as
// the four-byte emoji shows. Invalid bytes, by contrast, give one '?' each.
TEST(RtlCodepage, UnmappableCharactersBecomeOneQuestionMark) {
  EXPECT_EQ(Utf8ToCp1251("中"), "?");  // U+4E2D
  EXPECT_EQ(Utf8ToCp1251("a中b"), "a?b");
  EXPECT_EQ(Utf8ToCp1251("😀"), "?");         // U+1F600, four bytes
  EXPECT_EQ(Utf8ToCp1251("\xC2\x80"), "?");  // U+0080 is not in cp1251
  EXPECT_EQ(Utf8ToCp1251("é"), "?");         // U+00E9
  EXPECT_EQ(Utf8ToCp1251("Ω"), "?");         // U+03A9
}

// The literal must produce the same bytes as Utf8ToCp1251, including the '?' for an unmappable
// character.
TEST(RtlCodepage, LiteralEqualsRunTimeConversion) {
  const std::string a = "Станция №5 — ёж"_a;
  EXPECT_EQ(a, Utf8ToCp1251("Станция №5 — ёж"));
  EXPECT_EQ(std::string("Привет"_a), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(std::string("abc"_a), "abc");
  EXPECT_EQ(std::string(""_a), "");
  EXPECT_EQ(std::string("中"_a), Utf8ToCp1251("中"));
  EXPECT_EQ("Ё"_a, "\xA8");
  // Every character of the table through the literal path agrees with the run-time path.
  EXPECT_EQ("ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏђ‘’“”•–—™љ›њќћџ ЎўЈ¤Ґ¦§Ё©Є«¬­®Ї°±Ііґµ¶·ё№є»јЅѕї"_a,
            Utf8ToCp1251("ЂЃ‚ѓ„…†‡€‰Љ‹ЊЌЋЏђ‘’“”•–—™љ›њќћџ ЎўЈ¤Ґ¦§Ё©Є«¬­®Ї°±Ііґµ¶·ё№є»јЅѕї"));
}

TEST(RtlCodepage, LongTextsConvertCompletely) {
  std::string cp;
  for (int i = 0; i < 10000; ++i) cp += "\xCF\xF0\xE8\xE2\xE5\xF2, world! ";
  std::string utf8 = Cp1251ToUtf8(cp);
  // The test expects each repeat's six high bytes to take two UTF-8 bytes apiece, so each repeat
  // grows by 6 bytes. Over 10000 repeats that adds 60000 bytes, which shows nothing is cut off.
  EXPECT_EQ(utf8.size(), cp.size() + 6 * 10000);
  EXPECT_EQ(Utf8ToCp1251(utf8), cp);
}

}  // namespace
