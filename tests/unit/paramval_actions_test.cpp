// The live-value actions inside requests, over a store of the real live-data stand-in (ticked by the test)
// and sessions of the real rights library.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "stations_fixture.h"
#include "support/fake_ecb.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"

namespace {

using qxtest::Enc;

namespace fs = std::filesystem;
using qxtest::Passp;

const std::vector<const char*> kPolled = {"5:1:0:1", "5:1:0:2", "5:2:0:3", "5:2:0:4"};

class LiveActionsTest : public qxtest::StationsFixture {
 protected:
  // The users' project is made once for the suite: the password hashes take their time.
  static void SetUpTestSuite() {
    project_ = std::make_unique<qxtest::TempDir>();
    EXPECT_TRUE(qxtest::AddWardenUser(project_->path(), "writer", "pw", "AC,DC"));
    EXPECT_TRUE(qxtest::AddWardenUser(project_->path(), "reader", "pw", "-"));
    EXPECT_TRUE(qxtest::AddWardenUser(project_->path(), "analog", "pw", "AC"));
  }
  static void TearDownTestSuite() { project_.reset(); }
  void SetUp() override {
    qxtest::StationsFixture::SetUp();
    LifeTimeSess = 15;
    MaxCountIpVar = 255;
    MaxCountErr = 10;
    TimeOutUpd = 400;
    WardenDLL = std::make_unique<TWardenDLL_SH>();
    ASSERT_EQ(WardenDLL->LoadWardenDLL(QX_WARDEN_PATH, project_->path().string() + "/"), 0);
    writer_ = LogIn("writer");
    reader_ = LogIn("reader");
    analog_ = LogIn("analog");
    StartedStore(kPolled);
    Stations = std::move(store_);
    for (const char* pid : {"5:1:0:1", "5:1:0:2"}) SetAnalog(pid, 1.5f);
    for (const char* pid : {"5:2:0:3", "5:2:0:4"}) SetDiscrete(pid, false);
    standin_.Tick(0);
    Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
    ExtensionStarted = true;
    module_ = std::make_unique<TWebModuleMain>();
  }
  void TearDown() override {
    module_.reset();
    WardenDLL.reset();  // stops the pulse jobs before the store goes
    Stations.reset();
    Tagsmith.reset();
    ExtensionStarted = false;
    LifeTimeSess = MaxCountIpVar = MaxCountErr = 0;
    qxtest::StationsFixture::TearDown();
  }
  std::string LogIn(const char* user) {
    auto r = WardenDLL->LogIn(user, "pw", false, "ua", "ip", "10.0.0.1");
    EXPECT_EQ(r.Status, 0) << user;
    return Base64Encode(r.SessionId);
  }
  qxtest::FakeEcb Call(const std::string& path, const std::string& query) {
    return qxtest::Dispatch(*module_, path, query);
  }
  std::string Body(const std::string& path, const std::string& query) {
    return Call(path, query).response_body;
  }
  std::string Session(const std::string& sessid) { return "SESSID=" + Enc(sessid) + "&IPVAR=ip"; }
  int WriteVal(const std::string& sessid, const std::string& pid, const std::string& val) {
    const std::string body = Body("/setparamval", Session(sessid) + "&PID=" + pid + "&VAL=" + val);
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("^<status val=\"(-?\\d+)\""))) return 9999;
    return std::stoi(m[1]);
  }
  float AnalogOf(const char* pid) { return Stations->FindPassp(Passp(pid))->Value.Analog; }
  int DiscreteOf(const char* pid) { return Stations->FindPassp(Passp(pid))->Value.Discrete; }
  size_t Writes() { return standin_.Calls("WRITEPASSPORT").size(); }
  bool WaitWrites(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Writes() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Writes() >= n;
  }

  static inline std::unique_ptr<qxtest::TempDir> project_;
  std::string writer_, reader_, analog_;
  std::unique_ptr<TWebModuleMain> module_;
};

struct Head {
  std::string type;
  int countpassp = -1, topoint = -1, frompoint = -1, status = -1;
  size_t lines = 0;
};

