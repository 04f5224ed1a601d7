// Commands, settings and the listener's start-up failures of the upload service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "UnitLogInGate.h"
#include "UnitRefusalLog.h"
#include "UnitScpSink.h"
#include "UnitServerMain.h"
#include "UnitSourcePenalties.h"
#include "UnitUploadSrvAccThread.h"
#include "UnitUploadSrvThread.h"
#include "rtl/codepage.h"
#include "upload_test_dir.h"

using testing::ElementsAre;
using uploadtest::Read;
using uploadtest::TempRoot;
using uploadtest::Write;

namespace {

TEST(UploadCommands, ScpSinkCommand) {
  struct Case {
    const char* command;
    bool sink;
  };
  const Case cases[] = {
      {"scp -t /x/", true},
      {"scp -t", true},
      {"scp -v -r -p -d -q -t -- /x/", true},
      {"scp -d -t -- /dst/", true},
      {"scp -r -t .", true},
      {"scp -t -- -weird-target", true},
      {"scp -f /x/file", false},
      {"scp -t -f /x", false},
      {"scp -f -t /x", false},
      {"scp /x", false},
      {"scp -r /x", false},
      {"scp -- -t", false},
      {"scp -x -t /x", false},
      {"scp -tf /x", false},
      // Options run together, as scp's own parser takes them.
      {"scp -pt /x", true},
      {"scp -rt /x", true},
      {"scp -dt /x", true},
      {"scp -prt /x", true},
      {"scp -v -pqt -- /x", true},
      {"scp -pr -t /x", true},
      {"scp -pr /x", false},
      {"scp -ptf /x", false},
      {"scp -fpt /x", false},
      {"scp -pxt /x", false},
      {"scp - -t /x", false},
      {"scpx -t /x", false},
      {"/usr/bin/scp -t /x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadsrv::IsScpSinkCommand(c.command), c.sink) << c.command;
}

TEST(UploadCommands, RmCommandAndItsFolderName) {
  EXPECT_TRUE(uploadsrv::IsRmCommand("rm -rf /x/old"));
  EXPECT_TRUE(uploadsrv::IsRmCommand("rm"));
  EXPECT_FALSE(uploadsrv::IsRmCommand("rmdir /x/old"));
  EXPECT_FALSE(uploadsrv::IsRmCommand(" rm /x"));
  EXPECT_EQ(uploadsrv::RmFolderName("rm -rf /x/old"), "old");
  EXPECT_EQ(uploadsrv::RmFolderName("rm -rf /a/b/c d"), "c d");
  EXPECT_EQ(uploadsrv::RmFolderName("rm -rf /x/"), "");
  EXPECT_EQ(uploadsrv::RmFolderName("rm -rf /x/.."), "..");
  EXPECT_EQ(uploadsrv::RmFolderName("rm -rf old"), std::nullopt);
}

TEST(UploadCommands, SecretsEqual) {
  EXPECT_TRUE(uploadsrv::SecretsEqual("Secret-1", "Secret-1"));
  EXPECT_TRUE(uploadsrv::SecretsEqual("", ""));
  EXPECT_FALSE(uploadsrv::SecretsEqual("Secret-1", "secret-1"));
  EXPECT_FALSE(uploadsrv::SecretsEqual("Secret-1", "Secret-12"));
  EXPECT_FALSE(uploadsrv::SecretsEqual("Secret-1", ""));
}

TEST(UploadCommands, PrintableText) {
  EXPECT_EQ(uploadsrv::PrintableText("plain name.txt"), "plain name.txt");
  EXPECT_EQ(uploadsrv::PrintableText("имя файла"), "имя файла");
  EXPECT_EQ(uploadsrv::PrintableText("a\nb\rc\td\x7f"), "a?b?c?d?");
  EXPECT_EQ(uploadsrv::PrintableText("\x1b[2J"), "?[2J");
  EXPECT_EQ(uploadsrv::PrintableText("\xc2\x9b"
                                     "31m"),
            "?31m");  // C1 control
  EXPECT_EQ(uploadsrv::PrintableText("bad\xff\xc3"), "bad??");
  EXPECT_EQ(uploadsrv::PrintableText("\xed\xa0\x80"), "???");  // a surrogate
}

TEST(UploadSettings, IniTextIsUtf8OrCp1251) {
  EXPECT_EQ(uploadsrv::IniText("plain"), "plain");
  EXPECT_EQ(uploadsrv::IniText("пароль"), "пароль");
  EXPECT_EQ(uploadsrv::IniText(rtl::Utf8ToCp1251("пароль")), "пароль");
}

TEST(UploadSettings, DefaultsWithoutASettingsFile) {
  TempRoot home;
  uploadsrv::TUploadOMServerService service(home.str());
  service.ReadConfig();
  const auto config = service.ListenerConfig();
  EXPECT_EQ(config.bind_address, "0.0.0.0");
  EXPECT_EQ(config.port, 22);
  EXPECT_EQ(config.user, "root");
  EXPECT_EQ(config.password, "");
  EXPECT_EQ(config.root, home.str() + "/../host");
  EXPECT_EQ(config.dsa_key, home.str() + "/key/dsa_key.dist");
  EXPECT_EQ(config.rsa_key, home.str() + "/key/rsa_key.dist");
  EXPECT_EQ(config.host_key, home.str() + "/key/host_key.dist");
  EXPECT_EQ(config.max_auth_tries, 6);
  EXPECT_EQ(config.max_connections, 64);
  EXPECT_EQ(config.max_startups, 10);
  EXPECT_EQ(config.per_source_max_startups, 3);
  EXPECT_EQ(config.login_grace, std::chrono::seconds(120));
}

TEST(UploadSettings, ValuesFromTheSettingsFile) {
  TempRoot home;
  Write(home / "uploadomserver.ini",
        "[sshserver]\r\nbind=\r\nport=abc\r\nuser=Загрузка\r\npassword=" + rtl::Utf8ToCp1251("пароль") +
            "\r\nmaxauthtries=2\r\nmaxconnections=0\r\nmaxstartups=3\r\npersourcemaxstartups="
            "2\r\nlogingracetime=-5\r\n[sets]\r\ndir=/"
            "srv/upload\\root\r\nkeydir=keys\\ssh\r\n"
            "dsakey=\r\nrsakey=\r\nhostkey=ed.key\r\n");
  uploadsrv::TUploadOMServerService service(home.str());
  service.ReadConfig();
  const auto config = service.ListenerConfig();
  EXPECT_EQ(config.bind_address, "");
  EXPECT_EQ(config.port, 22);  // not a number
  EXPECT_EQ(config.user, "Загрузка");
  EXPECT_EQ(config.password, "пароль");
  EXPECT_EQ(config.root, "/srv/upload/root");
  EXPECT_EQ(config.dsa_key, "");
  EXPECT_EQ(config.rsa_key, "");
  EXPECT_EQ(config.host_key, home.str() + "/keys/ssh/ed.key");
  EXPECT_EQ(config.max_auth_tries, 2);
  EXPECT_EQ(config.max_connections, 64);  // 0 or less keeps the default
  EXPECT_EQ(config.max_startups, 3);
  EXPECT_EQ(config.per_source_max_startups, 2);
  EXPECT_EQ(config.login_grace, std::chrono::seconds(120));
}

TEST(UploadCommands, LogTextEscapesControlBytes) {
  EXPECT_EQ(uploadsrv::LogText("имя файла.txt"), "имя файла.txt");
  EXPECT_EQ(uploadsrv::LogText("a\r\n2026-01-01 b"), "a\\x0D\\x0A2026-01-01 b");
  EXPECT_EQ(uploadsrv::LogText("\t\x1b[2J\x7f"), "\\x09\\x1B[2J\\x7F");
  // Not UTF-8, or a C1 control: the log stays UTF-8.
  EXPECT_EQ(uploadsrv::LogText("bad\xff\xc2\x9b"), "bad??");
}

TEST(UploadSettings, PenaltiesFromTheSettingsFile) {
  TempRoot home;
  uploadsrv::TUploadOMServerService defaults(home.str());
  defaults.ReadConfig();
  const auto d = defaults.ListenerConfig().penalties;
  EXPECT_EQ(d.no_auth, std::chrono::seconds(5));
  EXPECT_EQ(d.grace, std::chrono::seconds(10));
  EXPECT_EQ(d.min, std::chrono::seconds(10));
  EXPECT_EQ(d.max, std::chrono::seconds(600));
  EXPECT_EQ(d.max_addresses, 65536u);
  Write(home / "uploadomserver.ini",
        "[sshserver]\r\npenaltynoauth=0\r\npenaltygrace=3\r\npenaltymin=-1\r\npenaltymax=0\r\n"
        "penaltyaddresses=7\r\n");
  uploadsrv::TUploadOMServerService service(home.str());
  service.ReadConfig();
  const auto p = service.ListenerConfig().penalties;
  EXPECT_EQ(p.no_auth, std::chrono::seconds(0));  // 0 turns that kind off
  EXPECT_EQ(p.grace, std::chrono::seconds(3));
  EXPECT_EQ(p.min, std::chrono::seconds(10));   // below 0 keeps the default
  EXPECT_EQ(p.max, std::chrono::seconds(600));  // 0 or less keeps the default
  EXPECT_EQ(p.max_addresses, 7u);
}

using std::chrono::milliseconds;
using std::chrono::seconds;
using uploadsrv::TLogInGate;
using uploadsrv::TRefusalLog;
using uploadsrv::TSourcePenalties;

TEST(SourcePenalties, BeginsPastTheMinimumGrowsWithEachEndAndRunsOut) {
  TSourcePenalties penalties(
      {.no_auth = seconds(5), .grace = seconds(10), .min = seconds(10), .max = seconds(30)});
  const auto t0 = TSourcePenalties::Clock::time_point{} + std::chrono::hours(1);
  using End = TSourcePenalties::End;
  // 5 and then 10 s built up: not over the minimum yet.
  EXPECT_FALSE(penalties.Ended("a", End::NoAuth, t0));
  EXPECT_FALSE(penalties.Ended("a", End::NoAuth, t0));
  EXPECT_TRUE(penalties.Admit("a", t0));
  // The third begins it, once; a later end only adds to it.
  EXPECT_TRUE(penalties.Ended("a", End::NoAuth, t0));
  EXPECT_FALSE(penalties.Ended("a", End::NoAuth, t0));
  EXPECT_EQ(penalties.Left("a", t0), seconds(20));
  EXPECT_TRUE(penalties.Penalised("a", t0));
  // Every connection kept out adds to it too, up to max from now.
  EXPECT_FALSE(penalties.Admit("a", t0 + seconds(1)));
  EXPECT_EQ(penalties.Left("a", t0 + seconds(1)), seconds(24));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(penalties.Admit("a", t0 + seconds(2)));
  EXPECT_EQ(penalties.Left("a", t0 + seconds(2)), seconds(30));
  // Other addresses are not touched.
  EXPECT_TRUE(penalties.Admit("b", t0 + seconds(2)));
  EXPECT_EQ(penalties.Left("b", t0 + seconds(2)), seconds(0));
  // It runs out; what built up before is gone with it.
  EXPECT_TRUE(penalties.Admit("a", t0 + seconds(32)));
  EXPECT_FALSE(penalties.Penalised("a", t0 + seconds(32)));
  EXPECT_FALSE(penalties.Ended("a", End::NoAuth, t0 + seconds(32)));
  // One past its log-in time counts for more; ends spread out run out between them.
  EXPECT_FALSE(penalties.Ended("c", End::Grace, t0));
  EXPECT_FALSE(penalties.Ended("c", End::Grace, t0 + seconds(10)));
  EXPECT_TRUE(penalties.Ended("c", End::Grace, t0 + seconds(11)));
}

TEST(SourcePenalties, KindsSetToZeroAddNothingAndAddressesAreBounded) {
  TSourcePenalties off(
      {.no_auth = seconds(0), .grace = seconds(20), .min = seconds(10), .max = seconds(600)});
  const auto t0 = TSourcePenalties::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(off.Ended("a", TSourcePenalties::End::NoAuth, t0));
  EXPECT_TRUE(off.Admit("a", t0));
  EXPECT_TRUE(off.Ended("a", TSourcePenalties::End::Grace, t0));

  TSourcePenalties bounded({.no_auth = seconds(11),
                            .grace = seconds(11),
                            .min = seconds(10),
                            .max = seconds(600),
                            .max_addresses = 2});
  EXPECT_TRUE(bounded.Ended("a", TSourcePenalties::End::NoAuth, t0));
  EXPECT_TRUE(bounded.Ended("b", TSourcePenalties::End::NoAuth, t0 + seconds(1)));
  EXPECT_TRUE(bounded.Ended("c", TSourcePenalties::End::NoAuth, t0 + seconds(2)));
  // The one whose penalty ends first made room.
  EXPECT_TRUE(bounded.Admit("a", t0 + seconds(3)));
  EXPECT_FALSE(bounded.Admit("b", t0 + seconds(3)));
  EXPECT_FALSE(bounded.Admit("c", t0 + seconds(3)));
}

TEST(RefusalLog, OneLineAMinutePerAddressAndTheCountOfTheRestAfterTheNext) {
  std::vector<std::string> lines;
  TRefusalLog log({.interval = std::chrono::minutes(1), .max_addresses = 2},
                  [&](const std::string& line) { lines.push_back(line); });
  const auto t0 = TRefusalLog::Clock::time_point{} + std::chrono::hours(1);
  log.Refused("a", "refused a 1", t0);
  log.Refused("a", "refused a 2", t0 + seconds(1));
  log.Count("a", t0 + seconds(2));  // kept out without a line of its own
  log.Refused("b", "refused b 1", t0 + seconds(3));
  log.Refused("a", "refused a 3", t0 + seconds(59));
  EXPECT_THAT(lines, ElementsAre("refused a 1", "refused b 1"));
  log.Refused("a", "refused a 4", t0 + seconds(60));
  log.Refused("b", "refused b 2", t0 + seconds(64));
  EXPECT_THAT(lines, ElementsAre("refused a 1", "refused b 1", "refused a 4",
                                 "С адреса a не записано отказов в подключении: 3", "refused b 2"));
  // Only counted so far: the next line comes at once, with the count.
  lines.clear();
  log.Count("c", t0 + seconds(100));
  log.Count("c", t0 + seconds(101));
  log.Refused("c", "refused c 1", t0 + seconds(102));
  EXPECT_THAT(lines, ElementsAre("refused c 1", "С адреса c не записано отказов в подключении: 2"));
}

TEST(LogInGate, DelayDoublesAfterEachRefusalUpToItsCap) {
  const TLogInGate gate({.first_delay = milliseconds(1000), .max_delay = milliseconds(30000)});
  const std::pair<int, long> cases[] = {{0, 0},     {1, 1000},  {2, 2000},   {3, 4000},
                                        {5, 16000}, {6, 30000}, {40, 30000}, {1000000, 30000}};
  for (const auto& [refusals, ms] : cases) EXPECT_EQ(gate.Delay(refusals).count(), ms) << refusals;
}

TEST(LogInGate, ChecksFromOneAddressAreSpacedByItsRefusals) {
  TLogInGate gate({.first_delay = milliseconds(1000), .max_delay = milliseconds(30000)});
  const auto t0 = TLogInGate::Clock::time_point() + std::chrono::hours(1);
  // No refusal yet: checks run at once, however many at a time (parallel uploads from one client).
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0).at, t0);
  const auto first = gate.BookCheck("10.0.0.1", t0);
  EXPECT_EQ(first.at, t0);
  gate.Refused(first, t0);
  // The next check waits a second; two waiting at once run a delay apart, not together.
  const auto second = gate.BookCheck("10.0.0.1", t0 + milliseconds(10));
  EXPECT_EQ(second.at, t0 + milliseconds(1000));
  const auto third = gate.BookCheck("10.0.0.1", t0 + milliseconds(20));
  EXPECT_EQ(third.at, t0 + milliseconds(2000));
  // Another address is not slowed.
  EXPECT_EQ(gate.BookCheck("10.0.0.2", t0 + milliseconds(20)).at, t0 + milliseconds(20));
  gate.Refused(second, t0 + milliseconds(1000));
  // Two refusals: two seconds after the last one and after the check still waiting.
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0 + milliseconds(1100)).at, t0 + milliseconds(4000));
  // A right password clears the record.
  gate.Accepted(third);
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0 + milliseconds(2100)).at, t0 + milliseconds(2100));
}

