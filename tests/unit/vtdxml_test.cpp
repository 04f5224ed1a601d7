// The XML navigator over the real parser library: child reads, attributes, cursor moves, fragments in
// the document's own bytes, refused documents and the one shared library object.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Vtdxml.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

namespace {

using rtl::AnsiString;
using rtl::operator""_a;

const AnsiString kLibraryFolder = rtl::ExtractFilePath(QX_VTDXML_PATH);
const AnsiString kNoEntryFolder = rtl::ExtractFilePath(QX_VTDXML_NOENTRY_PATH);

// The message of the rtl::Exception that f raises; "no exception" when it raises none.
AnsiString RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  return "no exception";
}

rtl::TDateTime Time(int h, int m, int s, int ms = 0) {
  rtl::TDateTime t = 0;
  EXPECT_TRUE(rtl::TryEncodeTime(h, m, s, ms, t));
  return t;
}

rtl::TDateTime Date(int y, int m, int d) {
  rtl::TDateTime t = 0;
  EXPECT_TRUE(rtl::TryEncodeDate(y, m, d, t));
  return t;
}

// ---------------------------------------------------------------------------------------------------
// Child reads: each row is the content of an element <r>, read through its child "MaxBufferEvents".

template <typename T>
struct ChildCase {
  const char* content;
  T def;
  T expected;
};

template <typename T, typename Read>
void CheckChildReads(const char* kind, const std::vector<ChildCase<T>>& cases, Read read) {
  TVTDXML nav(kLibraryFolder);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind) + " " + c.content);
    const std::string doc = std::string("<root><r>") + c.content + "</r><after/></root>";
    nav.ParseXML(doc.c_str());
    ASSERT_TRUE(nav.ToElement(FIRST_CHILD, "r"));
    EXPECT_EQ((nav.*read)("MaxBufferEvents", c.def), c.expected);
    // Back on <r>, not on its child: the next sibling of <r> is reached.
    EXPECT_EQ(nav.NodeName(), "r");
    EXPECT_TRUE(nav.ToElement(NEXT_SIBLING));
    EXPECT_EQ(nav.NodeName(), "after");
  }
}

TEST(VtdxmlNavigatorChildReads, Int) {
  CheckChildReads<int32_t>(
      "ChildAsInt",
      {
          {"", 1000, 1000},
          {"<Other>5</Other>", 1000, 1000},
          {"<MaxBufferEvents/>", 1000, 1000},
          {"<MaxBufferEvents></MaxBufferEvents>", 1000, 1000},
          {"<MaxBufferEvents>abc</MaxBufferEvents>", 1000, 1000},
          {"<MaxBufferEvents>12abc</MaxBufferEvents>", 1000, 1000},
          {"<MaxBufferEvents>2147483648</MaxBufferEvents>", 1000, 1000},
          {"<MaxBufferEvents>1.5</MaxBufferEvents>", 1000, 1000},
          {"<MaxBufferEvents><x>5</x></MaxBufferEvents>", 1000, 1000},
          {"<MaxBufferEvents>250</MaxBufferEvents>", 1000, 250},
          {"<MaxBufferEvents> -7\n</MaxBufferEvents>", 1000, -7},
          {"<MaxBufferEvents>+12</MaxBufferEvents>", 1000, 12},
          {"<MaxBufferEvents>-2147483648</MaxBufferEvents>", 0, INT32_MIN},
          {"<Other>5</Other><MaxBufferEvents>6</MaxBufferEvents>", 0, 6},
          {"<MaxBufferEvents>1</MaxBufferEvents><MaxBufferEvents>2</MaxBufferEvents>", 0, 1},
      },
      &TVTDXML::ChildAsInt);
}

TEST(VtdxmlNavigatorChildReads, Int64) {
  CheckChildReads<int64_t>("ChildAsInt64",
                           {
                               {"", -1, -1},
                               {"<MaxBufferEvents/>", -1, -1},
                               {"<MaxBufferEvents>x1</MaxBufferEvents>", -1, -1},
                               {"<MaxBufferEvents>9223372036854775808</MaxBufferEvents>", -1, -1},
                               {"<MaxBufferEvents>9000000000</MaxBufferEvents>", -1, 9000000000LL},
                               {"<MaxBufferEvents>-9223372036854775808</MaxBufferEvents>", 0, INT64_MIN},
                           },
                           &TVTDXML::ChildAsInt64);
}

