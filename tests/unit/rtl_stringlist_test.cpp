/*
 * Tests of TStringList: splitting items into name and value at the first '=', case-insensitive
 * lookups by name and by whole item (including windows-1251 Cyrillic via the _a literal),
 * replacing or appending a value, bounds-checked deletion, joining with CR LF, and splitting text
 * at any line end. Items copies a list into a vector, so a test can compare the whole contents at
 * once.
 */
#include "rtl/stringlist.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "rtl/codepage.h"

namespace {

using namespace rtl;

// Copies the items in order through the list's iterators, so one EXPECT_EQ covers every item and
// their count.
std::vector<std::string> Items(const TStringList& l) {
  return std::vector<std::string>(l.begin(), l.end());
}

TEST(RtlStringList, NamesAndValues) {
  TStringList l;
  l.Add("Name=Value");
  l.Add("flag");
  l.Add("expr=a=b");
  l.Add("=empty name");
  l.Add(AnsiString("Станция=1"_a));
  EXPECT_EQ(l.Count(), 5);
  EXPECT_EQ(l.Names(0), "Name");
  EXPECT_EQ(l.ValueFromIndex(0), "Value");
  EXPECT_EQ(l.Names(1), "flag");
  EXPECT_EQ(l.ValueFromIndex(1), "");
  // Only the first '=' separates name from value, so "expr=a=b" keeps "a=b" as its value; an item
  // without '=' is all name with an empty value.
  EXPECT_EQ(l.Names(2), "expr");
  EXPECT_EQ(l.ValueFromIndex(2), "a=b");
  EXPECT_EQ(l.Names(3), "");
  EXPECT_EQ(l.ValueFromIndex(3), "empty name");

  EXPECT_EQ(l.IndexOfName("NAME"), 0);
  EXPECT_EQ(l.IndexOfName("expr"), 2);
  EXPECT_EQ(l.IndexOfName("СТАНЦИЯ"_a), 4);
  EXPECT_EQ(l.IndexOfName("missing"), -1);
  EXPECT_EQ(l.Values("name"), "Value");
  EXPECT_EQ(l.Values("станция"_a), "1");
  EXPECT_EQ(l.Values("missing"), "");
  // IndexOf compares whole items ignoring case, so "FLAG" finds "flag", while "name" is only the
  // name part of an item and is not found.
  EXPECT_EQ(l.IndexOf("FLAG"), 1);
  EXPECT_EQ(l.IndexOf("name"), -1);
  EXPECT_THROW(l.Names(5), std::out_of_range);
}

TEST(RtlStringList, SetValueReplacesOrAdds) {
  TStringList l;
  l.Add("a=1");
  l.Add("B=2");
  // Name lookup ignores case, and the replaced item takes the spelling given here, so "B=2"
  // becomes "b=3"; an empty value keeps the item as "a=" rather than removing it.
  l.SetValue("b", "3");
  l.SetValue("c", "4");
  l.SetValue("a", "");
  EXPECT_EQ(Items(l), (std::vector<std::string>{"a=", "b=3", "c=4"}));
}

TEST(RtlStringList, DeleteAndClear) {
  TStringList l;
  l.Add("x");
  l.Add("y");
  l.Add("z");
  l.Delete(1);
  EXPECT_EQ(Items(l), (std::vector<std::string>{"x", "z"}));
  EXPECT_THROW(l.Delete(2), std::out_of_range);
  EXPECT_THROW(l.Delete(-1), std::out_of_range);
  l[0] = "w";
  EXPECT_EQ(l[0], "w");
  EXPECT_FALSE(l.Empty());
  l.Clear();
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.Count(), 0);
}

TEST(RtlStringList, TextJoinsWithCrLf) {
  TStringList l;
  EXPECT_EQ(l.Text(), "");
  l.Add("a");
  l.Add("");
  l.Add("b");
  // Every item ends with CR LF, the last one and empty ones included; an empty list gives an empty
  // text.
  EXPECT_EQ(l.Text(), "a\r\n\r\nb\r\n");
}

TEST(RtlStringList, SetTextSplitsAtEveryLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {"x=1\r\ny=2\r\n", {"x=1", "y=2"}},
  };
  for (const Case& c : cases) {
    TStringList l;
    l.Add("old");
    // SetText drops the earlier "old" item. CR LF, a lone CR and a lone LF each end a line, so LF
    // then CR is two ends and "a\n\rb" yields an empty middle item; a final line end adds no empty
    // item.
    l.SetText(c.text);
    EXPECT_EQ(Items(l), c.items) << testing::PrintToString(c.text);
  }
}

TEST(RtlStringList, TextRoundTrip) {
  TStringList l;
  l.SetText("one\r\ntwo\r\n\r\nthree\r\n");
  TStringList m;
  // Text then SetText reproduces the items, empty ones included, because each item is written with
  // exactly one CR LF.
  m.SetText(l.Text());
  EXPECT_EQ(Items(m), Items(l));
  EXPECT_EQ(m.Text(), "one\r\ntwo\r\n\r\nthree\r\n");
}

}  // namespace
