// The page producer's tag syntax: what reaches the tag event and what stands in the page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "rtl/exception.h"
#include "rtl/paths.h"
#include "web/pageproducer.h"

namespace {

// One call of the tag event. The entries are copied out of the TStringList into a plain vector so
// they compare directly with the expected lists.
struct Seen {
  web::TTag tag;
  std::string name;
  std::vector<std::string> params;
};

// Every tag becomes "[name]" and is recorded with its entries.
class Recorder {
 public:
  // The handler captures this, so a Recorder must not be copied or moved while its producer can
  // still fire the event. A copy's producer would still write into the original's seen.
  Recorder() {
    producer.OnHTMLTag = [this](web::TTag tag, const std::string& name, const rtl::TStringList& params,
                                std::string& out) {
      seen.push_back({tag, name, std::vector<std::string>(params.begin(), params.end())});
      out = "[" + name + "]";
    };
  }
  // Clearing first makes seen hold only the tags of this one document, which the size checks in
  // the tests rely on.
  std::string Render(const std::string& doc) {
    seen.clear();
    return producer.ContentFromString(doc);
  }

  web::TPageProducer producer;
  std::vector<Seen> seen;
};

// Shows how an entry reaches the event. Quotes are removed, the first = splits name from value,
// blanks and line ends separate entries, and a word without = becomes "=word", with an empty name.
TEST(PageProducerSyntax, EntriesAsTheTagEventGetsThem) {
  struct Case {
    const char* what;
    std::string tag;
    std::string name;
    std::vector<std::string> params;
  } cases[] = {
      {"plain entries", "<#PasspValue StationID=1 PasspID=20>", "PasspValue", {"StationID=1", "PasspID=20"}},
      {"quoted value with blanks",
       "<#P InOut=\"В работе/Стоп\" Type=TEXTS>",
       "P",
       {"InOut=В работе/Стоп", "Type=TEXTS"}},
      {"quoted value with > and =", "<#P [...]=\"<b>a=b</b>\">", "P", {"[...]=<b>a=b</b>"}},
      {"empty quoted value", "<#P Pic0=\"\" Pic1=x>", "P", {"Pic0=", "Pic1=x"}},
      {"a word without = names nothing",
       "<#P Precision [0..5] Type=A>",
       "P",
       {"=Precision", "=[0..5]", "Type=A"}},
      {"a quoted word", "<#P \"two words\">", "P", {"=two words"}},
      {"a quote inside a word is kept", "<#P Text=it\"s>", "P", {"Text=it\"s"}},
      {"the first = splits", "<#P a==b>", "P", {"a==b"}},
      {"line ends and tabs are blanks", "<#P\r\n\ta=1\n\tb=2\r\n>", "P", {"a=1", "b=2"}},
      {"no entries", "<#Date>", "Date", {}},
      {"blank before >", "<#Time >", "Time", {}},
      {"empty name", "<#>", "", {}},
  };
  Recorder r;
  for (const auto& c : cases) {
    // Wrapping the tag in "a" and "b" also checks that the text on each side is kept and only the
    // tag itself is replaced.
    EXPECT_EQ(r.Render("a" + c.tag + "b"), "a[" + c.name + "]b") << c.what;
    // ASSERT stops the loop before indexing seen[0] when no event fired.
    ASSERT_EQ(r.seen.size(), 1u) << c.what;
    EXPECT_EQ(r.seen[0].name, c.name) << c.what;
    EXPECT_EQ(r.seen[0].params, c.params) << c.what;
  }
}

// A word without = is stored with an empty name, so IndexOfName cannot find it by its own text. A
// named entry beside it still reads normally.
TEST(PageProducerSyntax, AWordWithoutEqualsIsFoundByNoName) {
  Recorder r;
  rtl::TStringList got;
  // This replaces the recording handler, so only got receives the entries here.
  r.producer.OnHTMLTag = [&](web::TTag, const std::string&, const rtl::TStringList& params, std::string&) {
    got = params;
  };
  r.Render("<#PasspValue Type Precision=2>");
  EXPECT_EQ(got.IndexOfName("Type"), -1);
  EXPECT_EQ(got.Values("Precision"), "2");
}

// Anything that is not a complete <# ... > tag is copied unchanged and fires no event. That
// includes a quote left open, which swallows the closing >.
TEST(PageProducerSyntax, TextThatIsNoClosedTagStaysAsWritten) {
  Recorder r;
  const std::string cases[] = {
      "<p>no tags at all</p>", "x <#open", "x <#open a=\"never closed>", "< #no", "<", "#>", ""};
  for (const auto& doc : cases) {
    EXPECT_EQ(r.Render(doc), doc);
    EXPECT_TRUE(r.seen.empty()) << doc;
  }
  // A tag before an unclosed one is still replaced.
  EXPECT_EQ(r.Render("<#A><#B x=\"y"), "[A]<#B x=\"y");
}

// The document holds all 256 byte values twice. Any byte the scanner mishandled outside a tag,
// such as zero or a lone < or #, would change the output.
TEST(PageProducerSyntax, EveryByteOutsideTagsIsCopied) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  Recorder r;
  // cp1251 text around and between tags, with a zero byte and a lone "<" and "#".
  const std::string doc = bytes + "<#A v=\"\xc4\xe0\">" + bytes + "<#B>" + "\xd1\xf2\xee\xef";
  EXPECT_EQ(r.Render(doc), bytes + "[A]" + bytes + "[B]" + "\xd1\xf2\xee\xef");
  ASSERT_EQ(r.seen.size(), 2u);
  // The quoted high bytes reach the event as they are, with no code page conversion.
  EXPECT_EQ(r.seen[0].params, std::vector<std::string>{"v=\xc4\xe0"});
}

