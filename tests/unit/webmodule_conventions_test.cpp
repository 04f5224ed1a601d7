// The conventions every action follows, run inside a request of a module whose start-up already ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "Settings.h"
#include "Textcodecs.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "support/fake_ecb.h"

namespace {

using rtl::operator""_a;

class ConventionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A later instance: the start-up is not run again.
    ExtensionStarted = true;
    // The process id in the name keeps separate test processes from sharing one log file.
    log_ = (std::filesystem::temp_directory_path() / ("qx_conv_" + std::to_string(::getpid()) + ".log"))
               .string();
    // Removed up front so that Log() returns only lines written during this test.
    std::filesystem::remove(log_);
    // The global log name is saved here and restored in TearDown, so the redirection does not
    // outlast the test.
    saved_log_ = LogFileName;
    LogFileName = log_;
    module_ = std::make_unique<TWebModuleMain>();
    // The probe action runs whatever closure probe_ holds at dispatch time, so each Run call can
    // swap in its own work.
    module_->AddAction("Probe", "/probe", [this](web::TWebRequest&, web::TWebResponse&, bool&) { probe_(); });
  }
  void TearDown() override {
    // Reset first, while LogFileName still points at the test's file.
    module_.reset();
    LogFileName = saved_log_;
    std::filesystem::remove(log_);
  }
  // Runs work inside a request for the given path info.
  qxtest::FakeEcb Run(std::function<void()> work, const std::string& query = "",
                      const std::string& body = "") {
    qxtest::FakeEcb fake;
    fake.path_info = "/probe";
    fake.query = query;
    fake.body = body;
    // Body fields are parsed only for the form content type, so that type is set whenever a body
    // is given.
    if (!body.empty()) fake.content_type = "application/x-www-form-urlencoded";
    web::TWebRequest rq(fake.ecb());
    web::TWebResponse rs(fake.ecb());
    probe_ = std::move(work);
    // The module is dispatched directly, bypassing the application, and SendResponse then writes
    // out whatever the work left in the response.
    module_->DispatchAction(rq, rs);
    rs.SendResponse();
    return fake;
  }
  // Read in binary so that the "\r\n" line ends stay intact for the searches below.
  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<TWebModuleMain> module_;
  std::function<void()> probe_;
  std::string log_, saved_log_;
};

TEST_F(ConventionsTest, FieldListForPrefersTheQueryAndLooksUpEachFieldOnItsOwn) {
  const rtl::TStringList* sess = nullptr;
  const rtl::TStringList* ip = nullptr;
  const rtl::TStringList* none = nullptr;
  bool query_is_query = false, body_is_content = false;
  Run(
      [&] {
        sess = module_->FieldListFor("SESSID");
        ip = module_->FieldListFor("IPVAR");
        none = module_->FieldListFor("PIDS[]");
        // Comparing the returned pointers with the request's own field lists tells which list each
        // lookup chose.
        query_is_query = sess == &module_->Request().QueryFields();
        body_is_content = ip == &module_->Request().ContentFields();
      },
      "sessid=abc", "SESSID=other&IPVAR=10.0.0.1");
  EXPECT_TRUE(query_is_query);   // given in both: the query string wins, found under either case
  EXPECT_TRUE(body_is_content);  // only in the body
  EXPECT_EQ(none, nullptr);
}