TEST(VtdxmlNavigatorChildReads, Single) {
  CheckChildReads<float>("ChildAsSingle",
                         {
                             {"", 2.5f, 2.5f},
                             {"<MaxBufferEvents/>", 2.5f, 2.5f},
                             {"<MaxBufferEvents>abc</MaxBufferEvents>", 2.5f, 2.5f},
                             {"<MaxBufferEvents>1,5</MaxBufferEvents>", 2.5f, 2.5f},
                             {"<MaxBufferEvents>nan</MaxBufferEvents>", 2.5f, 2.5f},
                             {"<MaxBufferEvents>1e39</MaxBufferEvents>", 2.5f, 2.5f},
                             {"<MaxBufferEvents>1.5</MaxBufferEvents>", 2.5f, 1.5f},
                             {"<MaxBufferEvents> -1e3 </MaxBufferEvents>", 2.5f, -1000.0f},
                         },
                         &TVTDXML::ChildAsSingle);
}

TEST(VtdxmlNavigatorChildReads, Real) {
  CheckChildReads<double>("ChildAsReal",
                          {
                              {"", 0.5, 0.5},
                              {"<MaxBufferEvents/>", 0.5, 0.5},
                              {"<MaxBufferEvents>--1</MaxBufferEvents>", 0.5, 0.5},
                              {"<MaxBufferEvents>1e400</MaxBufferEvents>", 0.5, 0.5},
                              {"<MaxBufferEvents>Infinity</MaxBufferEvents>", 0.5, 0.5},
                              {"<MaxBufferEvents>-2.25</MaxBufferEvents>", 0.5, -2.25},
                              {"<MaxBufferEvents>12</MaxBufferEvents>", 0.5, 12.0},
                          },
                          &TVTDXML::ChildAsReal);
}

TEST(VtdxmlNavigatorChildReads, Bool) {
  CheckChildReads<bool>("ChildAsBool",
                        {
                            {"", true, true},
                            {"", false, false},
                            {"<MaxBufferEvents/>", true, true},
                            {"<MaxBufferEvents>False</MaxBufferEvents>", true, false},
                            {"<MaxBufferEvents>FALSE</MaxBufferEvents>", true, false},
                            {"<MaxBufferEvents>fAlSe</MaxBufferEvents>", true, false},
                            {"<MaxBufferEvents>  false\t\n</MaxBufferEvents>", true, false},
                            {"<MaxBufferEvents>0</MaxBufferEvents>", true, false},
                            {"<MaxBufferEvents> 0 </MaxBufferEvents>", true, false},
                            {"<MaxBufferEvents>00</MaxBufferEvents>", false, true},
                            {"<MaxBufferEvents>True</MaxBufferEvents>", false, true},
                            {"<MaxBufferEvents>1</MaxBufferEvents>", false, true},
                            {"<MaxBufferEvents>yes</MaxBufferEvents>", false, true},
                            {"<MaxBufferEvents>Falsehood</MaxBufferEvents>", false, true},
                            {"<MaxBufferEvents>   </MaxBufferEvents>", false, true},
                        },
                        &TVTDXML::ChildAsBool);
}

TEST(VtdxmlNavigatorChildReads, Text) {
  CheckChildReads<AnsiString>(
      "ChildAsTxt",
      {
          {"", "dflt", "dflt"},
          // An existing child without text gives an empty text, not the default.
          {"<MaxBufferEvents/>", "dflt", ""},
          {"<MaxBufferEvents></MaxBufferEvents>", "dflt", ""},
          {"<MaxBufferEvents>  a &amp; &lt;b&gt; &quot;c&apos;  </MaxBufferEvents>", "", "  a & <b> \"c'  "},
          {"<MaxBufferEvents>Котельная №1</MaxBufferEvents>", "", "Котельная №1"_a},
          {"<MaxBufferEvents>&#x41E;&#1082;</MaxBufferEvents>", "", "Ок"_a},
          {"<MaxBufferEvents>&#x263A;&#x1F600;!</MaxBufferEvents>", "",
           "?"
           "?!"},
          {"<MaxBufferEvents><![CDATA[<x> & y]]></MaxBufferEvents>", "", "<x> & y"},
          {"<MaxBufferEvents>a<![CDATA[<b>]]>c</MaxBufferEvents>", "", "a<b>c"},
          {"<MaxBufferEvents><!-- note -->text</MaxBufferEvents>", "", "text"},
          {"<MaxBufferEvents>\n<!-- note -->\n value</MaxBufferEvents>", "", "\n value"},
          {"<MaxBufferEvents> <!-- note --> </MaxBufferEvents>", "dflt", " "},
          {"<MaxBufferEvents>\n  <x/>\n</MaxBufferEvents>", "dflt", ""},
          {"<MaxBufferEvents>lead<x/>tail</MaxBufferEvents>", "", "lead"},
      },
      &TVTDXML::ChildAsTxt);
}