TEST(LogInGate, ABookingGoesWithItsConnectionAndNoCheckWaitsPastTheCap) {
  TLogInGate gate({.first_delay = milliseconds(1000), .max_delay = milliseconds(30000)});
  const auto t0 = TLogInGate::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 10; ++i) gate.Refused(gate.BookCheck("a", t0), t0);
  // Ten refusals: the next check in 30 s. Twenty more asking at once all wait 30 s at most from their
  // asking, not one delay after another.
  std::vector<TLogInGate::Booking> quitters;
  for (int i = 0; i < 20; ++i) {
    const auto asked = t0 + milliseconds(100 + i);
    quitters.push_back(gate.BookCheck("a", asked));
    EXPECT_GE(quitters.back().at, t0 + milliseconds(30000)) << i;
    EXPECT_LE(quitters.back().at, asked + milliseconds(30000)) << i;
  }
  // They give up: the places they held go with them.
  for (const auto& b : quitters) gate.Release(b);
  EXPECT_EQ(gate.BookCheck("a", t0 + milliseconds(5000)).at, t0 + milliseconds(30000));
  // Releasing twice, or a booking of an address already cleared, changes nothing.
  gate.Release(quitters[0]);
  gate.Accepted(quitters[1]);
  gate.Release(quitters[2]);
  EXPECT_EQ(gate.BookCheck("a", t0 + milliseconds(6000)).at, t0 + milliseconds(6000));
}