Head ParseHead(const std::string& body) {
  Head h;
  std::smatch m;
  if (!std::regex_search(body, m,
                         std::regex("^<params type=\"([^\"]*)\" reqtime=\"[^\"]+\" todatetime=\"[^\"]+\"")))
    return h;
  h.type = m[1];
  auto attr = [&](const char* name) {
    std::smatch a;
    const std::string head = body.substr(0, body.find('>'));
    return std::regex_search(head, a, std::regex(std::string(" ") + name + "=\"(-?\\d+)\"")) ? std::stoi(a[1])
                                                                                             : -1;
  };
  h.countpassp = attr("countpassp");
  h.topoint = attr("topoint");
  h.frompoint = attr("frompoint");
  h.status = attr("status");
  for (size_t at = body.find("<param "); at != std::string::npos; at = body.find("<param ", at + 1))
    ++h.lines;
  return h;
}

TEST_F(LiveActionsTest, ParamValHeadsAndFullAnswers) {
  EXPECT_EQ(Body("/paramval", Session(writer_)), "");  // no TYPE
  const std::string no_auth = Body("/paramval", "TYPE=FULL");
  EXPECT_TRUE(
      std::regex_match(no_auth, std::regex("<params type=\"FULL\" reqtime=\"[^\"]+\" todatetime=\"[^\"]+\" "
                                           "status=\"1\" msg=\"ошибка авторизации\"></params>")))
      << no_auth;
  EXPECT_NE(
      Body("/paramval", "TYPE=FULL&SESSID=e0FCQ30%3D").find("status=\"2\" msg=\"нет доступа\"></params>"),
      std::string::npos);

  const std::string full = Body("/paramval", "TYPE=%20full%20&" + Session(writer_));
  Head h = ParseHead(full);
  EXPECT_EQ(h.type, " full ");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.countpassp, 4);
  EXPECT_EQ(h.lines, 4u);
  EXPECT_EQ(h.topoint, Stations->LastNumber());
  EXPECT_EQ(full.substr(full.size() - 9), "</params>");

  h = ParseHead(Body("/paramval", "TYPE=FULL&PIDS[]=5:2:0:3&PIDS[]=5:1:0:2&" + Session(writer_)));
  EXPECT_EQ(h.countpassp, 2);
  // A type with markup is echoed escaped; an unknown mode answers the closing tag alone.
  EXPECT_NE(Body("/paramval", "TYPE=%3Cx%22%3E&" + Session(writer_)), "");
  EXPECT_EQ(Body("/paramval", "TYPE=%3Cx%22%3E&" + Session(writer_)), "</params>");
  EXPECT_NE(Body("/paramval", "TYPE=%3Cx%22%3E").find("type=\"&lt;x&quot;&gt;\""), std::string::npos);
  // Without the catalogue a full answer has no head and no lines.
  Tagsmith.reset();
  EXPECT_EQ(Body("/paramval", "TYPE=FULL&" + Session(writer_)), "</params>");
}

TEST_F(LiveActionsTest, ParamValUpdatesAndTheLongPoll) {
  const int32_t last = Stations->LastNumber();
  // Nothing changes: back after the time-out with no lines.
  Head h =
      ParseHead(Body("/paramval", "TYPE=UPD&FROMPOINT=" + std::to_string(last) + "&" + Session(writer_)));
  EXPECT_EQ(h.type, "UPD");
  EXPECT_EQ(h.frompoint, last);
  EXPECT_EQ(h.topoint, last);
  EXPECT_EQ(h.countpassp, 0);
  // A change arriving while the request waits ends the wait with it.
  std::thread change([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetAnalog("5:1:0:2", 7.25f);
    standin_.Tick(0);
  });
  h = ParseHead(Body("/paramval", "TYPE=UPD&FROMPOINT=" + std::to_string(last) + "&" + Session(writer_)));
  change.join();
  EXPECT_EQ(h.countpassp, 1);
  EXPECT_EQ(h.topoint, last + 1);
  // Without FROMPOINT, or one no longer in the journal: every current value, type "full".
  h = ParseHead(Body("/paramval", "TYPE=UPD&" + Session(writer_)));
  EXPECT_EQ(h.type, "full");
  EXPECT_EQ(h.frompoint, -1);
  EXPECT_EQ(h.countpassp, 4);
  h = ParseHead(Body("/paramval", "TYPE=upd&FROMPOINT=99999&" + Session(writer_)));
  EXPECT_EQ(h.type, "full");
  EXPECT_EQ(h.countpassp, 4);
}

