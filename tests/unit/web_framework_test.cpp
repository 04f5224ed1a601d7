/*
 * Unit tests for the web framework layer: form-field decoding, how a response streams parts before
 * its final content, how the application dispatches requests to a module's actions by path, and
 * how a page producer substitutes tags. The application tests run each request through a fake
 * extension control block and then read back the status, headers and body it captured. The
 * application builds modules through a factory that counts constructions, so instance caching can
 * be observed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_ecb.h"
#include "web/application.h"
#include "web/http.h"
#include "web/pageproducer.h"
#include "web/webmodule.h"

namespace {

// One decoding case: the raw encoded string and the entries DecodeFields is expected to produce,
// in order.
struct FieldCase {
  std::string encoded;
  std::vector<std::string> entries;
};

// The cases show that empty pieces between separators are dropped, '+' becomes a space, and an
// incomplete or non-hex escape such as "%4" or "%zz" is kept literally instead of being rejected.
TEST(DecodeFields, SplitsBeforeDecodingAndKeepsBadEscapes) {
  const FieldCase cases[] = {
      {"a=1&b=2", {"a=1", "b=2"}},
      // "&" encoded inside a value stays inside it: split first, decode after.
      {"a=x%26y&b=2", {"a=x&y", "b=2"}},
      {"name=J+Doe", {"name=J Doe"}},
      {"v=%41%42%43", {"v=ABC"}},
      {"v=%4", {"v=%4"}},
      {"v=%zz&w=%", {"v=%zz", "w=%"}},
      {"&&a=1&", {"a=1"}},
      {"PIDS[]=1:2:3:4&PIDS[]=5:6:7:8", {"PIDS[]=1:2:3:4", "PIDS[]=5:6:7:8"}},
      {"", {}},
      {"flag", {"flag"}},
  };
  for (const auto& c : cases) {
    rtl::TStringList out;
    web::DecodeFields(c.encoded, out);
    // The list is copied into a vector so that a mismatch prints both sides in full.
    std::vector<std::string> got(out.begin(), out.end());
    EXPECT_EQ(got, c.entries) << c.encoded;
  }
}

// The constructor increments the counter it is handed, so the fixture can tell how many instances
// the application created. Each action exercises one dispatch outcome: content set, nothing set,
// handled cleared, fields echoed, or an exception thrown.
class CountingModule : public web::TWebModule {
 public:
  explicit CountingModule(int* made) {
    ++*made;
    AddAction("A", "/CFG", [](web::TWebRequest&, web::TWebResponse& rs, bool&) { rs.Content = "cfg"; });
    AddAction("B", "/silent", [](web::TWebRequest&, web::TWebResponse&, bool&) {});
    AddAction("C", "/unhandled",
              [](web::TWebRequest&, web::TWebResponse&, bool& handled) { handled = false; });
    AddAction("D", "/fields", [](web::TWebRequest& rq, web::TWebResponse& rs, bool&) {
      // Echoes query field q and body field c joined by "|", so an empty right half means the body
      // was not parsed as form fields.
      rs.Content = rq.QueryFields().Values("q") + "|" + rq.ContentFields().Values("c");
    });
    AddAction("E", "/throw", [](web::TWebRequest&, web::TWebResponse&, bool&) -> void {
      throw std::runtime_error("<boom>");
    });
  }
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures this, so every module the application builds increments the fixture's
    // made counter.
    app.Initialize([this] { return std::make_unique<CountingModule>(&made); }, "Test");
  }
  // Asserts that the extension call reports success even when the answer is a 404 or a 500, then
  // returns the fake so the caller can inspect what was written.
  qxtest::FakeEcb Run(const std::string& path, const std::string& query = "") {
    qxtest::FakeEcb fake;
    fake.path_info = path;
    fake.query = query;
    EXPECT_EQ(app.HttpExtensionProc(fake.ecb()), QX_STATUS_SUCCESS);
    return fake;
  }
  int made = 0;
  web::TWebApplication app;
};

TEST(WebResponse, PartsGoOutAheadOfTheContentUnderOneHead) {
  qxtest::FakeEcb fake;
  web::TWebResponse rs(fake.ecb());
  rs.StatusCode = 200;
  rs.ContentType = "text/xml; charset=utf-8";
  // The first part forces the status and headers out, which is why they are checked right after
  // it.
  EXPECT_TRUE(rs.SendContentPart("<a>"));
  EXPECT_EQ(fake.status, 200);
  EXPECT_EQ(fake.response_headers, "Content-Type: text/xml; charset=utf-8\r\n");
  // An empty part writes nothing: the recorded write sizes below contain no zero entry.
  EXPECT_TRUE(rs.SendContentPart(""));
  EXPECT_TRUE(rs.SendContentPart("x"));
  rs.Content = "</a>";
  EXPECT_TRUE(rs.SendResponse());
  EXPECT_EQ(fake.response_body, "<a>x</a>");
  // Three writes: "<a>" (3), "x" (1) and the final Content "</a>" (4); the headers went out only
  // once, with the first part.
  EXPECT_EQ(fake.write_sizes, (std::vector<size_t>{3, 1, 4}));
  // Once the answer is complete nothing more goes out.
  EXPECT_FALSE(rs.SendContentPart("late"));
  EXPECT_TRUE(rs.SendResponse());
  EXPECT_EQ(fake.response_body, "<a>x</a>");
}

TEST_F(ApplicationTest, DispatchesByExactPathIgnoringCase) {
  EXPECT_EQ(Run("/CFG").response_body, "cfg");
  EXPECT_EQ(Run("/cfg").response_body, "cfg");
  // "/CFGX" starts with an action path but is not equal to it, so no action matches.
  auto prefix = Run("/CFGX");
  EXPECT_EQ(prefix.status, 404);
  EXPECT_EQ(Run("/").status, 404);
}

TEST_F(ApplicationTest, SilentHandlerAnswersEmptyHtml) {
  auto r = Run("/silent");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.response_body, "");
  // The handler set no Content-Type, so the response falls back to text/html.
  EXPECT_NE(r.response_headers.find("Content-Type: text/html\r\n"), std::string::npos);
}

TEST_F(ApplicationTest, HandlerThatLeavesHandledFalseIsNotFound) {
  EXPECT_EQ(Run("/unhandled").status, 404);
}

TEST_F(ApplicationTest, EscapedErrorPageForExceptions) {
  auto r = Run("/throw");
  EXPECT_EQ(r.status, 500);
  // The exception message reaches the error page only HTML-escaped, never as raw markup.
  EXPECT_NE(r.response_body.find("&lt;boom&gt;"), std::string::npos);
  EXPECT_EQ(r.response_body.find("<boom>"), std::string::npos);
  // The instance survives and serves the next request.
  EXPECT_EQ(Run("/CFG").response_body, "cfg");
}

TEST_F(ApplicationTest, FormBodyFieldsOnlyForFormContentType) {
  const struct {
    const char* content_type;
    const char* answer;
  } cases[] = {
      {"application/x-www-form-urlencoded", "1|a b!"},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "1|a b!"},
      {"text/plain", "1|"},
      {"", "1|"},
  };
  for (const auto& c : cases) {
    qxtest::FakeEcb fake;
    fake.path_info = "/fields";
    fake.query = "q=1";
    // "c=a+b%21" decodes to "a b!", the right half of the expected answer whenever the body is
    // parsed.
    fake.body = "c=a+b%21";
    fake.content_type = c.content_type;
    app.HttpExtensionProc(fake.ecb());
    EXPECT_EQ(fake.response_body, c.answer) << c.content_type;
  }
}

TEST_F(ApplicationTest, InstancesAreCachedAndReused) {
  for (int i = 0; i < 5; ++i) Run("/CFG");
  // The five requests run one after another, so one cached instance serves them all and only one
  // is constructed.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(app.InactiveCount(), 1);
  // Terminate releases the inactive instances, leaving the count at zero.
  app.Terminate();
  EXPECT_EQ(app.InactiveCount(), 0);
}

TEST(PageProducer, ReplacesTagsWithTheirParameters) {
  web::TPageProducer pp;
  // The trailing "<#broken" has no closing '>', so it stays in the output untouched and never
  // reaches the handler.
  pp.HTMLDoc = "<p><#Value pid=\"1:2:3:4\" digits=2></p><#LINK href=x><#broken";
  std::vector<std::string> seen;
  pp.OnHTMLTag = [&](web::TTag tag, const std::string& name, const rtl::TStringList& params,
                     std::string& out) {
    seen.push_back(name);
    // The expected output shows that the LINK tag arrives as TTag::Link and the Value tag does
    // not.
    if (tag == web::TTag::Link)
      out = "[link " + params.Values("href") + "]";
    else
      out = "[" + params.Values("pid") + "/" + params.Values("digits") + "]";
  };
  EXPECT_EQ(pp.Content(), "<p>[1:2:3:4/2]</p>[link x]<#broken");
  // Names reach the handler in document order and with the case they were written in.
  EXPECT_EQ(seen, (std::vector<std::string>{"Value", "LINK"}));
}

}  // namespace
