/*
 * Tests the parser that turns one filter entry into a parameterised SQL condition and the literal
 * values to bind. ParseEventFilter takes the entry and the number of its first placeholder. It
 * returns an empty optional for anything outside its grammar. On success, Condition names columns
 * through EventAttrNames and EventAttrToColumn and holds placeholders :F<n> counted on from that
 * number, and Values holds the literals in the same order. Entries of one statement are chained by
 * starting the next one at First + Values.size(). Limits on entry size, nesting depth and literal
 * count are checked, as is the CP1251 refusal message.
 */
#include "Eventfilter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "rtl/codepage.h"

namespace {

using namespace rtl;  // the _a literal

// "I5", "D-1.25|-1.25" (value|text as written), "Tabc": one line per value, so a mismatch reads plainly.
std::string Describe(const TFilterValue& v) {
  // Decimals keep both the parsed double, printed with 17 significant digits so 0.10 shows as
  // 0.10000000000000001, and the text as written. "?" is returned only for a kind outside the
  // three handled here.
  switch (v.Kind) {
    case TFilterValue::TKind::Integer:
      return "I" + IntToStr(v.Integer);
    case TFilterValue::TKind::Decimal:
      return Format("D%.17g|", v.Decimal) + v.Text;
    case TFilterValue::TKind::Text:
      return "T" + v.Text;
  }
  return "?";
}

// Converts a value list to one string per value, so whole lists compare with EXPECT_EQ.
std::vector<std::string> Describe(const std::vector<TFilterValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(Describe(v));
  return out;
}

// EventAttrNames must hold exactly these 26 names in this order, and each must map to its column.
// The size assertion stops the loop from indexing past the shorter array. Among the names that
// must not map is "text" followed by a NUL byte, which shows the lookup compares the full string
// length.
TEST(EventfilterColumns, MapsExactlyTheTwentySixNames) {
  const std::pair<std::string, std::string> map[] = {
      {"groupid", "GROUP_ID"},
      {"clientid", "CLIENT_ID"},
      {"timestamp", "EVENT_TIMESTAMP"},
      {"dateutc", "EVENT_DATE_UTC"},
      {"timeutc", "EVENT_TIME_UTC"},
      {"datelocal", "EVENT_DATE_LOCAL"},
      {"timelocal", "EVENT_TIME_LOCAL"},
      {"text", "EVENT_TEXT"},
      {"number", "NUMBER"},
      {"user", "USER_NAME"},
      {"etype", "EVENT_TYPE"},
      {"guid", "ALARM_GUID"},
      {"cipher", "ALARM_CIPHER"},
      {"value", "ALARM_VALUE"},
      {"atype", "ALARM_TYPE"},
      {"priority", "ALARM_PRIORITY"},
      {"ack", "ALARM_ACK"},
      {"acktime", "ALARM_ACK_TIME"},
      {"auser", "ALARM_ACK_USER"},
      {"pstationid", "STATIONID"},
      {"pptype", "PASSPTYPE"},
      {"pgroupid", "GROUPID"},
      {"ppid", "PASSPID"},
      {"ptime", "PASSPTIME"},
      {"aetime", "ALARM_END_TIME"},
      {"coment", "COMMENTS"},
  };
  ASSERT_EQ(EventAttrNames.size(), std::size(map));
  for (size_t i = 0; i < std::size(map); ++i) {
    EXPECT_EQ(EventAttrNames[i], map[i].first) << i;
    EXPECT_EQ(EventAttrToColumn(map[i].first), map[i].second);
  }
  // Exact match only: no case folding, no trimming, no prefixes, column names are not attributes.
  for (const std::string& other :
       {std::string(), std::string("TEXT"), std::string("Text"), std::string(" text"), std::string("text "),
        std::string("tex"), std::string("texts"), std::string("EVENT_TEXT"), std::string("comment"),
        std::string("text\0", 5)})
    EXPECT_EQ(EventAttrToColumn(other), "") << other;
}

// One accepted entry: the expected Condition and the expected Describe strings of its Values.
struct AcceptedCase {
  std::string entry;
  std::string condition;
  std::vector<std::string> values;
};

// The parser rewrites != as <>, upper-cases keywords with single blanks and adds blanks around
// parentheses. It takes tabs, CR and LF between tokens, and needs no blank after a quote or before
// "(". Integers may be signed, lose leading zeros ("007" gives 7) and cover the whole int64 range.
// Decimals keep the text as written, sign included.
TEST(EventfilterAccepts, GivesConditionAndLiterals) {
  const AcceptedCase cases[] = {
      {"groupid=7", "GROUP_ID = :F1", {"I7"}},
      {"text='a'", "EVENT_TEXT = :F1", {"Ta"}},
      {"number <> 5", "NUMBER <> :F1", {"I5"}},
      {"number!=5", "NUMBER <> :F1", {"I5"}},
      {"number<5", "NUMBER < :F1", {"I5"}},
      {"number<=5", "NUMBER <= :F1", {"I5"}},
      {"number>5", "NUMBER > :F1", {"I5"}},
      {"priority>=2", "ALARM_PRIORITY >= :F1", {"I2"}},
      {"number>-5", "NUMBER > :F1", {"I-5"}},
      {"value = +3", "ALARM_VALUE = :F1", {"I3"}},
      {"value = -1.25", "ALARM_VALUE = :F1", {"D-1.25|-1.25"}},
      {"value=0.10", "ALARM_VALUE = :F1", {"D0.10000000000000001|0.10"}},
      {"value=+2.5", "ALARM_VALUE = :F1", {"D2.5|+2.5"}},
      {"number=007", "NUMBER = :F1", {"I7"}},
      {"number = 9223372036854775807", "NUMBER = :F1", {"I9223372036854775807"}},
      {"number = -9223372036854775808", "NUMBER = :F1", {"I-9223372036854775808"}},
      {"text LIKE 'Авария%'"_a, "EVENT_TEXT LIKE :F1", {"TАвария%"_a}},
      {"text not like '%x%'", "EVENT_TEXT NOT LIKE :F1", {"T%x%"}},
      {"ack IS NULL", "ALARM_ACK IS NULL", {}},
      {"ack is NoT nUlL", "ALARM_ACK IS NOT NULL", {}},
      {"atype IN (1, 2,3)", "ALARM_TYPE IN (:F1, :F2, :F3)", {"I1", "I2", "I3"}},
      {"atype NoT In ('a' , 1.5)", "ALARM_TYPE NOT IN (:F1, :F2)", {"Ta", "D1.5|1.5"}},
      {"number BETWEEN 1 AND 10", "NUMBER BETWEEN :F1 AND :F2", {"I1", "I10"}},
      // The AND of BETWEEN belongs to it; the next one joins terms.
      {"number between 1 and 10 and text='x'",
       "NUMBER BETWEEN :F1 AND :F2 AND EVENT_TEXT = :F3",
       {"I1", "I10", "Tx"}},
      {"text='a' OR text='b' AND ack is null",
       "EVENT_TEXT = :F1 OR EVENT_TEXT = :F2 AND ALARM_ACK IS NULL",
       {"Ta", "Tb"}},
      {"NOT (ack IS NULL OR number=1)", "NOT (ALARM_ACK IS NULL OR NUMBER = :F1)", {"I1"}},
      {"not not number=1", "NOT NOT NUMBER = :F1", {"I1"}},
      {"((number=1))and(text='y')", "((NUMBER = :F1)) AND (EVENT_TEXT = :F2)", {"I1", "Ty"}},
      {"\tnumber\r\n=\n1 ", "NUMBER = :F1", {"I1"}},
      {"number IN (1,2)OR text='a'AND(ack IS NULL)",
       "NUMBER IN (:F1, :F2) OR EVENT_TEXT = :F3 AND (ALARM_ACK IS NULL)",
       {"I1", "I2", "Ta"}},
      // Texts: '' is a quote, anything else inside is the value's, never statement text.
      {"text='it''s'", "EVENT_TEXT = :F1", {"Tit's"}},
      {"text=''''", "EVENT_TEXT = :F1", {"T'"}},
      {"text=''", "EVENT_TEXT = :F1", {"T"}},
      {"text='a'' OR 1=1 --'", "EVENT_TEXT = :F1", {"Ta' OR 1=1 --"}},
      {"text='x;DROP TABLE list_events /* :F2 */'",
       "EVENT_TEXT = :F1",
       {"Tx;DROP TABLE list_events /* :F2 */"}},
      {"user='Иванов И.И.'"_a, "USER_NAME = :F1", {"TИванов И.И."_a}},
      {"coment='two\r\nlines'", "COMMENTS = :F1", {"Ttwo\r\nlines"}},
      {std::string("text='a\0b'", 10), "EVENT_TEXT = :F1", {std::string("Ta\0b", 4)}},
  };
  // Every case starts at 1, so placeholders begin at :F1 and First is 1.
  for (const auto& c : cases) {
    const auto f = ParseEventFilter(c.entry, 1);
    ASSERT_TRUE(f.has_value()) << c.entry;
    EXPECT_EQ(f->Condition, c.condition) << c.entry;
    EXPECT_EQ(Describe(f->Values), c.values) << c.entry;
    EXPECT_EQ(f->First, 1);
  }
}

TEST(EventfilterAccepts, EveryAttributeOfTheMap) {
  // Building each entry from EventAttrNames makes the parser and the attribute map agree on every
  // name.
  for (const std::string_view attr : EventAttrNames) {
    const std::string entry = std::string(attr) + " IS NOT NULL";
    const auto f = ParseEventFilter(entry, 1);
    ASSERT_TRUE(f.has_value()) << entry;
    EXPECT_EQ(f->Condition, EventAttrToColumn(attr) + " IS NOT NULL");
  }
}

TEST(EventfilterPlaceholders, NumberedOnFromTheStartAcrossEntries) {
  // Two entries of one statement: the second starts where the first ended.
  const auto first = ParseEventFilter("number IN (1,2) OR text='x'", 5);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Condition, "NUMBER IN (:F5, :F6) OR EVENT_TEXT = :F7");
  EXPECT_EQ(first->First, 5);
  const int next = first->First + static_cast<int>(first->Values.size());
  const auto second = ParseEventFilter("ack is null and priority between 10 and 12", next);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Condition, "ALARM_ACK IS NULL AND ALARM_PRIORITY BETWEEN :F8 AND :F9");
  EXPECT_EQ(Describe(second->Values), (std::vector<std::string>{"I10", "I12"}));
  // EventFilterParamName gives the name without its colon, as it is used when binding.
  EXPECT_EQ(EventFilterParamName(8), "F8");

  // Numbers that could not be placeholders.
  EXPECT_FALSE(ParseEventFilter("number=1", 0).has_value());
  // Starting numbers of 0 or below are refused, and so is INT_MAX even for a single literal.
  EXPECT_FALSE(ParseEventFilter("number=1", -3).has_value());
  EXPECT_FALSE(ParseEventFilter("number=1", INT_MAX).has_value());
}

