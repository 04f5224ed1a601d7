#include "Textcodecs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rtl/codepage.h"
#include "rtl/datetime.h"

namespace {

using namespace rtl;  // the _a literal

TEST(CodePages, ConvertBothWays) {
  EXPECT_EQ(Utf8ToAnsiText("Станция №5 — ёж"), "Станция №5 — ёж"_a);
  EXPECT_EQ(AnsiToUtf8Text("Станция №5 — ёж"_a), "Станция №5 — ёж");
  EXPECT_EQ(Utf8ToAnsiText("a日b"), "a?b");  // cp1251 lacks it
  EXPECT_EQ(Utf8ToAnsiText("a\xFF"
                           "b"),
            "a?b");  // invalid UTF-8
  EXPECT_EQ(AnsiToUtf8Text("plain"), "plain");
  EXPECT_EQ(Utf8ToAnsiText(""), "");
}

// A large answer of ASCII bytes keeps its buffer; one byte above 0x7F anywhere converts the whole text.
TEST(CodePages, InPlaceConversionKeepsOnlyAsciiTexts) {
  std::string ascii(100000, 'x');
  const char* buffer = ascii.data();
  const std::string same = AnsiToUtf8InPlace(std::move(ascii));
  EXPECT_EQ(same.data(), buffer);
  EXPECT_EQ(same, std::string(100000, 'x'));
  // A byte above 0x7F in each of the words read side by side, and sizes that end inside them.
  const struct {
    size_t size, at;
  } cases[] = {{100000, 0},      {100000, 9}, {100000, 17}, {100000, 31}, {100000, 99999},
               {100003, 100002}, {11, 9},     {3, 1},       {1, 0}};
  for (const auto& c : cases) {
    std::string text(c.size, 'x');
    text[c.at] = AnsiString("ё"_a)[0];
    std::string expected(c.size, 'x');
    expected.replace(c.at, 1, "ё");
    EXPECT_EQ(AnsiToUtf8InPlace(std::move(text)), expected) << c.size << " " << c.at;
  }
  EXPECT_EQ(AnsiToUtf8InPlace(""), "");
}

struct Vector {
  std::string plain;
  std::string encoded;
};

// RFC 4648, section 10, and a few bytes that use "+", "/" and zeros.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xFF\xEF", "/+8="},
    {"\xFB\xFF\xBF", "+/+/"},
    {std::string("\0\0\0\0", 4), "AAAAAA=="},
    {"Привет"_a, "z/Do4uXy"},
};

TEST(Base64, KnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(Base64Encode(v.plain), v.encoded) << v.encoded;
    EXPECT_EQ(Base64Encode(v.plain.data(), v.plain.size()), v.encoded) << v.encoded;
    EXPECT_EQ(Base64Decode(v.encoded), v.plain) << v.encoded;
  }
  EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(Base64, DecodeStopsWhereTheAlphabetEnds) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},   // no padding, length a multiple of 4: all of it
      {"Zm9vYg", "foob"},       // no padding, 2 left over
      {"Zm9vYmE", "fooba"},     // no padding, 3 left over
      {"Zm9vY", "foo"},         // a single left-over character adds nothing
      {"Z", ""},                //
      {"Zh==", "f"},            // the unused low bits are dropped
      {"Zg==Zm9v", "f"},        // the first "=" ends it
      {"=Zm9v", ""},            //
      {"Zm9v!YmFy", "foo"},     // outside the alphabet: the rest is ignored
      {"Zm9v YmFy", "foo"},     //
      {"Zm9v\r\nYmFy", "foo"},  // line breaks are not skipped
      {"Zm9v-_Fy", "foo"},      // the URL-safe alphabet is not this one
      {"Zm9vБYmFy"_a, "foo"},   // a cp1251 letter is no ASCII letter
      {"Zm9vбYmFy"_a, "foo"},
      {"Zm9v\xFFYmFy", "foo"},
      {std::string("Zm\0vYmFy", 8), "f"},  // a zero byte ends it too; "Zm" alone is one byte
      {"AAAA", std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripOfAssortedTexts) {
  const std::string source = "Станция №5: \"ёж\" & <tag> ~\x7F\x80\xFF\x01 end"_a;
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 10; ++n) texts.push_back(source.substr(0, n));
  for (size_t n = 0; n <= 10; ++n) texts.push_back(source.substr(source.size() - n));
  texts.push_back(source);
  std::string all_high;
  for (int b = 1; b < 256; ++b) all_high.push_back(static_cast<char>(b));
  texts.push_back(all_high);

  for (const auto& t : texts) {
    const AnsiString e = Base64Encode(t);
    EXPECT_EQ(e.size(), (t.size() + 2) / 3 * 4) << t;
    EXPECT_EQ(e.find_first_of("\r\n"), AnsiString::npos);
    EXPECT_EQ(Base64Decode(e), t) << e;
  }
}