TEST(LogInGate, AddressesAreForgottenAfterAQuietSpellAndBounded) {
  TLogInGate gate(
      {.first_delay = milliseconds(1000), .forget_after = std::chrono::minutes(10), .max_addresses = 2});
  const auto t0 = TLogInGate::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) gate.Refused(gate.BookCheck("a", t0), t0);
  const auto nine = t0 + std::chrono::minutes(9);
  EXPECT_EQ(gate.BookCheck("a", nine).at, nine);
  EXPECT_EQ(gate.BookCheck("a", nine).at, nine + milliseconds(4000));  // still remembered
  const auto later = t0 + std::chrono::minutes(21);
  // Not while checks of it still wait.
  EXPECT_EQ(gate.BookCheck("a", later).at, later);
  TLogInGate fresh(
      {.first_delay = milliseconds(1000), .forget_after = std::chrono::minutes(10), .max_addresses = 2});
  const auto quiet = fresh.BookCheck("q", t0);
  fresh.Refused(quiet, t0);
  const auto after = t0 + std::chrono::minutes(11);
  EXPECT_EQ(fresh.BookCheck("q", after).at, after);
  EXPECT_EQ(fresh.BookCheck("q", after).at, after);  // forgotten: nothing booked
  // With the list full, the address refused longest ago gives way.
  const auto base = t0 + std::chrono::minutes(30);
  fresh.Refused(fresh.BookCheck("b", base), base);
  fresh.Refused(fresh.BookCheck("c", base), base + milliseconds(1));
  fresh.Refused(fresh.BookCheck("d", base), base + milliseconds(2));
  const auto now = base + milliseconds(3);
  EXPECT_EQ(fresh.BookCheck("b", now).at, now);
  EXPECT_EQ(fresh.BookCheck("c", now).at, base + milliseconds(1001));
  EXPECT_EQ(fresh.BookCheck("d", now).at, base + milliseconds(1002));
}

