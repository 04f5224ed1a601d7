// Commands, settings and the listener's start-up failures of the upload service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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
}

TEST(UploadSettings, ValuesFromTheSettingsFile) {
  TempRoot home;
  Write(
      home / "uploadomserver.ini",
      "[sshserver]\r\nbind=\r\nport=abc\r\nuser=Загрузка\r\npassword=" + rtl::Utf8ToCp1251("пароль") +
          "\r\nmaxauthtries=2\r\nmaxconnections=0\r\n[sets]\r\ndir=/srv/upload\\root\r\nkeydir=keys\\ssh\r\n"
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
  EXPECT_EQ(config.max_connections, 64);
}

// Collects log lines and waits for the listener's end.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool ended = false;
  void Log(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void End() {
    std::lock_guard lock(mutex);
    ended = true;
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
      config, [&](const std::string& line) { recorder.Log(line); }, [&] { recorder.End(); });
  listener.Start();
  ASSERT_TRUE(recorder.WaitEnded());
  std::lock_guard lock(recorder.mutex);
  EXPECT_THAT(recorder.lines,
              ElementsAre("Инициализации SSH, успешно!", "Ошибка настройки BINDPORT",
                          "Ошибка настройки DSAKEY", "Ошибка настройки RSAKEY",
                          "Ошибка запуска сервера! 127.0.0.1:70000", "Деинициализация SSH, успешно!"));
}

}  // namespace