TEST_F(ConventionsTest, EmptyRequestAndPathChecks) {
  struct Case {
    std::string query, body;
    bool empty;
  };
  // A request is empty only when neither the query nor the body has content; either one alone
  // makes it non-empty.
  for (const Case& c : {Case{"", "", true}, Case{"a=1", "", false}, Case{"", "b=2", false}}) {
    bool empty = false;
    Run([&] { empty = module_->RequestIsEmpty(); }, c.query, c.body);
    EXPECT_EQ(empty, c.empty) << c.query << "|" << c.body;
  }
  // The framework matches the action path ignoring case; the handlers' own checks differ.
  const struct {
    const char* path;
    bool lower, as_received, exact;
  } paths[] = {
      {"/probe", true, true, true},
      {"/PROBE", true, false, false},
      {"/Probe", true, false, false},
  };
  // These requests are dispatched directly with a chosen path. The probe still runs for "/PROBE"
  // and "/Probe" because the action path matches regardless of case.
  for (const auto& c : paths) {
    qxtest::FakeEcb fake;
    fake.path_info = c.path;
    web::TWebRequest rq(fake.ecb());
    web::TWebResponse rs(fake.ecb());
    bool lower = false, as_received = false, exact = false;
    probe_ = [&] {
      // By the table, PathHasLower matches all three spellings, while PathHas and PathIs match
      // only the lower-case path as received.
      lower = module_->PathHasLower("/probe");
      as_received = module_->PathHas("/probe");
      exact = module_->PathIs("/probe");
    };
    module_->DispatchAction(rq, rs);
    EXPECT_EQ(lower, c.lower) << c.path;
    EXPECT_EQ(as_received, c.as_received) << c.path;
    EXPECT_EQ(exact, c.exact) << c.path;
  }
}

TEST_F(ConventionsTest, SessionStepTellsWhetherSessidWasGiven) {
  bool has = true;
  std::optional<TSession> found = TSession{};
  // There is no SESSID in the query, so has is cleared and no session comes back.
  Run([&] { found = module_->FindRequestSession(has); }, "IPVAR=x");
  EXPECT_FALSE(has);
  EXPECT_FALSE(found);
  found = TSession{};
  Run([&] { found = module_->FindRequestSession(has); }, "SESSID=e0FCQ30%3D&IPVAR=x");
  EXPECT_TRUE(has);
  EXPECT_FALSE(found);  // no user-rights binding in this process
}

TEST_F(ConventionsTest, SessionStepFindsTheCallersSessionAndLeavesItsAccessTimeAlone) {
  // The time is shared so that the clock lambda handed to the session store sees the later change
  // below.
  auto now = std::make_shared<double>(46000.25);
  WardenDLL = std::make_unique<TWardenDLL_SH>([now] { return *now; });
  // Set before the session is created and reset to 0 at the end of the test.
  LifeTimeSess = 15;
  auto created = WardenDLL->CreateSession("ivanov", "Mozilla", "ip1", "10.0.0.7");
  ASSERT_TRUE(created);
  *now += 1.0 / 1440;
  // The query carries the session id Base64-encoded.
  const std::string sessid = Base64Encode(created->SessionId);
  // Each case after the first changes one of IPVAR, the user agent or the remote address, or gives
  // a malformed id. Only the first case, which matches every value the session was created with,
  // finds it.
  struct Case {
    std::string query, agent, remote;
    bool found;
  } cases[] = {
      {"SESSID=" + sessid + "&IPVAR=ip1", "Mozilla", "10.0.0.7", true},
      {"SESSID=" + sessid, "Mozilla", "10.0.0.7", false},  // an absent IPVAR is an empty one
      {"SESSID=" + sessid + "&IPVAR=ip1", "Opera", "10.0.0.7", false},
      {"SESSID=" + sessid + "&IPVAR=ip1", "Mozilla", "10.0.0.8", false},
      {"SESSID=%01%FF%00zz&IPVAR=ip1", "Mozilla", "10.0.0.7", false},
  };
  for (const auto& c : cases) {
    qxtest::FakeEcb fake;
    fake.path_info = "/probe";
    fake.query = c.query;
    // The user agent comes from the request header and the address from the server variable; both
    // are compared with the values given to CreateSession.
    fake.headers["user-agent"] = c.agent;
    fake.variables["REMOTE_ADDR"] = c.remote;
    web::TWebRequest rq(fake.ecb());
    web::TWebResponse rs(fake.ecb());
    bool has = false;
    std::optional<TSession> found;
    probe_ = [&] { found = module_->FindRequestSession(has); };
    module_->DispatchAction(rq, rs);
    // has is true in every case, even for the malformed id, because it only reports that SESSID
    // was present.
    EXPECT_TRUE(has) << c.query;
    ASSERT_EQ(found.has_value(), c.found) << c.query << " " << c.agent << " " << c.remote;
    if (found) {
      EXPECT_EQ(found->UserName, "ivanov");
    }
  }
  // The access time still equals the creation moment despite the clock advance, so none of the
  // lookups updated it.
  EXPECT_EQ(WardenDLL->Sessions().at(0).LastAccessTime, 46000.25);
  // The globals are reset so that the session store and lifetime do not carry over to other tests.
  WardenDLL.reset();
  LifeTimeSess = 0;
}