TEST(VtdxmlNavigatorChildReads, TimeAndDateTime) {
  const rtl::TDateTime d = 1.25;
  CheckChildReads<rtl::TDateTime>(
      "ChildAsTime",
      {
          {"", d, d},
          {"<MaxBufferEvents/>", d, d},
          {"<MaxBufferEvents>abc</MaxBufferEvents>", d, d},
          {"<MaxBufferEvents>25:00:00</MaxBufferEvents>", d, d},
          {"<MaxBufferEvents>14:07:09 x</MaxBufferEvents>", d, d},
          {"<MaxBufferEvents>14:07:09</MaxBufferEvents>", d, Time(14, 7, 9)},
          {"<MaxBufferEvents> 7:05 </MaxBufferEvents>", d, Time(7, 5, 0)},
          {"<MaxBufferEvents>7:05:01,250</MaxBufferEvents>", d, Time(7, 5, 1, 250)},
          {"<MaxBufferEvents>12:30 PM</MaxBufferEvents>", d, Time(12, 30, 0)},
          {"<MaxBufferEvents>1:30 pm</MaxBufferEvents>", d, Time(13, 30, 0)},
      },
      &TVTDXML::ChildAsTime);
  CheckChildReads<rtl::TDateTime>(
      "ChildAsDateTime",
      {
          {"", d, d},
          {"<MaxBufferEvents/>", d, d},
          {"<MaxBufferEvents>2024-03-05 14:07:09</MaxBufferEvents>", d, d},
          {"<MaxBufferEvents>31.02.2024</MaxBufferEvents>", d, d},
          {"<MaxBufferEvents>05.03.2024 25:00</MaxBufferEvents>", d, d},
          {"<MaxBufferEvents>05.03.2024 14:07:09</MaxBufferEvents>", d, Date(2024, 3, 5) + Time(14, 7, 9)},
          {"<MaxBufferEvents>5.3.2024</MaxBufferEvents>", d, Date(2024, 3, 5)},
          {"<MaxBufferEvents>05.03.24 0:00:01</MaxBufferEvents>", d, Date(2024, 3, 5) + Time(0, 0, 1)},
          {"<MaxBufferEvents>14:07</MaxBufferEvents>", d, Time(14, 7, 0)},
          // Before 1899-12-30 the time of day counts away from zero.
          {"<MaxBufferEvents>29.12.1899 06:00:00</MaxBufferEvents>", d, -1.25},
      },
      &TVTDXML::ChildAsDateTime);
}

// ---------------------------------------------------------------------------------------------------
// Node reads that raise.

TEST(VtdxmlNavigator, NodeReadsRaiseWithTheLibraryPrefix) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML("<r><empty/><bad>abc</bad><big>99999999999</big></r>");
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD, "empty"));
  EXPECT_EQ(RaisedMessage([&] { nav.NodeAsBool(); }), "VTDXML: Empty boolean value");
  EXPECT_EQ(RaisedMessage([&] { nav.NodeAsTime(); }), "VTDXML: Empty time value");
  EXPECT_EQ(RaisedMessage([&] { nav.NodeAsDateTime(); }), "VTDXML: Empty DateTime value");
  EXPECT_EQ(nav.NodeAsText(), "");
  for (const auto& read :
       std::vector<std::function<void()>>{[&] { nav.NodeAsInt(); }, [&] { nav.NodeAsInt64(); },
                                          [&] { nav.NodeAsSingle(); }, [&] { nav.NodeAsReal(); }}) {
    const AnsiString m = RaisedMessage(read);
    EXPECT_EQ(m.rfind("VTDXML: ", 0), 0u) << m;
  }
  ASSERT_TRUE(nav.ToElement(NEXT_SIBLING, "bad"));
  EXPECT_EQ(RaisedMessage([&] { nav.NodeAsInt(); }), "VTDXML: 'abc' is not a valid integer");
  EXPECT_TRUE(nav.NodeAsBool());
  EXPECT_EQ(RaisedMessage([&] { nav.NodeAsTime(); }), "'abc' is not a valid time");
  ASSERT_TRUE(nav.ToElement(NEXT_SIBLING));
  EXPECT_EQ(RaisedMessage([&] { nav.NodeAsInt(); }), "VTDXML: '99999999999' is not a valid integer");
  EXPECT_EQ(nav.NodeAsInt64(), 99999999999LL);
  // A failed read leaves no error behind for the next one.
  EXPECT_NO_THROW(nav.CheckResult());
}

// ---------------------------------------------------------------------------------------------------
// Attributes.