TEST_F(LiveActionsTest, ParamValRefreshesTheSessionAndRestartsAStalledPolling) {
  const int32_t before = Stations->GetSnapshotCount();
  ASSERT_GT(before, 0);
  // The last comparison began 60 periods and a millisecond ago.
  BegTimeCompareMonoMs = MonotonicMs() - PeriodPollingGroupPassp * 60 - 1;
  const size_t deletes = standin_.Calls("DELETEGROUP").size();
  Body("/paramval", "TYPE=FULL&" + Session(writer_));
  EXPECT_EQ(standin_.Calls("DELETEGROUP").size(), deletes + 1);
  EXPECT_EQ(Stations->GetSnapshotCount(), 0);
  // The next request within 60 periods of the restart does not restart again.
  Body("/paramval", "TYPE=FULL&" + Session(writer_));
  EXPECT_EQ(standin_.Calls("DELETEGROUP").size(), deletes + 1);
}

TEST_F(LiveActionsTest, SetParamValResults) {
  struct Case {
    std::string sessid, pid, val;
    int result;
  } cases[] = {
      {writer_, "5:1:0:1", "12,5", 0}, {writer_, "5:1:0:1", "3.25", 0}, {writer_, "5:1:0:9", "1", 255},
      {reader_, "5:1:0:1", "1", -2},   {analog_, "5:2:0:3", "1", -2},   {analog_, "5:1:0:2", "4", 0},
      {writer_, "1:2:3", "1", -1},     {writer_, "256:1:0:1", "1", -1}, {writer_, "5:1:0:70000", "1", -1},
      {writer_, "5:1:0:1", "abc", -1}, {writer_, "5:1:0:1", "nan", -1}, {writer_, "5:1:0:1", "inf", -1},
      {writer_, "5:2:0:3", "abc", -1}, {writer_, "5:2:0:3", "5", 0},    {writer_, "5:2:0:4", "0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteVal(c.sessid, c.pid, c.val), c.result) << c.pid << " " << c.val;
  EXPECT_FLOAT_EQ(AnalogOf("5:1:0:1"), 3.25f);
  EXPECT_FLOAT_EQ(AnalogOf("5:1:0:2"), 4.0f);
  EXPECT_EQ(DiscreteOf("5:2:0:3"), 1);
  // A discrete value below 1 switches off, any other switches on.
  struct Discrete {
    const char* val;
    int expect;
  } discrete[] = {{"-3", 0}, {"1", 1}, {"-1", 0}, {"2", 1}, {"0", 0}, {"-2147483648", 0}};
  for (const auto& d : discrete) {
    EXPECT_EQ(WriteVal(writer_, "5:2:0:3", d.val), 0) << d.val;
    EXPECT_EQ(DiscreteOf("5:2:0:3"), d.expect) << d.val;
  }

  EXPECT_EQ(Body("/setparamval", Session(writer_) + "&VAL=1"), "<status val=\"-4\" msg=\"no pid\"></status>");
  EXPECT_EQ(Body("/setparamval", Session(writer_) + "&PID=5:1:0:1"),
            "<status val=\"-5\" msg=\"no val\"></status>");
  EXPECT_EQ(Body("/setparamval", "PID=5:1:0:1&VAL=1"),
            "<status val=\"1\" msg=\"ошибка авторизации\"></status>");
  EXPECT_EQ(Body("/setparamval", "PID=5:1:0:1&VAL=1&SESSID=e0FCQ30%3D"),
            "<status val=\"2\" msg=\"нет доступа\"></status>");
  EXPECT_TRUE(std::regex_match(Body("/setparamval", Session(writer_) + "&PID=5:1:0:1&VAL=2"),
                               std::regex("<status val=\"0\" msg=\"OK\" times=\"[^\"]+\"></status>")));
  // The written value is the next full answer's.
  standin_.Tick(0);
  EXPECT_NE(Body("/paramval", "TYPE=FULL&" + Session(writer_)).find("pid=\"5:1:0:1\" val=\"2"),
            std::string::npos);
}

TEST_F(LiveActionsTest, PulseWritesRangeThenValAfterTheDelay) {
  const size_t before = Writes();
  const size_t pulse_before = standin_.TimedCalls("WRITEPASSPORT 5:2:0:3").size();
  // A RANGE below 1 on a discrete passport writes 0.
  const std::string body =
      Body("/setparamvalatime", Session(writer_) + "&PID=5:2:0:3&SEQ=PULS&VAL=1&RANGE=-2&ATIME=300");
  EXPECT_TRUE(std::regex_match(body, std::regex("<status val=\"0\" msg=\"OK\" times=\"[^\"]+\"></status>")))
      << body;
  ASSERT_TRUE(WaitWrites(before + 2));  // the handler's write of VAL, then the job's of RANGE
  EXPECT_EQ(DiscreteOf("5:2:0:3"), 0);
  ASSERT_TRUE(WaitWrites(before + 3));  // VAL again after the delay
  EXPECT_EQ(DiscreteOf("5:2:0:3"), 1);
  EXPECT_EQ(Writes(), before + 3);
  // The delay as the stand-in saw it: from the job's first write to its second.
  const auto pulse = standin_.TimedCalls("WRITEPASSPORT 5:2:0:3");
  ASSERT_EQ(pulse.size(), pulse_before + 3);
  EXPECT_GE(pulse[pulse_before + 2].at - pulse[pulse_before + 1].at, std::chrono::milliseconds(300));

  // Another sequence writes VAL once; refused pulses write nothing.
  const size_t now = Writes();
  EXPECT_NE(Body("/setparamvalatime", Session(writer_) + "&PID=5:2:0:4&SEQ=once&VAL=1&RANGE=0&ATIME=1")
                .find("val=\"0\""),
            std::string::npos);
  struct Refused {
    std::string query;
    std::string start;
  } refused[] = {
      {"&PID=5:2:0:4&SEQ=puls&VAL=1&RANGE=0&ATIME=-5", "<status val=\"-1\" msg=\"Error\" times="},
      {"&PID=5:1:0:1&SEQ=puls&VAL=1&RANGE=x&ATIME=5", "<status val=\"-1\" msg=\"Error\" times="},
      {"&PID=5:1:0:1&SEQ=puls&VAL=abc&RANGE=1&ATIME=5", "<status val=\"-1\" msg=\"Error\" times="},
      {"&PID=5:1:0:1&SEQ=puls&VAL=1&RANGE=1", "<status val=\"-1\" msg=\"ошибка запроса"},
      {"&PID=5:1:0&SEQ=puls&VAL=1&RANGE=1&ATIME=5", "<status val=\"-1\" msg=\"ошибка запроса"},
      {"&PID=5:1:0:9&SEQ=puls&VAL=1&RANGE=1&ATIME=5", "<status val=\"255\" msg=\"Error\""},
  };
  for (const auto& r : refused) {
    const std::string answer = Body("/setparamvalatime", Session(writer_) + r.query);
    EXPECT_EQ(answer.rfind(r.start, 0), 0u) << r.query << "\n" << answer;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Writes(), now + 1);
  auto no_auth = Call("/setparamvalatime", "PID=5:1:0:1&SEQ=puls&VAL=1&RANGE=0&ATIME=5");
  EXPECT_EQ(no_auth.response_body, "<status val=\"1\" msg=\"ошибка авторизации\"></status>");
  EXPECT_NE(no_auth.response_headers.find("text/html"), std::string::npos) << no_auth.response_headers;
}

TEST_F(LiveActionsTest, TearDownCancelsAWaitingPulse) {
  const size_t before = Writes();
  Body("/setparamvalatime", Session(writer_) + "&PID=5:2:0:3&SEQ=puls&VAL=1&RANGE=0&ATIME=600000");
  ASSERT_TRUE(WaitWrites(before + 2));
  EXPECT_EQ(WardenDLL->PulseJobCount(), 1u);
  WardenDLL.reset();  // returns once the job ended, without its second write
  EXPECT_EQ(Writes(), before + 2);
}

// A restart that could not run, because a comparison held the polling past TimeOutUpd, says so.
TEST_F(LiveActionsTest, RestartsThatDidNotRunAnswerAFailure) {
  struct Case {
    std::string path, ok, failed, call;
  } cases[] = {
      {"/restartpollgroup", "restartpollgroup = OK", "restartpollgroup = not run: the polling is busy",
       "NEEDSTART"},
      {"/restartpollgroup2", "restartpollgroup2 = OK", "restartpollgroup2 = not run: the polling is busy",
       "DELETEGROUP"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(TakeCompareBusy(1000));
    const size_t calls = standin_.Calls(c.call).size();
    EXPECT_EQ(Body(c.path, ""), c.failed);
    ReleaseCompareBusy();
    EXPECT_EQ(standin_.Calls(c.call).size(), calls) << c.path;
    const auto log = LogMessages();
    EXPECT_EQ(log.empty() ? "no log line" : log.back(),
              c.path.substr(1) + ": перезапуск опроса не выполнен, сравнение значений не закончилось за " +
                  std::to_string(TimeOutUpd) + " мс");
  }
  // Parallel restarts: each OK is a restart that ran. One of these holds the polling for a second,
  // longer than the others wait.
  constexpr int kParallel = 6;
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<TWebModuleMain>> modules;
    for (int i = 0; i < kParallel; ++i) modules.push_back(std::make_unique<TWebModuleMain>());
    const size_t calls = standin_.Calls(c.call).size();
    std::vector<std::string> bodies(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] { bodies[i] = qxtest::Dispatch(*modules[i], c.path, "").response_body; });
    for (auto& t : threads) t.join();
    size_t oks = 0;
    for (const auto& b : bodies) {
      EXPECT_TRUE(b == c.ok || b == c.failed) << b;
      oks += b == c.ok;
    }
    EXPECT_GE(oks, 1u) << c.path;
    EXPECT_EQ(standin_.Calls(c.call).size() - calls, oks) << c.path;
  }
}

// A write right must not buy unbounded threads: pending pulses are capped per session and per user, and
// their delay too.
TEST_F(LiveActionsTest, PulseJobsAreBoundedPerSessionAndInTheirDelay) {
  auto status_of = [&](const std::string& sessid, const std::string& atime) {
    const std::string body = Body(
        "/setparamvalatime", Session(sessid) + "&PID=5:2:0:3&SEQ=puls&VAL=1&RANGE=0" + "&ATIME=" + atime);
    std::smatch m;
    return std::regex_search(body, m, std::regex("^<status val=\"(-?\\d+)\"")) ? std::stoi(m[1]) : 9999;
  };
  const size_t before = Writes();
  EXPECT_EQ(status_of(writer_, "3600001"), -1);
  EXPECT_EQ(status_of(writer_, "99999999999"), -1);
  EXPECT_EQ(WardenDLL->PulseJobCount(), 0u);
  EXPECT_EQ(status_of(writer_, "3600000"), 0);
  for (int i = 2; i <= 64; ++i) ASSERT_EQ(status_of(writer_, "600000"), 0) << i;
  // Each queued pulse: VAL by the handler, RANGE by its job.
  ASSERT_TRUE(WaitWrites(before + 2 * 64));
  const size_t writes = Writes();
  EXPECT_EQ(status_of(writer_, "600000"), -1);
  EXPECT_EQ(WardenDLL->PulseJobCount(), 64u);
  EXPECT_EQ(Writes(), writes);  // refused before the write
  const std::string log = rtl::Cp1251ToUtf8(rtl::ReadFileBytes(LogFileName));
  EXPECT_NE(log.find("Слишком много ожидающих импульсных записей"), std::string::npos) << log;
  // Another session of the same user finds the user's bound reached as well.
  auto other = WardenDLL->LogIn("writer", "pw", false, "ua", "ip", "10.0.0.1");
  ASSERT_EQ(other.Status, 0);
  EXPECT_EQ(status_of(Base64Encode(other.SessionId), "600000"), -1);
}

// The overall bound, with small bounds: jobs of any session count against it while they wait.
TEST_F(LiveActionsTest, PulseJobsAreBoundedOverall) {
  TWebSessions sessions(rtl::NowUTC);
  TPulseJobs jobs(sessions, 2, 3);
  auto queue = [&](const char* id) {
    TSession s;
    s.SessionId = id;
    s.RightDC = 0;
    return jobs.QueuePulseWrite(s, "5:2:0:3", "1", "0", "puls", "600000");
  };
  EXPECT_EQ(queue("a"), 0);
  EXPECT_EQ(queue("a"), 0);
  EXPECT_EQ(queue("a"), -1);
  EXPECT_EQ(queue("b"), 0);
  EXPECT_EQ(queue("c"), -1);
  EXPECT_EQ(jobs.PulseJobCount(), 3u);
  // A one-time write waits for nothing: it is queued beside a full share, also for a session without a
  // pulse of its own, and takes no room.
  EXPECT_EQ(jobs.QueuePulseWrite(TSession{}, "5:2:0:3", "1", "0", "once", "600000"), 0);
  EXPECT_EQ(jobs.QueuePulseWrite(TSession{}, "5:2:0:3", "1", "0", "PULS", "600000"), -1);
  EXPECT_FALSE(jobs.PulseJobRoom(TSession{}));
  // Finished jobs make room again.
  jobs.StopPulseJobs();
  EXPECT_EQ(queue("c"), 0);
  EXPECT_EQ(jobs.QueuePulseWrite(TSession{}, "5:2:0:3", "1", "0", "once", "0"), 0);
}

// A user's sessions share one bound: a user with many sessions queues no more than one session may.
TEST_F(LiveActionsTest, PulseJobsAreBoundedPerUserAcrossTheUsersSessions) {
  TWebSessions sessions(rtl::NowUTC);
  TPulseJobs jobs(sessions);
  auto queue = [&](const char* id, const char* user) {
    TSession s;
    s.SessionId = id;
    s.UserName = user;
    s.RightDC = 0;
    return jobs.QueuePulseWrite(s, "5:2:0:3", "1", "0", "puls", "600000");
  };
  for (int i = 0; i < 40; ++i) ASSERT_EQ(queue("a", "ivanov"), 0) << i;
  for (int i = 0; i < 24; ++i) ASSERT_EQ(queue("b", "ivanov"), 0) << i;
  EXPECT_EQ(queue("b", "ivanov"), -1);
  EXPECT_EQ(queue("c", "ivanov"), -1);
  // Names are told apart by letter case, as everywhere.
  EXPECT_EQ(queue("d", "petrov"), 0);
  EXPECT_EQ(queue("e", "Ivanov"), 0);
  EXPECT_EQ(jobs.PulseJobCount(), 66u);
  jobs.StopPulseJobs();
  EXPECT_EQ(queue("c", "ivanov"), 0);
  jobs.StopPulseJobs();
}

TEST_F(LiveActionsTest, RestartActions) {
  const int32_t entries = Stations->GetSnapshotCount();
  const int32_t last = Stations->LastNumber();
  ASSERT_GT(entries, 0);
  auto r = Call("/restartpollgroup", "");
  EXPECT_EQ(r.response_body, "restartpollgroup = OK");
  EXPECT_EQ(Stations->GetSnapshotCount(), entries);
  r = Call("/RestartPollGroup2", "");
  EXPECT_EQ(r.response_body, "restartpollgroup2 = OK");
  EXPECT_EQ(Stations->GetSnapshotCount(), 0);
  SetAnalog("5:1:0:1", 99.0f);
  standin_.Tick(0);
  EXPECT_EQ(Stations->LastNumber(), last + 1);  // numbering goes on
}

}  // namespace