TEST(UrlEncodeAll, EveryByteEscaped) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "%61%62%63"},
      {" ", "%20"},
      {"\xE9", "%E9"},
      {"Az09", "%41%7A%30%39"},
      {"-_.~%+", "%2D%5F%2E%7E%25%2B"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"Я"_a, "%DF"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncodeAll(c.text), c.encoded) << c.encoded;
}

TEST(IsValidSystemTime, EachFieldAtItsBounds) {
  struct Fields {
    uint16_t y, mo, d, h, mi, s, ms;
  };
  const auto valid = [](const Fields& f) { return IsValidSystemTime(f.y, f.mo, f.d, f.h, f.mi, f.s, f.ms); };
  EXPECT_TRUE(valid({1, 1, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(valid({2100, 12, 31, 23, 59, 59, 999}));
  EXPECT_TRUE(valid({2023, 2, 31, 0, 0, 0, 0}));  // the day is not checked against the month here

  const Fields base{2024, 6, 15, 12, 30, 30, 500};
  ASSERT_TRUE(valid(base));
  const std::pair<const char*, Fields> invalid[] = {
      {"year 0", {0, 6, 15, 12, 30, 30, 500}},        {"year 2101", {2101, 6, 15, 12, 30, 30, 500}},
      {"month 0", {2024, 0, 15, 12, 30, 30, 500}},    {"month 13", {2024, 13, 15, 12, 30, 30, 500}},
      {"day 0", {2024, 6, 0, 12, 30, 30, 500}},       {"day 32", {2024, 6, 32, 12, 30, 30, 500}},
      {"hour 24", {2024, 6, 15, 24, 30, 30, 500}},    {"minute 60", {2024, 6, 15, 12, 60, 30, 500}},
      {"second 60", {2024, 6, 15, 12, 30, 60, 500}},  {"ms 1000", {2024, 6, 15, 12, 30, 30, 1000}},
      {"ms 65535", {2024, 6, 15, 12, 30, 30, 65535}},
  };
  for (const auto& [label, f] : invalid) EXPECT_FALSE(valid(f)) << label;
}

struct ParseCase {
  const char* text;
  std::optional<TSystemTime> expected;  // none: the result is 0
};

TSystemTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
               uint16_t ms = 0) {
  return TSystemTime{y, mo, d, h, mi, s, ms};
}

std::string Show(TDateTime dt) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt);
}

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class ParseDateTime : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDateTime, Fields) {
  const auto& c = GetParam();
  const TDateTime got = ParseDateTimeText(c.text);
  if (!c.expected) {
    EXPECT_EQ(got, 0.0) << '"' << c.text << "\" gave " << Show(got);
    return;
  }
  const TDateTime want = EncodeDateTime(*c.expected);
  EXPECT_EQ(got, want) << '"' << c.text << "\" gave " << Show(got) << ", wanted " << Show(want);
}