TEST(VtdxmlNavigator, Attributes) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML(
      "<r id='7' name=\"Насос &quot;1&quot; &amp; &lt;2&gt;\" empty=\"\" gt='a>b' "
      "tabbed='a&#9;b\tc'><c/></r>");
  EXPECT_EQ(nav.AttrCount(), 5);
  EXPECT_TRUE(nav.HasAttr("id"));
  EXPECT_FALSE(nav.HasAttr("ID"));
  EXPECT_FALSE(nav.HasAttr("missing"));
  EXPECT_EQ(nav.AttrVal("id"), "7");
  EXPECT_EQ(nav.AttrVal("name"), "Насос \"1\" & <2>"_a);
  EXPECT_EQ(nav.AttrVal("gt"), "a>b");
  // A character reference keeps the tab, a literal tab is normalised to a blank.
  EXPECT_EQ(nav.AttrVal("tabbed"), "a\tb c");
  EXPECT_EQ(nav.AttrVal("missing"), "");
  EXPECT_EQ(nav.AttrVal("empty"), "");
  EXPECT_EQ(nav.AttrValDef("missing", "dflt"), "dflt");
  EXPECT_EQ(nav.AttrValDef("empty", "dflt"), "");
  EXPECT_EQ(nav.AttrValDef("id", "dflt"), "7");
  EXPECT_NO_THROW(nav.CheckResult());

  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_EQ(nav.AttrCount(), 0);
  EXPECT_FALSE(nav.HasAttr("id"));
  EXPECT_EQ(nav.AttrValDef("id", "none"), "none");
}

TEST(VtdxmlNavigator, CyrillicNamesAndNamespacesAsWritten) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML("<Схемы xmlns:p='urn:p' Имя='Котельная'><p:Схема Номер='1'/><Схема Номер='2'/></Схемы>");
  EXPECT_EQ(nav.NodeName(), "Схемы"_a);
  EXPECT_EQ(nav.AttrCount(), 2);
  EXPECT_EQ(nav.AttrVal("xmlns:p"), "urn:p");
  EXPECT_EQ(nav.AttrVal("Имя"_a), "Котельная"_a);
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD, "Схема"_a));
  EXPECT_EQ(nav.AttrVal("Номер"_a), "2");
  ASSERT_TRUE(nav.ToElement(PREV_SIBLING, "p:Схема"_a));
  EXPECT_EQ(nav.NodeName(), "p:Схема"_a);
}

// ---------------------------------------------------------------------------------------------------
// Cursor moves, Push and Pop.

TEST(VtdxmlNavigator, MovesTable) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML(
      "<root><a n='1'><x/></a><b n='2'/><a n='3'/><!-- c --><c n='4'><y n='5'/><y n='6'/></c></root>");
  struct Move {
    const char* start;  // path of first-child names from the root, "" for the root
    TNavDir dir;
    const char* name;  // nullptr: any element
    bool moved;
    const char* at;  // "n" of the element the cursor ends on, "root" for the root
  };
  const Move moves[] = {
      {"", FIRST_CHILD, nullptr, true, "1"},     {"", LAST_CHILD, nullptr, true, "4"},
      {"", FIRST_CHILD, "b", true, "2"},         {"", LAST_CHILD, "a", true, "3"},
      {"", FIRST_CHILD, "*", true, "1"},         {"", FIRST_CHILD, "x", false, "root"},
      {"", PARENT_, nullptr, false, "root"},     {"", NEXT_SIBLING, nullptr, false, "root"},
      {"", ROOT, nullptr, true, "root"},         {"", ROOT, "root", true, "root"},
      {"", ROOT, "other", false, "root"},        {"a", NEXT_SIBLING, nullptr, true, "2"},
      {"a", NEXT_SIBLING, "a", true, "3"},       {"a", NEXT_SIBLING, "c", true, "4"},
      {"a", NEXT_SIBLING, "x", false, "1"},      {"a", PREV_SIBLING, nullptr, false, "1"},
      {"a", PARENT_, nullptr, true, "root"},     {"a", PARENT_, "zzz", false, "1"},
      {"a", FIRST_CHILD, nullptr, true, ""},     {"a", ROOT, nullptr, true, "root"},
      {"c", PREV_SIBLING, "a", true, "3"},       {"c", PREV_SIBLING, "b", true, "2"},
      {"c", LAST_CHILD, "y", true, "6"},         {"c", FIRST_CHILD, "Y", false, "4"},
      {"c/y", NEXT_SIBLING, nullptr, true, "6"}, {"c/y", LAST_CHILD, nullptr, false, "5"},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(std::string(m.start) + " dir " + std::to_string(m.dir) + " " + (m.name ? m.name : "-"));
    ASSERT_TRUE(nav.ToElement(ROOT));
    std::string path = m.start;
    while (!path.empty()) {
      const size_t slash = path.find('/');
      ASSERT_TRUE(nav.ToElement(FIRST_CHILD, path.substr(0, slash)));
      path = slash == std::string::npos ? "" : path.substr(slash + 1);
    }
    EXPECT_EQ(m.name ? nav.ToElement(m.dir, m.name) : nav.ToElement(m.dir), m.moved);
    if (std::string(m.at) == "root")
      EXPECT_EQ(nav.NodeName(), "root");
    else
      EXPECT_EQ(nav.AttrVal("n"), m.at);
  }
}

