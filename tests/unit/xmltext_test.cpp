#include "Xmltext.h"

#include <gtest/gtest.h>

#include <string>

#include "rtl/codepage.h"

namespace {

using namespace rtl;  // the _a literal

TEST(EscapeXMLText, ReplacesTheFiveMarkupCharacters) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"'", "&apos;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"&amp;", "&amp;amp;"},  // one pass: entities already there are escaped again
      {"&&<<", "&amp;&amp;&lt;&lt;"},
      {"<a href=\"x\">Tom's & Jerry's</a>",
       "&lt;a href=&quot;x&quot;&gt;Tom&apos;s &amp; Jerry&apos;s&lt;/a&gt;"},
      {"Станция \"№5\" <ёж>"_a, "Станция &quot;№5&quot; &lt;ёж&gt;"_a},
      {"\x80\xFF\x98", "\x80\xFF\x98"},
      {std::string("a\0<", 3), std::string("a\0&lt;", 6)},
      {"\t\r\n;#", "\t\r\n;#"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXMLText(c.text), c.escaped) << c.text;
}

}  // namespace