TEST(LogInGate, LoggedInSlots) {
  TLogInGate gate({.max_logged_in = 2});
  EXPECT_TRUE(gate.TakeSlot());
  EXPECT_TRUE(gate.TakeSlot());
  EXPECT_FALSE(gate.TakeSlot());
  gate.ReleaseSlot();
  EXPECT_TRUE(gate.TakeSlot());
  EXPECT_FALSE(gate.TakeSlot());
}

TEST(LogInGate, WaitsEndOnHangUpOrShutdownButNotOnData) {
  TLogInGate gate({});
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(gate.WaitUntil(TLogInGate::Clock::now(), pair[0]));
  // The client sends meanwhile: the wait goes on to its time.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_TRUE(gate.WaitUntil(TLogInGate::Clock::now() + milliseconds(50), pair[0]));
  const auto far = TLogInGate::Clock::now() + std::chrono::hours(1);
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = gate.WaitUntil(far, pair[0]); });
  ::close(pair[1]);
  waiter.join();
  EXPECT_FALSE(result);

  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  // A connection cut from this side (shutdown) ends its wait too.
  std::thread cut([&] { result = gate.WaitUntil(far, other[0]); });
  ::shutdown(other[0], SHUT_RDWR);
  cut.join();
  EXPECT_FALSE(result);
  int third[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, third), 0);
  std::thread second([&] { result = gate.WaitUntil(far, third[0]); });
  gate.Shutdown();
  second.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(gate.WaitUntil(far, third[0]));
  for (int fd : {pair[0], other[0], other[1], third[0], third[1]}) ::close(fd);
}