TEST(VtdxmlNavigator, PushAndPopRestoreInOrder) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML("<r><a><b><c/></b></a></r>");
  EXPECT_FALSE(nav.Pop());
  EXPECT_EQ(nav.NodeName(), "r");
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_TRUE(nav.Push());  // at a
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_TRUE(nav.Push());  // at b
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_EQ(nav.NodeName(), "c");
  EXPECT_TRUE(nav.Pop());
  EXPECT_EQ(nav.NodeName(), "b");
  ASSERT_TRUE(nav.ToElement(ROOT));
  EXPECT_TRUE(nav.Pop());
  EXPECT_EQ(nav.NodeName(), "a");
  EXPECT_FALSE(nav.Pop());
  EXPECT_EQ(nav.NodeName(), "a");
  // The saved positions belong to the document: a new parse starts with none.
  EXPECT_TRUE(nav.Push());
  nav.ParseXML("<s/>");
  EXPECT_FALSE(nav.Pop());
  EXPECT_EQ(nav.NodeName(), "s");
}

TEST(VtdxmlNavigator, HasChildLeavesTheCursor) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML("<r><a/><b/></r><!-- end -->");
  EXPECT_TRUE(nav.HasChild("b"));
  EXPECT_EQ(nav.NodeName(), "r");
  EXPECT_FALSE(nav.HasChild("c"));
  EXPECT_EQ(nav.NodeName(), "r");
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_FALSE(nav.HasChild("a"));
  EXPECT_EQ(nav.NodeName(), "a");
}

// ---------------------------------------------------------------------------------------------------
// Whole document and element fragments in the document's own bytes.

// A document whose markup tempts a scanner: '>' in attribute values, tags inside comments, CDATA and
// instructions, empty elements with and without a blank.
constexpr char kSchemeUtf8[] =
    "<?xml version=\"1.0\" encoding=\"%s\"?>\r\n"
    "<!-- <Схема fake=\"1\"> -->\r\n"
    "<Схемы вид=\"a>b\">\r\n"
    "  <?pi <Схема/> ?>\r\n"
    "  <Схема Имя=\"Котельная\" путь='x/&gt;y'>Текст №1<![CDATA[ <Схема/> ]]></Схема>\r\n"
    "  <Пусто/>\r\n"
    "  <Пусто2 a='1' />\r\n"
    "  <Группа><Схема Имя=\"Вложенная\"/></Группа>\r\n"
    "</Схемы>\r\n";

std::string SchemeDocument(const char* encoding) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, kSchemeUtf8, encoding);
  return buffer;
}

struct FragmentCase {
  const char* path;      // first-child names from the root
  const char* fragment;  // UTF-8
};

void CheckFragments(TVTDXML& nav, const std::string& doc, bool cp1251) {
  const auto own = [&](const std::string& utf8) { return cp1251 ? rtl::Utf8ToCp1251(utf8) : utf8; };
  EXPECT_EQ(nav.GetXML(), doc);
  const FragmentCase cases[] = {
      {"",
       "<Схемы вид=\"a>b\">\r\n"
       "  <?pi <Схема/> ?>\r\n"
       "  <Схема Имя=\"Котельная\" путь='x/&gt;y'>Текст №1<![CDATA[ <Схема/> ]]></Схема>\r\n"
       "  <Пусто/>\r\n"
       "  <Пусто2 a='1' />\r\n"
       "  <Группа><Схема Имя=\"Вложенная\"/></Группа>\r\n"
       "</Схемы>"},
      {"Схема", "<Схема Имя=\"Котельная\" путь='x/&gt;y'>Текст №1<![CDATA[ <Схема/> ]]></Схема>"},
      {"Пусто", "<Пусто/>"},
      {"Пусто2", "<Пусто2 a='1' />"},
      {"Группа", "<Группа><Схема Имя=\"Вложенная\"/></Группа>"},
      {"Группа/Схема", "<Схема Имя=\"Вложенная\"/>"},
  };
  for (const FragmentCase& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(nav.ToElement(ROOT));
    std::string path = c.path;
    while (!path.empty()) {
      const size_t slash = path.find('/');
      ASSERT_TRUE(nav.ToElement(FIRST_CHILD, rtl::Utf8ToCp1251(path.substr(0, slash))));
      path = slash == std::string::npos ? "" : path.substr(slash + 1);
    }
    EXPECT_EQ(nav.GetNodeXML(), own(c.fragment));
  }
  // Token texts are cp1251 whatever the document's encoding.
  ASSERT_TRUE(nav.ToElement(ROOT));
  EXPECT_EQ(nav.AttrVal("вид"_a), "a>b");
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD, "Схема"_a));
  EXPECT_EQ(nav.NodeAsText(), "Текст №1 <Схема/> "_a);
  EXPECT_EQ(nav.AttrVal("Имя"_a), "Котельная"_a);
  EXPECT_EQ(nav.AttrVal("путь"_a), "x/>y");
  ASSERT_TRUE(nav.ToElement(ROOT));
  EXPECT_EQ(nav.ChildAsTxt("Группа"_a, "dflt"), "");
}