TEST(EventfilterRefuses, AnythingOutsideTheGrammar) {
  // Everything outside the grammar is refused. This covers comments, semicolons, unknown or
  // differently cased attributes, a literal on the left, unbalanced parentheses, dangling
  // operators, placeholders typed in, = NULL, LIKE on a number or with ESCAPE, empty or subquery
  // IN lists, NOT BETWEEN, exponents, hex, incomplete decimals, values just past the int64 range,
  // double quotes, functions, UNION, ORDER BY, || and stray control or non-ASCII bytes.
  const std::string refused[] = {
      "text='a' OR 1=1 --",
      "EVENT_TEXT;DROP TABLE",
      "text='a",
      "text='a''",
      "text='a' OR text='b",
      "foo=1",
      "TEXT='a'",
      "Text='a'",
      "EVENT_TEXT='a'",
      "groupid=x",
      "text=abc",
      "number=text",
      "1=number",
      "'a'='a'",
      "1=1",
      "",
      "   ",
      "number=1;",
      "number=1 -- c",
      "number=1 /* c */",
      "number=1 AND/**/text='a'",
      "number=1 # c",
      "(number=1",
      "number=1)",
      "()",
      "(number=1))(",
      "number=1 number=2",
      "number=1 AND",
      "AND number=1",
      "number=1 OR OR number=2",
      "NOT",
      "number",
      "number=",
      "number==1",
      "number=<1",
      "number!1",
      "number!",
      "number=:F1",
      "number=?",
      "number = NULL",
      "number IS 1",
      "number IS NOT",
      "number IS NULL NULL",
      "number LIKE 5",
      "text LIKE 'a' ESCAPE '!'",
      "text LIKE",
      "number IN ()",
      "number IN (1,)",
      "number IN (,1)",
      "number IN 1",
      "number IN (1",
      "number IN (text)",
      "number IN (SELECT number FROM list_events)",
      "number BETWEEN 1",
      "number BETWEEN 1 AND",
      "number BETWEEN 1 OR 2",
      "number NOT BETWEEN 1 AND 2",
      "number NOT = 1",
      "number=1abc",
      "number BETWEEN 1AND 2",
      "number=1.",
      "number=.5",
      "number=1.2.3",
      "number=1e5",
      "number=0x10",
      "number=9223372036854775808",
      "number=-9223372036854775809",
      "number=- 1",
      "number=--1",
      "number=+-1",
      "value=1,5",
      "text=\"a\"",
      "number=rand()",
      "number=1 UNION SELECT 1",
      "number=1 AND text='a' ORDER BY number",
      "number=1 || 2",
      "text='a' || 'b'",
      "number=1\\",
      "number=1\x0b",
      std::string("number=1\0", 9),
      "number=1\xA0",
      "текст='a'"_a,
      "number\xB9=1",
  };
  for (const auto& entry : refused) EXPECT_FALSE(ParseEventFilter(entry, 1).has_value()) << entry;
}