TEST_F(ConventionsTest, XmlAnswerIsCompletedAndSentInUtf8) {
  auto r = Run([&] {
    module_->Response().ContentType = "text/xml; charset=utf-8";
    // The content is stored in the code page that _a produces, while the expected body is the
    // plain literal, so the XML answer is converted to UTF-8 when sent.
    module_->Response().Content = std::string("<params status=\"0\" msg=\"нет доступа\">"_a);
    // CompleteXmlAnswer appends the closing tag to a non-empty answer.
    module_->CompleteXmlAnswer("</params>");
  });
  EXPECT_EQ(r.response_body, "<params status=\"0\" msg=\"нет доступа\"></params>");
  // An empty answer stays empty: no closing tag of its own.
  r = Run([&] { module_->CompleteXmlAnswer("</params>"); });
  EXPECT_EQ(r.response_body, "");
}

TEST_F(ConventionsTest, HandlerExceptionsAreLoggedAndThePartialAnswerStillGoesOutInUtf8) {
  auto r = Run([&] {
    // RunLogged runs the body, catches what it throws, and logs it under the given request name.
    module_->RunLogged("ParamVal", [&] {
      module_->Response().ContentType = "text/xml; charset=utf-8";
      module_->Response().Content = std::string("<params status=\"0\" msg=\"ошибка\">"_a);
      throw rtl::Exception("сбой"_a);
    });
  });
  // Content written before the throw still goes out converted, and no closing tag is added.
  EXPECT_EQ(r.response_body, "<params status=\"0\" msg=\"ошибка\">");
  EXPECT_NE(Log().find(std::string("Ошибка при обработке запроса ParamVal:\r\n"_a)), std::string::npos)
      << Log();
  EXPECT_NE(Log().find(std::string(": сбой\r\n"_a)), std::string::npos);

  // A thrown value that is not an exception is caught as well and logged with a separate message;
  // the request still answers 200.
  r = Run([&] { module_->RunLogged("Auth", [] { throw 42; }); });
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(Log().find(std::string("Неизвестная ошибка при обработке запроса Auth\r\n"_a)),
            std::string::npos);

  // A non-XML answer is left as it was written.
  r = Run([&] {
    module_->RunLogged("getshema", [&] {
      module_->Response().Content = std::string("ё"_a);
      throw rtl::Exception("x");
    });
  });
  // The content type is not XML here, so the bytes are sent as written, without conversion.
  EXPECT_EQ(r.response_body, std::string("ё"_a));
}

}  // namespace

namespace {

TEST(BaseURL, IsRootRelativeAndNeverNamesAHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"web", "/web"},
      {"web\\scada", "/web/scada"},
      {"web/", "/web"},
      {"\\\\other\\web", "/other/web"},
      {"//other/web", "/other/web"},
      {"", ""},
      {"\\", ""},
  };
  // By these cases, backslashes become slashes, leading and trailing separators are dropped and a
  // single leading slash is added. A UNC-like "\\\\other\\web" therefore becomes a path, never a
  // host, and an empty or separator-only folder gives "".
  for (const auto& [folder, want] : cases) EXPECT_EQ(MakeBaseURL(folder), want) << folder;
}

}  // namespace