TEST(VtdxmlNavigatorXml, Utf8Document) {
  TVTDXML nav(kLibraryFolder);
  const std::string doc = SchemeDocument("UTF-8");
  nav.ParseXML(doc.c_str());
  CheckFragments(nav, doc, false);
}

TEST(VtdxmlNavigatorXml, Utf8DocumentWithByteOrderMarkAndNoDeclaration) {
  TVTDXML nav(kLibraryFolder);
  const std::string doc = "\xEF\xBB\xBF<r><Схема>Ок</Схема></r>";
  nav.ParseBuffer(doc.data(), doc.size());
  EXPECT_EQ(nav.GetXML(), doc);
  EXPECT_EQ(nav.GetNodeXML(), doc.substr(3));
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_EQ(nav.GetNodeXML(), "<Схема>Ок</Схема>");
  EXPECT_EQ(nav.NodeAsText(), "Ок"_a);
}

TEST(VtdxmlNavigatorXml, Windows1251Document) {
  TVTDXML nav(kLibraryFolder);
  const std::string doc = rtl::Utf8ToCp1251(SchemeDocument("windows-1251"));
  ASSERT_NE(doc, SchemeDocument("windows-1251"));  // really single-byte Cyrillic
  nav.ParseXML(doc.c_str());
  CheckFragments(nav, doc, true);
}

TEST(VtdxmlNavigatorXml, CyrillicRoundTripsToCp1251) {
  // Every Cyrillic letter of cp1251, with "№" and "Ё", read from UTF-8 and from windows-1251.
  std::string letters;
  for (int b = 0xC0; b <= 0xFF; ++b) letters += static_cast<char>(b);
  letters += "\xA8\xB8\xB9";
  const std::string utf8_doc =
      "<r a=\"" + rtl::Cp1251ToUtf8(letters) + "\">" + rtl::Cp1251ToUtf8(letters) + "</r>";
  const std::string cp_doc =
      "<?xml version='1.0' encoding='windows-1251'?><r a=\"" + letters + "\">" + letters + "</r>";
  TVTDXML nav(kLibraryFolder);
  for (const std::string& doc : {utf8_doc, cp_doc}) {
    nav.ParseXML(doc.c_str());
    EXPECT_EQ(nav.NodeAsText(), letters);
    EXPECT_EQ(nav.AttrVal("a"), letters);
  }
}

// ---------------------------------------------------------------------------------------------------
// Parse variants, refused documents.