TEST(UploadListener, WhichStartupGivesWay) {
  using uploadsrv::StartupToEnd;
  using uploadsrv::TStartup;
  const auto t0 = TLogInGate::Clock::time_point() + std::chrono::hours(1);
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  struct Case {
    const char* what;
    std::vector<TStartup> waiting;
    const char* address;
    int max_startups;
    int per_source;
    std::optional<size_t> end;  // 99: the new one
  };
  const Case cases[] = {
      {"room left", {{"a", at(0)}, {"b", at(1)}}, "c", 3, 3, std::nullopt},
      {"per source: the new one", {{"a", at(0)}, {"a", at(1)}, {"a", at(2)}}, "a", 10, 3, 99},
      {"per source below its bound", {{"a", at(0)}, {"a", at(1)}}, "a", 10, 3, std::nullopt},
      {"full: the address holding most, its oldest",
       {{"b", at(0)}, {"a", at(1)}, {"a", at(2)}, {"c", at(3)}},
       "d",
       4,
       3,
       1},
      {"full: never the only one of another", {{"a", at(0)}, {"b", at(1)}, {"c", at(2)}}, "d", 3, 3, 99},
      {"full: the new one's own address on a tie", {{"a", at(5)}, {"a", at(6)}, {"b", at(0)}}, "b", 3, 3, 2},
      {"full: its own address holding most", {{"a", at(0)}, {"b", at(1)}, {"b", at(2)}}, "b", 3, 3, 1},
      {"full: the oldest by its accept, not its place",
       {{"a", at(9)}, {"a", at(3)}, {"b", at(1)}},
       "c",
       3,
       3,
       1},
  };
  for (const auto& c : cases) {
    const auto end = StartupToEnd(c.waiting, c.address, c.max_startups, c.per_source);
    const auto want = c.end == 99u ? std::optional<size_t>(c.waiting.size()) : c.end;
    EXPECT_EQ(end, want) << c.what;
  }
}

