// The session list actions inside requests of a module whose start-up already ran, on a fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "Qvdatetime.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "support/fake_ecb.h"

namespace {

namespace fs = std::filesystem;
// The fake clock counts days, so one minute is 1/1440; kStart is the clock's starting value.
constexpr double kStart = 46000.5;
constexpr double kMinute = 1.0 / 1440;

// SetUp marks start-up as done, points the log at a file named by the process id, sets a 15-minute
// session life time, then builds the binding on the fake clock and the module on top of it;
// TearDown undoes this in reverse order and restores the log name.
class SessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExtensionStarted = true;
    saved_log_ = LogFileName;
    LogFileName =
        (fs::temp_directory_path() / ("qx_sesslist_" + std::to_string(::getpid()) + ".log")).string();
    LifeTimeSess = 15;
    // The lambda holds its own copy of the shared pointer, so each read returns whatever the test
    // last wrote to *now_, and advancing time needs no call into the binding.
    WardenDLL = std::make_unique<TWardenDLL_SH>([now = now_] { return *now; });
    module_ = std::make_unique<TWebModuleMain>();
  }
  void TearDown() override {
    // The module goes before the binding it works with, and ResetSettings returns the globals
    // (ViewOtherIP, LifeTimeSess and so on) to their initial values for the next test.
    module_.reset();
    WardenDLL.reset();
    ResetSettings();
    fs::remove(LogFileName);
    LogFileName = saved_log_;
  }
  TSession Add(const std::string& user, const std::string& agent, const std::string& ip,
               const std::string& remote) {
    // The binding takes user names in windows-1251; a failed creation fails the test but still
    // returns an empty TSession, so the caller can go on.
    auto s = WardenDLL->CreateSession(rtl::Utf8ToCp1251(user), agent, ip, remote);
    EXPECT_TRUE(s);
    return s.value_or(TSession{});
  }
  qxtest::FakeEcb Call(const std::string& path, const std::string& query, const std::string& agent = "ua") {
    return qxtest::Dispatch(*module_, path, query, agent);
  }
  // The diagnostics page, asked for by the host itself.
  qxtest::FakeEcb Diag(const std::string& path) {
    return qxtest::Dispatch(*module_, path, "", "ua", "127.0.0.1");
  }
  static std::string Local(double utc) {
    // Builds the expected text of a time: UTC to local time, formatted with AnswerTimeFormat, then
    // turned from windows-1251 into UTF-8 to match the answer body as compared here.
    return rtl::Cp1251ToUtf8(rtl::FormatDateTime(AnswerTimeFormat, UTCToLocalTime(utc)));
  }

  std::shared_ptr<double> now_ = std::make_shared<double>(kStart);
  std::unique_ptr<TWebModuleMain> module_;
  std::string saved_log_;
};