std::filesystem::path TempFile(const std::string& name, const std::string& bytes) {
  const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(VtdxmlNavigator, ParseVariantsAndReparse) {
  TVTDXML nav(kLibraryFolder);
  const auto file = TempFile("vtdxml_file.xml", "<file><v>1</v></file>");
  nav.ParseFile(file.string());
  EXPECT_EQ(nav.NodeName(), "file");
  EXPECT_EQ(nav.ChildAsInt("v", 0), 1);

  // Only the counted bytes: what follows them is not part of the document.
  const std::string buffer = "<buf/>trailing garbage <";
  nav.ParseBuffer(buffer.data(), 6);
  EXPECT_EQ(nav.NodeName(), "buf");
  EXPECT_EQ(nav.GetXML(), "<buf/>");

  TMemoryStream stream;
  stream.Assign("<ms><v>2</v></ms>");
  nav.ParseMS_(stream);
  EXPECT_EQ(nav.ChildAsInt("v", 0), 2);
  ASSERT_TRUE(nav.ToElement(FIRST_CHILD));
  EXPECT_EQ(nav.GetNodeXML(), "<v>2</v>");

  nav.Clear();
  nav.ParseXML("<again/>");
  EXPECT_EQ(nav.NodeName(), "again");
  std::filesystem::remove(file);
}

TEST(VtdxmlNavigator, MissingFileIsTheClassLibraryFailure) {
  TVTDXML nav(kLibraryFolder);
  nav.ParseXML("<before/>");
  const std::string missing = (std::filesystem::temp_directory_path() / "vtdxml_no_such_file.xml").string();
  AnsiString message = "stale";
  EXPECT_FALSE(nav.TryParseFile(missing, message));
  EXPECT_NE(message.find(missing), std::string::npos) << message;
  EXPECT_EQ(message.find("VTDXML"), std::string::npos) << message;
  EXPECT_EQ(RaisedMessage([&] { nav.ParseFile(missing); }), message);
  // The earlier document is gone (reading without one may raise).
  AnsiString left;
  try {
    left = nav.GetXML();
  } catch (const rtl::Exception&) {
  }
  EXPECT_EQ(left, "");

  EXPECT_TRUE(nav.TryParseXML("<after/>", message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(nav.NodeName(), "after");
}

// A navigator that a thread-local object owns is freed among the thread's own thread-local destructors,
// possibly after the library's: freeing it still works (under the address sanitizer a use of freed
// error storage would show here).
TEST(VtdxmlNavigator, FreedAtThreadExitAfterARefusal) {
  AnsiString message;
  std::thread([&] {
    thread_local std::unique_ptr<TVTDXML> nav;
    nav = std::make_unique<TVTDXML>(kLibraryFolder);
    EXPECT_FALSE(nav->TryParseXML("<a-long-element-name><b></a-long-element-name>", message));
  }).join();
  EXPECT_NE(message.find("mismatch"), std::string::npos) << message;
}

TEST(VtdxmlNavigator, RefusedDocumentsTable) {
  const auto file = TempFile("vtdxml_secret.txt", "secret");
  const std::string file_entity =
      "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + file.string() + "\">]><r>&e;</r>";
  struct Case {
    std::string doc;
    const char* contains;  // part of the message
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"<r>", ""},
      {"<r><a></r>", "mismatch"},
      {"<r></r><s/>", ""},
      {"text", ""},
      {"<r a='1' a='2'/>", "a"},
      {"<r>&undeclared;</r>", "undeclared"},
      {"<r>&#0;</r>", ""},
      {"<r a='<'/>", ""},
      // A byte that windows-1251 leaves undefined.
      {"<?xml version='1.0' encoding='windows-1251'?><r>\x98</r>", "conversion"},
      {"<?xml version='1.0' encoding='x-unknown'?><r/>", "x-unknown"},
      {"<!DOCTYPE r><r/>", "Document type"},
      {"<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\"><r/>", "Document type"},
      {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
       "Document type"},
      {file_entity, "Document type"},
      {"<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE r [\n<!ELEMENT r ANY>\n]>\n<r/>", "Document type"},
  };
  TVTDXML nav(kLibraryFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const AnsiString raised = RaisedMessage([&] { nav.ParseXML(c.doc.c_str()); });
    EXPECT_EQ(raised.rfind("VTDXML: ", 0), 0u) << raised;
    EXPECT_GT(raised.size(), 8u);
    EXPECT_EQ(raised.find_first_of("\r\n"), std::string::npos) << raised;
    EXPECT_NE(raised.find(c.contains), std::string::npos) << raised;
    EXPECT_EQ(raised.find("secret"), std::string::npos) << raised;
    AnsiString message;
    EXPECT_FALSE(nav.TryParseXML(c.doc.c_str(), message));
    EXPECT_EQ(message, raised);
    EXPECT_FALSE(nav.TryParseBuffer(c.doc.data(), c.doc.size(), message));
    EXPECT_EQ(message, raised);
    TMemoryStream stream;
    stream.Assign(c.doc);
    EXPECT_FALSE(nav.TryParseMS_(stream, message));
    EXPECT_EQ(message, raised);
  }
  // The navigator parses again after refusals.
  nav.ParseXML("<ok/>");
  EXPECT_EQ(nav.NodeName(), "ok");
  std::filesystem::remove(file);
}

// ---------------------------------------------------------------------------------------------------
// The library itself: errors are per thread.

TEST(VtdxmlLibrary, LastErrorIsPerThread) {
  TVTDXML keep_loaded(kLibraryFolder);
  TModuleHandle lib(dlopen(QX_VTDXML_PATH, RTLD_NOW | RTLD_LOCAL));
  ASSERT_TRUE(lib);
  const auto create = reinterpret_cast<TVtdCreateVtdGen>(ModuleSymbol(lib, "CREATEVTDGEN"));
  const auto free_gen = reinterpret_cast<TVtdFreeVtdGen>(ModuleSymbol(lib, "FREEVTDGEN"));
  const auto set_doc = reinterpret_cast<TVtdSetDoc>(ModuleSymbol(lib, "SETDOC"));
  const auto parse = reinterpret_cast<TVtdParse>(ModuleSymbol(lib, "PARSE"));
  const auto last_error = reinterpret_cast<TVtdGetLastError>(ModuleSymbol(lib, "GETLASTERROR"));
  ASSERT_TRUE(create && free_gen && set_doc && parse && last_error);

  const std::string good = "<r/>";
  const std::string bad = "<r>";
  TVtdGen* gen = create();
  set_doc(gen, reinterpret_cast<const uint8_t*>(good.data()), static_cast<int32_t>(good.size()));
  parse(gen, 0);
  ASSERT_STREQ(last_error(), "");

  std::string seen_in_thread;
  std::thread([&] {
    TVtdGen* other = create();
    set_doc(other, reinterpret_cast<const uint8_t*>(bad.data()), static_cast<int32_t>(bad.size()));
    parse(other, 0);
    seen_in_thread = last_error();
    free_gen(other);
  }).join();
  EXPECT_NE(seen_in_thread, "");
  EXPECT_STREQ(last_error(), "");

  // And the other way round: this thread's failure is not seen elsewhere.
  set_doc(gen, reinterpret_cast<const uint8_t*>(bad.data()), static_cast<int32_t>(bad.size()));
  parse(gen, 0);
  EXPECT_STRNE(last_error(), "");
  std::string other_thread = "unset";
  std::thread([&] { other_thread = last_error(); }).join();
  EXPECT_EQ(other_thread, "");
  free_gen(gen);
}

// ---------------------------------------------------------------------------------------------------
// Loading the shared library object; each test runs in a fresh process, where no navigator was made yet.

// Child-process checks: a failure exits with its text on stderr, which the death test shows.
void Require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what.c_str());
  std::_Exit(1);
}