INSTANTIATE_TEST_SUITE_P(
    ParseDateTimeText, ParseDateTime,
    ::testing::Values(
        ParseCase{"2024-03-05 14:07:09.250", At(2024, 3, 5, 14, 7, 9, 250)},
        ParseCase{"24.3.5", At(2024, 3, 5)}, ParseCase{"2024-03-05", At(2024, 3, 5)},
        ParseCase{"2024-03-05 14:07", At(2024, 3, 5, 14, 7)},
        ParseCase{"2024/3/5T7:8:9,4", At(2024, 3, 5, 7, 8, 9, 4)},  // any one character separates
        ParseCase{"2024-3-5-", At(2024, 3, 5)},                     // a separator at the end
        ParseCase{"2024-03-05 14:07:09.250.999", At(2024, 3, 5, 14, 7, 9, 250)},  // past ms: ignored
        // Two blanks: the second is a leading blank of the hour, which passes over that blank only, so
        // the minute reads "14" again and the second gets the 07.
        ParseCase{"2024-03-05  14:07", At(2024, 3, 5, 14, 14, 7)},
        // A sign is taken by the number but passed over alone: the next field reads its digits again.
        ParseCase{"2024-03-05 +14:07", At(2024, 3, 5, 14, 14, 7)}, ParseCase{"2024-+3-05", At(2024, 3, 3, 5)},
        // A leading blank before the year is passed over alone, and the month then reads 2024.
        ParseCase{" 2024-03-05", std::nullopt},
        // Years below 100 are in this century; 100 and up are taken as they stand.
        ParseCase{"0-1-1", At(2000, 1, 1)}, ParseCase{"99-12-31", At(2099, 12, 31)},
        ParseCase{"100-1-1", At(100, 1, 1)},
        ParseCase{"2100-12-31 23:59:59.999", At(2100, 12, 31, 23, 59, 59, 999)},
        ParseCase{"2024-02-29", At(2024, 2, 29)},
        // Out of range.
        ParseCase{"2101-01-01", std::nullopt}, ParseCase{"2024-13-05", std::nullopt},
        ParseCase{"2024-03-05 24:00", std::nullopt}, ParseCase{"2024-03-05 14:60", std::nullopt},
        ParseCase{"2024-03-05 14:07:09.1000", std::nullopt}, ParseCase{"2024-00-05", std::nullopt},
        ParseCase{"2024-03-00", std::nullopt},
        // Days the calendar lacks.
        ParseCase{"2024-04-31", std::nullopt}, ParseCase{"2023-02-29", std::nullopt},
        ParseCase{"2100-02-29", std::nullopt},
        // Missing fields are 0, and month or day 0 is invalid.
        ParseCase{"", std::nullopt}, ParseCase{"2024", std::nullopt}, ParseCase{"2024-03", std::nullopt},
        ParseCase{"abc", std::nullopt},
        // Numbers outside 0..65535 do not wrap into valid values.
        ParseCase{"2024-03-05 -1:00", std::nullopt}, ParseCase{"2024--1-05", std::nullopt},
        ParseCase{"2024-03-05 14:65536", std::nullopt},    // would wrap to minute 0
        ParseCase{"65536-3-5", std::nullopt},              // would wrap to year 0, then 2000
        ParseCase{"67560-3-5", std::nullopt},              // would wrap to 2024
        ParseCase{"2024-3-5 0:0:0.66535", std::nullopt},   // would wrap to 999 ms
        ParseCase{"2024-3-5 0:0:0.-65036", std::nullopt},  // would wrap to 500 ms
        ParseCase{"99999999999999999999999-3-5", std::nullopt}));

TEST(ParseDateTimeText, DayCountAndTimeFraction) {
  EXPECT_DOUBLE_EQ(ParseDateTimeText("1900-01-01"), 2.0);
  EXPECT_DOUBLE_EQ(ParseDateTimeText("1899-12-31 18:00"), 1.75);
  // Before the epoch the time of day counts away from zero, as the class library keeps it.
  EXPECT_DOUBLE_EQ(ParseDateTimeText("1899-12-29 06:00"), -1.25);
  EXPECT_DOUBLE_EQ(ParseDateTimeText("2024-03-05 12:00"), 45356.5);
}

}  // namespace