// Built-in kinds are matched by the whole name, ignoring case. Any other name, even one that only
// starts like a kind, such as Links, gives Custom.
TEST(PageProducerSyntax, PredefinedKindsByNameIgnoringCase) {
  Recorder r;
  r.Render("<#LINK><#image><#Table><#IMAGEMAP><#object><#Embed><#Links><#PasspValue>");
  const std::vector<web::TTag> want = {web::TTag::Link,     web::TTag::Image,  web::TTag::Table,
                                       web::TTag::ImageMap, web::TTag::Object, web::TTag::Embed,
                                       web::TTag::Custom,   web::TTag::Custom};
  ASSERT_EQ(r.seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.seen[i].tag, want[i]) << r.seen[i].name;
}

// ContentFromString does not catch an exception from the handler. The caller gets the exception
// and no page, even after an earlier tag succeeded.
TEST(PageProducer, AFailingTagEventEndsTheRendering) {
  web::TPageProducer p;
  p.OnHTMLTag = [](web::TTag, const std::string& name, const rtl::TStringList&, std::string&) {
    if (name == "Bad") throw rtl::EConvertError("bad");
  };
  EXPECT_THROW(p.ContentFromString("a<#Good>b<#Bad>c"), rtl::EConvertError);
}

// Content renders HTMLDoc when it is not empty, otherwise the contents of HTMLFile. When the file
// is missing it gives an empty string rather than an error.
TEST(PageProducer, ContentReadsTheFileWhenNoTextIsGiven) {
  // The process id keeps concurrent runs from sharing a file.
  const std::string file = ::testing::TempDir() + "qx_pageproducer_" + std::to_string(::getpid()) + ".htm";
  rtl::WriteFileBytes(file, "<#X a=1>!");
  web::TPageProducer p;
  p.OnHTMLTag = [](web::TTag, const std::string&, const rtl::TStringList& params, std::string& out) {
    out = params.Values("a");
  };
  p.HTMLFile = file;
  EXPECT_EQ(p.Content(), "1!");
  p.HTMLDoc = "<#X a=2>";
  EXPECT_EQ(p.Content(), "2");
  p.HTMLDoc.clear();
  p.HTMLFile = file + ".missing";
  EXPECT_EQ(p.Content(), "");
  rtl::DeleteFile(file);
}

}  // namespace