bool IsLoaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(VtdxmlLoad, FailedLoadsThenOneLibraryForAllFolders) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Require(SharedVTDXMLDLL() == nullptr, "no shared object before the first navigator");
        const AnsiString prefix = "Ошибка при создании XML-парсера\n\r"_a;

        // Without a folder the library is looked for beside this program, not in the current folder.
        Require(!std::filesystem::exists(std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                         "VTDXML.dll") &&
                    ::chdir(std::filesystem::path(QX_VTDXML_PATH).parent_path().c_str()) == 0,
                "no library beside the test program; current folder holds one");
        const AnsiString own = RaisedMessage([] { TVTDXML nav; });
        Require(own == prefix + "Ошибка при загрузке библиотеки \"VTDXML.dll\""_a, "own folder: " + own);

        const AnsiString missing = RaisedMessage([] { TVTDXML nav("/nonexistent/folder/"); });
        Require(missing == prefix + "Ошибка при загрузке библиотеки \"VTDXML.dll\""_a, "missing: " + missing);
        Require(SharedVTDXMLDLL() == nullptr, "no shared object after a failed load");

        const AnsiString incomplete = RaisedMessage([] { TVTDXML nav(kNoEntryFolder); });
        Require(incomplete == prefix + "В библиотеке \"VTDXML.dll\" отсутствуют необходимые функции"_a,
                "incomplete: " + incomplete);
        Require(SharedVTDXMLDLL() == nullptr, "no shared object after an incomplete library");
        Require(!IsLoaded(QX_VTDXML_NOENTRY_PATH), "the incomplete library is unloaded");

        {
          TVTDXML first(kLibraryFolder);
          TVTDXMLDLL* dll = SharedVTDXMLDLL();
          Require(dll && dll->Handle && dll->ErrorText.empty() && dll->RefCount == 1, "first navigator");
          // A later folder is ignored, even one whose library would not load.
          TVTDXML second(kNoEntryFolder);
          TVTDXML third("/nonexistent/folder/");
          Require(SharedVTDXMLDLL() == dll && dll->RefCount == 3, "later navigators share the object");
          Require(!IsLoaded(QX_VTDXML_NOENTRY_PATH), "the second folder's library is not loaded");
          second.ParseXML("<r>1</r>");
          Require(second.NodeAsInt() == 1, "the shared library parses");
        }
        TVTDXMLDLL* dll = SharedVTDXMLDLL();
        Require(dll && dll->RefCount == 0, "count back to 0, object kept");
        Require(IsLoaded(QX_VTDXML_PATH), "the library stays loaded");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VtdxmlLoad, FirstConstructionsRacingMakeOneObject) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::atomic<int> made{0};
        std::vector<TVTDXMLDLL*> seen(kThreads, nullptr);
        std::vector<std::unique_ptr<TVTDXML>> navs(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            navs[i] = std::make_unique<TVTDXML>(kLibraryFolder);
            seen[i] = SharedVTDXMLDLL();
            made.fetch_add(1);
          });
        for (auto& t : threads) t.join();
        Require(made == kThreads, "every navigator constructed");
        for (int i = 1; i < kThreads; ++i) Require(seen[i] == seen[0], "one shared object");
        Require(seen[0]->RefCount == kThreads, "counted once per navigator");
        navs.clear();
        Require(seen[0]->RefCount == 0, "every destructor counted");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