// Collects log lines and waits for the listener's end.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool ended = false;
  bool failed = false;
  void Log(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void End(bool listener_failed) {
    std::lock_guard lock(mutex);
    ended = true;
    failed = listener_failed;
    cv.notify_all();
  }
  bool WaitEnded() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended; });
  }
};

TEST(UploadListener, FailingOptionsAreLoggedAndNoKeyMeansNoListening) {
  TempRoot keys;
  Write(keys / "not-a-key", "garbage");
  uploadsrv::TUploadSrvThread::Config config;
  config.bind_address = "127.0.0.1";
  config.port = 70000;
  config.dsa_key = (keys / "missing").string();
  config.rsa_key = (keys / "not-a-key").string();
  config.host_key = "";
  Recorder recorder;
  uploadsrv::TUploadSrvThread listener(
      config, [&](const std::string& line) { recorder.Log(line); },
      [&](bool failed) { recorder.End(failed); });
  listener.Start();
  ASSERT_TRUE(recorder.WaitEnded());
  std::lock_guard lock(recorder.mutex);
  EXPECT_THAT(
      recorder.lines,
      ElementsAre("Инициализации SSH, успешно!", "Ошибка настройки BINDPORT", "Ошибка настройки DSAKEY",
                  "Ошибка настройки RSAKEY", "Ошибка запуска сервера! 127.0.0.1:70000",
                  "Причина: не загружен ни один ключ хоста", "Деинициализация SSH, успешно!"));
  EXPECT_TRUE(recorder.failed);
  EXPECT_TRUE(listener.Failed());
}

}  // namespace