TEST(EventfilterRefuses, MessageNamesTheEntryInCp1251) {
  // EventFilterRefusal returns CP1251 bytes, so they are converted to UTF-8 before comparing with
  // the literal. The number in the message is the entry's position.
  EXPECT_EQ(Cp1251ToUtf8(EventFilterRefusal(1)), "Ошибка в условии фильтра 1");
  EXPECT_EQ(Cp1251ToUtf8(EventFilterRefusal(12)), "Ошибка в условии фильтра 12");
}

// Concatenates part n times; n of 0 or less gives an empty string.
std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST(EventfilterLimits, EntrySizeOfOneKiB) {
  // The quotes and "text=" take 7 characters, so limit - 7 'a's fill the entry exactly. The
  // assertion pins the limit at 1024, leaving 1017 characters of value. One more 'a' makes 1025
  // and is refused.
  const std::string at_limit = "text='" + std::string(kMaxFilterEntrySize - 7, 'a') + "'";
  ASSERT_EQ(at_limit.size(), 1024u);
  const auto f = ParseEventFilter(at_limit, 1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Values.at(0).Text.size(), 1017u);
  EXPECT_FALSE(ParseEventFilter("text='" + std::string(kMaxFilterEntrySize - 6, 'a') + "'", 1).has_value());
  // Blanks count as well.
  EXPECT_TRUE(ParseEventFilter("number=1" + std::string(1016, ' '), 1).has_value());
  EXPECT_FALSE(ParseEventFilter("number=1" + std::string(1017, ' '), 1).has_value());
}

