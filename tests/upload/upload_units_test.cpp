// Commands, settings and the listener's start-up failures of the upload service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "UnitLogInGate.h"
#include "UnitScpSink.h"
#include "UnitServerMain.h"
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
  EXPECT_EQ(config.login_grace, std::chrono::seconds(120));
}

TEST(UploadSettings, ValuesFromTheSettingsFile) {
  TempRoot home;
  Write(home / "uploadomserver.ini",
        "[sshserver]\r\nbind=\r\nport=abc\r\nuser=Загрузка\r\npassword=" + rtl::Utf8ToCp1251("пароль") +
            "\r\nmaxauthtries=2\r\nmaxconnections=0\r\nmaxstartups=3\r\nlogingracetime=-5\r\n[sets]\r\ndir=/"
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
  EXPECT_EQ(config.login_grace, std::chrono::seconds(120));
}

using std::chrono::milliseconds;
using uploadsrv::TLogInGate;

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
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0), t0);
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0), t0);
  gate.Refused("10.0.0.1", t0);
  // The next check waits a second; two waiting at once run a delay apart, not together.
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0 + milliseconds(10)), t0 + milliseconds(1000));
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0 + milliseconds(20)), t0 + milliseconds(2000));
  // Another address is not slowed.
  EXPECT_EQ(gate.BookCheck("10.0.0.2", t0 + milliseconds(20)), t0 + milliseconds(20));
  gate.Refused("10.0.0.1", t0 + milliseconds(1000));
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0 + milliseconds(1100)), t0 + milliseconds(3000));
  // A right password clears the record.
  gate.Accepted("10.0.0.1");
  EXPECT_EQ(gate.BookCheck("10.0.0.1", t0 + milliseconds(1200)), t0 + milliseconds(1200));
}

TEST(LogInGate, AddressesAreForgottenAfterAQuietSpellAndBounded) {
  TLogInGate gate(
      {.first_delay = milliseconds(1000), .forget_after = std::chrono::minutes(10), .max_addresses = 2});
  const auto t0 = TLogInGate::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) gate.Refused("a", t0);
  const auto nine = t0 + std::chrono::minutes(9);
  EXPECT_EQ(gate.BookCheck("a", nine), nine);
  EXPECT_EQ(gate.BookCheck("a", nine), nine + milliseconds(4000));  // still remembered
  const auto later = t0 + std::chrono::minutes(21);
  EXPECT_EQ(gate.BookCheck("a", later), later);
  EXPECT_EQ(gate.BookCheck("a", later), later);  // forgotten: nothing booked
  // With the list full, the address refused longest ago gives way.
  const auto base = t0 + std::chrono::minutes(30);
  gate.Refused("b", base);
  gate.Refused("c", base + milliseconds(1));
  gate.Refused("d", base + milliseconds(2));
  const auto now = base + milliseconds(3);
  EXPECT_EQ(gate.BookCheck("b", now), now);
  EXPECT_EQ(gate.BookCheck("c", now), base + milliseconds(1001));
  EXPECT_EQ(gate.BookCheck("d", now), base + milliseconds(1002));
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

TEST(LogInGate, WaitsEndOnCancelOrShutdown) {
  TLogInGate gate({});
  std::atomic<bool> cancelled{false};
  EXPECT_TRUE(gate.WaitUntil(TLogInGate::Clock::now(), cancelled));
  const auto far = TLogInGate::Clock::now() + std::chrono::hours(1);
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = gate.WaitUntil(far, cancelled); });
  cancelled = true;
  gate.Wake();
  waiter.join();
  EXPECT_FALSE(result);

  std::atomic<bool> not_cancelled{false};
  std::thread second([&] { result = gate.WaitUntil(far, not_cancelled); });
  gate.Shutdown();
  second.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(gate.WaitUntil(far, not_cancelled));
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
  EXPECT_THAT(recorder.lines,
              ElementsAre("Инициализации SSH, успешно!", "Ошибка настройки BINDPORT",
                          "Ошибка настройки DSAKEY", "Ошибка настройки RSAKEY",
                          "Ошибка запуска сервера! 127.0.0.1:70000", "Деинициализация SSH, успешно!"));
  EXPECT_TRUE(recorder.failed);
  EXPECT_TRUE(listener.Failed());
}

}  // namespace
