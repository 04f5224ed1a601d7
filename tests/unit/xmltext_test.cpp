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
      {"\t\r\n;#", "\t\r\n;#"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXMLText(c.text), c.escaped) << c.text;
}

// XML 1.0 allows no control character but tab, line feed and carriage return, not even as a reference.
TEST(EscapeXMLText, ControlCharactersXmlForbidsBecomeQuestionMarks) {
  for (int c = 0; c < 0x20; ++c) {
    const bool allowed = c == 0x09 || c == 0x0A || c == 0x0D;
    const std::string text = std::string("a") + static_cast<char>(c) + "<";
    EXPECT_EQ(EscapeXMLText(text), allowed ? "a" + std::string(1, static_cast<char>(c)) + "&lt;" : "a?&lt;")
        << "character " << c;
  }
  EXPECT_EQ(EscapeXMLText(std::string("\0\x1F\x7F\x80", 4)), "??\x7F\x80") << "DEL and cp1251 bytes stay";
}

}  // namespace
