/*
 * Tests ListHasName, TagParamText, TagParamInt and NextArrayField over lists of "name=value"
 * entries. Names compare without regard to case, including cp1251 Cyrillic letters such as Ё. The
 * value is everything after the first "=", and the first entry with a matching name wins.
 * CollectArray reproduces the loop that callers run over a repeated "name[]" field, driven by the
 * index that NextArrayField moves.
 */
#include "Reqfields.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "rtl/codepage.h"

namespace {

using namespace rtl;  // the _a literal

// Keeps entries in order, duplicates included, since lookups depend on which entry comes first.
TStringList ListOf(const std::vector<std::string>& entries) {
  TStringList l;
  for (const auto& e : entries) l.Add(e);
  return l;
}

// The loop every action writes over an array field: stop at the first empty value.
std::vector<std::string> CollectArray(const TStringList& list, std::string_view name) {
  // NextArrayField sets index to the entry it found, so ++index resumes the search just past it.
  // For {"pids[]=1", "x", "pids[]=2"}, starting from 0 gives "1" at 0, then "2" at 2, then an
  // empty value, which ends the loop.
  std::vector<std::string> out;
  int index = 0;
  // Each round consumes a distinct entry, so Count()+1 rounds are enough; running past them means
  // the index did not advance.
  for (int guard = 0; guard <= list.Count(); ++guard) {
    AnsiString v = NextArrayField(list, name, index);
    if (v.empty()) return out;
    out.push_back(v);
    ++index;
  }
  ADD_FAILURE() << "the caller loop did not end";
  return out;
}

class TagParams : public ::testing::Test {
 protected:
  // The fixed list mixes names that differ only in case, an entry without "=", an empty value and
  // a value that itself contains "=".
  const TStringList list_ = ListOf({"Station=5", "mode=View", "ИМЯ=Значение"_a, "flag", "dup=first",
                                    "DUP=second", "empty=", "expr=a=b", "Ёлка=1"_a});
};

TEST_F(TagParams, LookupIgnoresCaseAndTakesTheFirstEntry) {
  struct Case {
    std::string name;
    bool has;
    std::string text;
  };
  // The whole text before the first "=" must equal the name, so the prefix "Stat" and the full
  // entry "Station=5" find nothing. "ёЛКА" matches "Ёлка" because folding covers Ё.
  const Case cases[] = {
      {"Station", true, "5"}, {"station", true, "5"},        {"STATION", true, "5"},
      {"MODE", true, "View"}, {"имя"_a, true, "Значение"_a}, {"ёЛКА"_a, true, "1"},
      {"flag", true, ""},  // no "=": named, with an empty value
      {"dup", true, "first"}, {"DUP", true, "first"},        {"empty", true, ""},
      {"expr", true, "a=b"},  // only the first "=" separates
      {"missing", false, ""}, {"Stat", false, ""},           {"Station=5", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListHasName(list_, c.name), c.has) << c.name;
    EXPECT_EQ(TagParamText(list_, c.name), c.text) << c.name;
  }
}

TEST(TagParamInt, WholeIntegerOrZero) {
  // The value is trimmed and then has to be a whole decimal within int32. Leftover characters,
  // overflow and fractions all give 0, the same as a missing name: "d= 42 " gives 42, while "l=4
  // 2" and "b=12a" give 0.
  const TStringList list = ListOf({"a=12", "b=12a", "c=-7", "d= 42 ", "e=", "f=2147483647", "g=2147483648",
                                   "h=-2147483648", "i=abc", "j=1.5", "k=+3", "l=4 2"});
  struct Case {
    const char* name;
    int32_t value;
  };
  const Case cases[] = {
      {"a", 12}, {"A", 12},        {"b", 0}, {"c", -7}, {"d", 42}, {"e", 0}, {"f", INT32_MAX},
      {"g", 0},  {"h", INT32_MIN}, {"i", 0}, {"j", 0},  {"k", 3},  {"l", 0}, {"missing", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TagParamInt(list, c.name), c.value) << c.name;
}

struct ArrayCase {
  const char* label;
  std::vector<std::string> entries;
  std::string name;
  std::vector<std::string> values;
};

// Makes gtest print the case label instead of dumping the entry bytes when a case fails.
void PrintTo(const ArrayCase& c, std::ostream* os) {
  *os << c.label;
}

class ArrayLoop : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayLoop, CollectsValuesUpToTheFirstEmptyOne) {
  const auto& c = GetParam();
  EXPECT_EQ(CollectArray(ListOf(c.entries), c.name), c.values);
}

// An empty value, or an entry with no "=", ends the collection even when further matches follow. A
// space before "=" becomes part of the name, so "pids[] =5" never matches. Ё and Ї lie outside the
// А–Я range but still fold, and "Їжак[]" does not match "Ёж[]".
INSTANTIATE_TEST_SUITE_P(
    NextArrayField, ArrayLoop,
    ::testing::Values(
        ArrayCase{"CaseOfNamesDiffers",
                  {"PIDS[]=1", "other=x", "pids[]=2", "Pids[]=3", "tail=y"},
                  "pids[]",
                  {"1", "2", "3"}},
        ArrayCase{"UpperCaseNameAsked", {"pids[]=1", "PIDS[]=2"}, "PIDS[]", {"1", "2"}},
        ArrayCase{"OtherNamesBetween", {"a=1", "pids[]=7", "b=2", "c=3", "pids[]=8"}, "pids[]", {"7", "8"}},
        ArrayCase{"EmptyValueInTheMiddleEnds", {"pids[]=1", "pids[]=", "pids[]=3"}, "pids[]", {"1"}},
        ArrayCase{"EntryWithoutValueEnds", {"pids[]=1", "pids[]", "pids[]=3"}, "pids[]", {"1"}},
        ArrayCase{"FirstEmptyGivesNothing", {"pids[]=", "pids[]=2"}, "pids[]", {}},
        ArrayCase{"NoneOfThatName", {"pid=1", "pids=2", "xpids[]=3", "pids[]x=4", "pids[] =5"}, "pids[]", {}},
        ArrayCase{"EmptyList", {}, "pids[]", {}},
        ArrayCase{"ValueKeepsFurtherEquals", {"expr[]=a=b", "expr[]==c"}, "expr[]", {"a=b", "=c"}},
        ArrayCase{"Cp1251Name", {"ТЕГИ[]=a"_a, "теги[]=b"_a, "Ёж[]=x"_a, "ёж[]=y"_a}, "Теги[]"_a, {"a", "b"}},
        ArrayCase{"Cp1251NameOutsideA_Ya", {"ЁЖ[]=x"_a, "ёж[]=y"_a, "Їжак[]=z"_a}, "Ёж[]"_a, {"x", "y"}}),
    [](const ::testing::TestParamInfo<ArrayCase>& info) { return std::string(info.param.label); });

TEST(NextArrayField, SetsIndexToTheEntryFound) {
  // On return, index holds the position of the entry found, or -1 when there is none. The start
  // entry itself is included, and a negative start is treated as 0.
  const TStringList list = ListOf({"a=1", "PIDS[]=10", "b=2", "pids[]=20"});
  struct Case {
    int start;
    int index;
    std::string value;
  };
  const Case cases[] = {
      {0, 1, "10"},   // skips an entry before
      {1, 1, "10"},   // the start entry itself counts
      {2, 3, "20"},   //
      {3, 3, "20"},   //
      {4, -1, ""},    // at the end
      {5, -1, ""},    // beyond the end
      {100, -1, ""},  //
      {-1, 1, "10"},  // a negative start counts as 0
  };
  for (const auto& c : cases) {
    int index = c.start;
    EXPECT_EQ(NextArrayField(list, "pids[]", index), c.value) << "start " << c.start;
    EXPECT_EQ(index, c.index) << "start " << c.start;
  }
}

}  // namespace