// Each parenthesis and each NOT before a term counts one level, and 16 levels are allowed. For
// example, 8 times "NOT (" is exactly 16, and one more NOT makes 17.
TEST(EventfilterLimits, DepthOfSixteen) {
  struct Case {
    std::string entry;
    bool accepted;
  };
  const Case cases[] = {
      {Repeat("(", 16) + "number=1" + Repeat(")", 16), true},
      {Repeat("(", 17) + "number=1" + Repeat(")", 17), false},
      {Repeat("NOT ", 16) + "number=1", true},
      {Repeat("NOT ", 17) + "number=1", false},
      {Repeat("NOT (", 8) + "number=1" + Repeat(")", 8), true},
      {"NOT " + Repeat("NOT (", 8) + "number=1" + Repeat(")", 8), false},
      // Depth is nesting, not a count: groups side by side each start again from the outside.
      {Repeat("(", 16) + "number=1" + Repeat(")", 16) + " OR " + Repeat("(", 16) + "number=2" +
           Repeat(")", 16),
       true},
      {"(" + Repeat("NOT (number=1) AND ", 20) + "ack IS NULL)", true},
      // The parentheses of IN and the NOT of a term are no nesting.
      {Repeat("(", 16) + "number NOT IN (1) AND text NOT LIKE 'a' AND ack IS NOT NULL" + Repeat(")", 16),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEventFilter(c.entry, 1).has_value(), c.accepted) << c.entry;
}

// Builds "number IN (1,2,...,n)"; an n of 0 gives "number IN ()".
std::string InList(int n) {
  std::string list = "number IN (";
  for (int i = 1; i <= n; ++i) list += (i > 1 ? "," : "") + std::to_string(i);
  return list + ")";
}

// 64 literals starting at 10 use F10 to F73 (10 + 63), and a 65th is refused.
TEST(EventfilterLimits, SixtyFourLiterals) {
  const auto f = ParseEventFilter(InList(64), 10);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->Values.size(), 64u);
  EXPECT_EQ(Describe(f->Values.back()), "I64");
  EXPECT_TRUE(f->Condition.starts_with("NUMBER IN (:F10, :F11, "));
  EXPECT_TRUE(f->Condition.ends_with(", :F72, :F73)"));
  EXPECT_FALSE(ParseEventFilter(InList(65), 1).has_value());

  // Counted over the whole entry, not per term.
  const std::string between = "number BETWEEN 1 AND 2";
  // 32 BETWEEN terms give 64 literals and pass. The extra "ack=1" is the 65th literal and is
  // refused.
  EXPECT_TRUE(ParseEventFilter(between + Repeat(" OR " + between, 31), 1).has_value());
  EXPECT_FALSE(ParseEventFilter(between + Repeat(" OR " + between, 31) + " OR ack=1", 1).has_value());
}

}  // namespace