TEST_F(SessListTest, OwnSessionInFullOthersByTheSettings) {
  const TSession own = Add("ivanov", "ua", "ip1", "10.0.0.1");
  *now_ += kMinute;
  // Created one minute after the caller's session; the agent holds each XML special character so
  // the escaping in the answer is checked.
  const TSession other = Add("Петров", "Agent <\"&>", "ip2", "10.0.0.2");
  const TSession same_user = Add("ivanov", "ua", "ip3", "10.0.0.3");
  // The caller names its own session by id and IPVAR; its line is always shown in full, whatever
  // the settings.
  const std::string query = "SESSID=" + Base64Encode(own.SessionId) + "&IPVAR=ip1";
  const std::string own_line = "<sess id=\"" + Base64Encode(own.SessionId) +
                               "\" user=\"ivanov\" ip=\"10.0.0.1\" ipvar=\"ip1\" agent=\"ua\" timec=\"" +
                               Local(kStart) + "\" timeu=\"" + Local(kStart) + "\"/>\r\n";
  // Expected line of another session: user and agent always appear, the id only with
  // ViewOtherIDSess, and ip and ipvar only with ViewOtherIP, otherwise as empty attributes.
  auto other_line = [&](const TSession& s, const std::string& user, const std::string& agent, bool ip,
                        bool id) {
    return "<sess id=\"" + (id ? Base64Encode(s.SessionId) : std::string()) + "\" user=\"" + user +
           "\" ip=\"" + (ip ? s.RemoteAddr : std::string()) + "\" ipvar=\"" + (ip ? s.IpVar : std::string()) +
           "\" agent=\"" + agent + "\" timec=\"" + Local(kStart + kMinute) + "\" timeu=\"" +
           Local(kStart + kMinute) + "\"/>\r\n";
  };
  struct Case {
    bool view_ip, view_id;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  // All four combinations of the two settings; lines follow creation order, and the same user's
  // second session counts as another session.
  for (const auto& c : cases) {
    ViewOtherIP = c.view_ip;
    ViewOtherIDSess = c.view_id;
    auto r = Call("/getsesslist", query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.response_body,
              "<sesslist status=\"0\" msg=\"OK\">\r\n" + own_line +
                  other_line(other, "Петров", "Agent &lt;&quot;&amp;&gt;", c.view_ip, c.view_id) +
                  other_line(same_user, "ivanov", "ua", c.view_ip, c.view_id) + "</sesslist>\r\n")
        << c.view_ip << c.view_id;
  }
  // The lookup leaves the session's last access alone.
  EXPECT_EQ(WardenDLL->Sessions().at(0).LastAccessTime, kStart);
}

TEST_F(SessListTest, RefusalsAndNoAnswers) {
  const TSession own = Add("ivanov", "ua", "", "10.0.0.1");
  const std::string denied = "<sesslist status=\"2\" msg=\"нет доступа\"></sesslist>";
  struct Case {
    std::string path, query, agent;
    std::string body;
  } cases[] = {
      {"/getsesslist", "SESSID=" + Base64Encode(own.SessionId), "ua", "<sesslist status=\"0\" msg=\"OK\">"},
      {"/GETSESSLIST", "SESSID=" + Base64Encode(own.SessionId), "ua", "<sesslist status=\"0\" msg=\"OK\">"},
      {"/getsesslist", "SESSID=" + Base64Encode(own.SessionId), "other agent", denied},
      {"/getsesslist", "SESSID=e0FCQ30=", "ua", denied},
      {"/getsesslist", "IPVAR=x", "ua", ""},
      {"/getsesslist", "", "ua", ""},
  };
  // Only the start of the body is compared, since a granted list goes on with session lines. An
  // empty expected body means no answer at all, which is then checked in full; the path matches
  // regardless of letter case, while another agent or another id is denied.
  for (const auto& c : cases) {
    auto r = Call(c.path, c.query, c.agent);
    EXPECT_EQ(r.response_body.substr(0, c.body.size()), c.body) << c.path << "?" << c.query;
    if (c.body.empty()) {
      EXPECT_EQ(r.response_body, "") << c.query;
    }
  }
  // Expired: idle longer than the life time.
  *now_ += 15 * kMinute + 1.0 / 86400000;
  EXPECT_EQ(Call("/getsesslist", "SESSID=" + Base64Encode(own.SessionId)).response_body, denied);
}

TEST_F(SessListTest, WriteSessListsEverySessionWithoutIds) {
  const TSession a = Add("ivanov", "Agent <\"&>", "ip1", "10.0.0.1");
  // Sets the time of last data change, so both creation and change times read kStart in the
  // expected line.
  ASSERT_TRUE(WardenDLL->MarkDataChange(a.SessionId));
  auto r = Diag("/writesess");
  EXPECT_EQ(r.status, 200);
  const std::string body = r.response_body;
  // The comparison times vary from run to run, so the header is matched by pattern with only the
  // counts fixed.
  EXPECT_TRUE(std::regex_search(body, std::regex("^<sessinfo count=\"1\" countss=\"0\" currentss=\"0\" "
                                                 "countpassp=\"0\" begtimecompare=\"[^\"]+\" "
                                                 "endtimecompare=\"[^\"]+\" flagcompare=\"[01]\">\r\n")))
      << body;
  // The id attribute is empty, and the last query time is Local(0) because the session never
  // queried data.
  const std::string line =
      "<sess id=\"\" user=\"ivanov\" agent=\"Agent &lt;&quot;&amp;&gt;\" addrip=\"ip1\" "
      "remoteaddr=\"10.0.0.1\" timecreatesessutc=\"" +
      Local(kStart) + "\" timelastchangedatautc=\"" + Local(kStart) + "\" timelastquerydatautc=\"" +
      Local(0) + "\" timelastaccessutc=\"" + Local(kStart) + "\"/>\r\n</sessinfo>\r\n";
  EXPECT_NE(body.find(line), std::string::npos) << body;
  // The session id appears nowhere in the diagnostics body.
  EXPECT_EQ(body.find(Base64Encode(a.SessionId)), std::string::npos);
  // The path is taken as written.
  EXPECT_EQ(Diag("/WriteSess").response_body, "");
  // Without a binding: zero counts, no lines.
  WardenDLL.reset();
  EXPECT_NE(Diag("/writesess").response_body.find("<sessinfo count=\"0\""), std::string::npos);
}

}  // namespace
