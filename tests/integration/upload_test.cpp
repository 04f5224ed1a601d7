// The upload service end to end: real OpenSSH clients (scp -O, ssh) with sshpass on loopback, the
// results checked in the file system and in the service's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"
#include "support/upload_service.h"

namespace fs = std::filesystem;
using qxtest::TempDir;
using qxtest::UploadService;
using qxtest::UploadServiceOptions;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

class UploadTest : public testing::Test {
 protected:
  void StartService(UploadServiceOptions options = {}) {
    service_ = std::make_unique<UploadService>(dir_, std::move(options));
    ASSERT_TRUE(service_->Start()) << service_->Log();
  }
  fs::path Local(const std::string& name) const { return dir_ / "local" / name; }
  fs::path Root() const { return service_->root(); }

  TempDir dir_;
  std::unique_ptr<UploadService> service_;
};

TEST_F(UploadTest, OneFileLandsInTmpByteForByte) {
  StartService();
  qxtest::WriteFile(Local("a.txt"), "hello upload\n");
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/anything/")});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "a.txt"), "hello upload\n");
  EXPECT_FALSE(fs::exists(Root() / "anything"));
}

TEST_F(UploadTest, LargeRandomFileArrivesIntact) {
  StartService();
  const std::string data = RandomBytes(64 << 20, 7);
  qxtest::WriteFile(Local("big.bin"), data);
  const auto r = service_->Scp({Local("big.bin").string(), service_->Remote("/x/")});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(qxtest::ReadFile(Root() / "tmp" / "big.bin") == data);
}

TEST_F(UploadTest, TwoFilesZeroLengthAndBlankInName) {
  StartService();
  qxtest::WriteFile(Local("one"), "1");
  qxtest::WriteFile(Local("empty"), "");
  qxtest::WriteFile(Local("with blank.txt"), "blank name\n");
  // Several sources make scp ask for a folder target (-d).
  const auto r = service_->Scp({Local("one").string(), Local("empty").string(),
                                Local("with blank.txt").string(), service_->Remote("/dst/")});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "one"), "1");
  ASSERT_TRUE(fs::is_regular_file(Root() / "tmp" / "empty"));
  EXPECT_EQ(fs::file_size(Root() / "tmp" / "empty"), 0u);
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "with blank.txt"), "blank name\n");
}

TEST_F(UploadTest, TreeLandsByTheFolderOfTheLastDirectoryRecord) {
  StartService();
  qxtest::WriteFile(Local("proj/top.txt"), "top");
  qxtest::WriteFile(Local("proj/sub/inner.txt"), "inner");
  qxtest::WriteFile(Local("proj/sub/deeper/deep.txt"), "deep");
  const auto r = service_->Scp({"-r", "-p", Local("proj").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 0) << r.output;
  // Folders do not nest: each directory record names a folder directly under the root.
  EXPECT_EQ(qxtest::ReadFile(Root() / "proj" / "top.txt"), "top");
  EXPECT_EQ(qxtest::ReadFile(Root() / "sub" / "inner.txt"), "inner");
  EXPECT_EQ(qxtest::ReadFile(Root() / "deeper" / "deep.txt"), "deep");
  EXPECT_FALSE(fs::exists(Root() / "proj" / "sub"));
}

TEST_F(UploadTest, ChannelsOfOneConnectionShareTheFolder) {
  StartService();
  qxtest::WriteFile(Local("proj/top.txt"), "top");
  qxtest::WriteFile(Local("later.txt"), "later");
  // One connection for all commands: each is a new channel on it.
  const std::vector<std::string> mux = {"-o", "ControlPath=" + (dir_ / "mux.sock").string()};
  auto with = [&](std::vector<std::string> argv) {
    // The client options go right behind the program name (ssh or scp, after sshpass and its password).
    auto at = std::find_if(argv.begin(), argv.end(),
                           [](const std::string& a) { return a == "ssh" || a == "scp"; }) +
              1;
    at = argv.insert(at, mux.begin(), mux.end());
    const auto options = service_->ClientOptions();
    argv.insert(at, options.begin(), options.end());
    return qxtest::RunCommand(argv);
  };
  const std::string port = std::to_string(service_->port());
  // The first upload logs in and leaves the connection open for the others.
  const auto tree =
      with({"sshpass", "-p", "Secret-1", "scp", "-O", "-o", "ControlMaster=yes", "-o", "ControlPersist=yes",
            "-r", "-P", port, Local("proj").string(), service_->Remote("/x/")});
  EXPECT_EQ(tree.code, 0) << tree.output;
  EXPECT_EQ(with({"scp", "-O", "-P", port, Local("later.txt").string(), service_->Remote("/x/")}).code, 0);
  EXPECT_EQ(with({"ssh", "-p", port, "up@127.0.0.1", "rm", "-rf", "/x/tmp"}).code, 0);
  with({"ssh", "-O", "exit", "-p", port, "up@127.0.0.1"});
  EXPECT_EQ(qxtest::ReadFile(Root() / "proj" / "top.txt"), "top");
  // The folder of the last directory record stays for the next upload on the connection.
  EXPECT_EQ(qxtest::ReadFile(Root() / "proj" / "later.txt"), "later");
  EXPECT_FALSE(fs::exists(Root() / "tmp"));
  const std::string log = service_->Log();
  EXPECT_EQ(log.find("Запрос подключения"), log.rfind("Запрос подключения"));
}

TEST_F(UploadTest, MissingUploadFolderFailsWithMessage) {
  UploadServiceOptions options;
  options.make_tmp = false;
  StartService(options);
  qxtest::WriteFile(Local("a.txt"), "x");
  const auto started = std::chrono::steady_clock::now();
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("scp: a.txt: No such file or directory"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(Root() / "tmp"));
}

TEST_F(UploadTest, WrongPasswordIsRefusedAndNotLogged) {
  StartService();
  qxtest::WriteFile(Local("a.txt"), "x");
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")}, "Wrong-Pass-42");
  EXPECT_NE(r.code, 0) << r.output;
  EXPECT_FALSE(fs::exists(Root() / "tmp" / "a.txt"));
  ASSERT_TRUE(service_->WaitForLog("Аторизация, ошибка! Пользователь up"));
  EXPECT_THAT(service_->Log(), Not(HasSubstr("Wrong-Pass-42")));
  EXPECT_THAT(service_->Log(), Not(HasSubstr("Secret-1")));
}

TEST_F(UploadTest, LogInAttemptsAreLimitedPerConnection) {
  UploadServiceOptions options;
  options.extra_lines = {"maxauthtries=3"};
  StartService(options);
  // ssh asks this program for each password: always a wrong one, as often as the server lets it.
  const fs::path askpass = dir_ / "askpass.sh";
  qxtest::WriteFile(askpass, "#!/bin/sh\necho Wrong-Pass-42\n");
  fs::permissions(askpass, fs::perms::owner_all);
  std::vector<std::string> argv = {"env", "SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force",
                                   "DISPLAY=:0", "ssh"};
  for (const auto& o : service_->ClientOptions())
    argv.push_back(o == "NumberOfPasswordPrompts=1" ? "NumberOfPasswordPrompts=10" : o);
  argv.insert(argv.end(), {"-p", std::to_string(service_->port()), "up@127.0.0.1", "rm", "/x/tmp"});
  const auto r = qxtest::RunCommand(argv);
  EXPECT_NE(r.code, 0) << r.output;
  ASSERT_TRUE(service_->WaitForLog("Превышено число попыток авторизации, подключение закрыто!"))
      << service_->Log();
  const std::string log = service_->Log();
  size_t failures = 0;
  for (size_t pos = 0; (pos = log.find("Аторизация, ошибка! Пользователь up", pos)) != std::string::npos;
       ++pos)
    ++failures;
  EXPECT_EQ(failures, 3u);
  EXPECT_TRUE(fs::exists(Root() / "tmp"));
}

TEST_F(UploadTest, SettingsReadableByOthersAreWarnedAbout) {
  service_ = std::make_unique<UploadService>(dir_);
  fs::permissions(service_->home() / "uploadomserver.ini", fs::perms::owner_read | fs::perms::owner_write |
                                                               fs::perms::group_read |
                                                               fs::perms::others_read);
  ASSERT_TRUE(service_->Start());
  EXPECT_THAT(service_->Log(), HasSubstr("Внимание! Файл настроек с паролем доступен для чтения"));
}

TEST_F(UploadTest, NoPasswordConfiguredRefusesEveryLogIn) {
  UploadServiceOptions options;
  options.password = std::nullopt;
  StartService(options);
  for (const std::string password : {"", "Secret-1"}) {
    const auto r = service_->Ssh({"rm", "/x/tmp"}, password);
    EXPECT_NE(r.code, 0) << r.output;
  }
  EXPECT_TRUE(fs::exists(Root() / "tmp"));
  EXPECT_THAT(service_->Log(), Not(HasSubstr("Аторизация, успешно!")));
}

TEST_F(UploadTest, RmDeletesTheNamedTreeUnderTheRoot) {
  StartService();
  qxtest::WriteFile(Root() / "old" / "a.txt", "a");
  qxtest::WriteFile(Root() / "old" / "sub" / "b.txt", "b");
  fs::create_directories(Root() / "old" / "sub" / "empty");
  qxtest::WriteFile(Root() / "keep" / "c.txt", "c");
  const auto r = service_->Ssh({"rm", "-rf", "/x/old"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_FALSE(fs::exists(Root() / "old"));
  EXPECT_EQ(qxtest::ReadFile(Root() / "keep" / "c.txt"), "c");
  EXPECT_THAT(service_->Log(), HasSubstr("Запрошено удаление папки old"));
}

TEST_F(UploadTest, RmRefusesDotDotLinksAndMissingFolders) {
  StartService();
  TempDir outside;
  qxtest::WriteFile(outside / "precious.txt", "keep me");
  fs::create_symlink(outside.path(), Root() / "link");
  qxtest::WriteFile(Root() / "tree" / "file", "f");
  fs::create_directory_symlink(outside.path(), Root() / "tree" / "inner-link");

  struct Case {
    std::string command;
    std::string logged;
  };
  for (const Case& c :
       {Case{"/x/..", "Ошибка удаление папки .."}, Case{"/x/link", "Ошибка удаление папки link"},
        Case{"/x/nothing-here", "Ошибка удаление папки nothing-here"}}) {
    const auto r = service_->Ssh({"rm", "-rf", c.command});
    EXPECT_EQ(r.code, 1) << c.command << ": " << r.output;
    EXPECT_TRUE(service_->WaitForLog(c.logged)) << c.command;
  }
  const auto none = service_->Ssh({"rm", "-rf", "tmp"});
  EXPECT_EQ(none.code, 1) << none.output;
  EXPECT_TRUE(fs::exists(Root() / "tmp"));
  EXPECT_TRUE(fs::is_symlink(Root() / "link"));

  // A link inside a deleted tree goes as an entry; what it points to stays.
  const auto tree = service_->Ssh({"rm", "-rf", "/x/tree"});
  EXPECT_EQ(tree.code, 0) << tree.output;
  EXPECT_FALSE(fs::exists(Root() / "tree"));
  EXPECT_EQ(qxtest::ReadFile(outside / "precious.txt"), "keep me");
}

TEST_F(UploadTest, ShellPtySftpAndDownloadsAreRefused) {
  StartService();
  qxtest::WriteFile(Root() / "tmp" / "secret.txt", "s");
  qxtest::WriteFile(Local("a.txt"), "x");

  const auto shell = service_->Ssh({});
  EXPECT_NE(shell.code, 0) << shell.output;
  const auto pty = service_->Ssh({"-tt"});
  EXPECT_NE(pty.code, 0) << pty.output;
  EXPECT_THAT(pty.output, HasSubstr("PTY allocation request failed"));
  // X11 forwarding is refused; the command itself still runs.
  std::vector<std::string> x11 = {"env", "DISPLAY=:0", "XAUTHORITY=/dev/null", "sshpass", "-p", "Secret-1",
                                  "ssh", "-X"};
  for (const auto& o : service_->ClientOptions()) x11.push_back(o);
  x11.insert(x11.end(), {"-p", std::to_string(service_->port()), "up@127.0.0.1", "rm", "/x/nothing"});
  const auto forwarded = qxtest::RunCommand(x11);
  EXPECT_THAT(forwarded.output, HasSubstr("X11 forwarding request failed")) << forwarded.output;
  EXPECT_EQ(forwarded.code, 1) << forwarded.output;
  const auto other = service_->Ssh({"cat", "/etc/passwd"});
  EXPECT_NE(other.code, 0) << other.output;
  const auto sftp = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")}, "Secret-1", false);
  EXPECT_NE(sftp.code, 0) << sftp.output;
  EXPECT_FALSE(fs::exists(Root() / "tmp" / "a.txt"));
  const auto download = service_->Scp({service_->Remote("/x/tmp/secret.txt"), Local("got.txt").string()});
  EXPECT_NE(download.code, 0) << download.output;
  EXPECT_FALSE(fs::exists(Local("got.txt")));
}

TEST_F(UploadTest, LogHoldsTheServiceLinesInItsFormat) {
  StartService();
  qxtest::WriteFile(Local("a.txt"), "x");
  ASSERT_EQ(service_->Scp({Local("a.txt").string(), service_->Remote("/x/")}).code, 0);
  ASSERT_TRUE(service_->WaitForLog("Деинициализация подключения!"));
  EXPECT_EQ(service_->Stop(), 0);
  const std::string log = service_->Log();
  const std::string port = std::to_string(service_->port());
  const std::vector<std::string> in_order = {
      "Запуск службы!",
      "Инициализации SSH, успешно!",
      "Ошибка настройки DSAKEY",  // the default dsa_key.dist does not exist
      "Запуск сервера, успешно! 127.0.0.1:" + port,
      "Запрос подключения",
      "Аторизация, успешно! Пользователь up",
      "Запрошено подключение по SCP",
      "Деинициализация подключения!",
      "Остановка службы!",
      "Деинициализация SSH, успешно!"};
  size_t pos = 0;
  for (const auto& line : in_order) {
    const size_t found = log.find(" " + line + "\r\n", pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    pos = found;
  }
  const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\r\n]+\r)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, format)) << line;
}

// A TCP connection that never speaks SSH: its worker waits in the key exchange.
int SilentConnection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UploadTest, ConnectionsOverTheLimitAreClosed) {
  UploadServiceOptions options;
  options.extra_lines = {"maxconnections=1"};
  StartService(options);
  const int idle = SilentConnection(service_->port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(service_->WaitForLog("Запрос подключения"));
  qxtest::WriteFile(Local("a.txt"), "x");
  const auto refused = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_NE(refused.code, 0) << refused.output;
  EXPECT_TRUE(service_->WaitForLog("Превышено число подключений, подключение закрыто!"));
  ::close(idle);
  ASSERT_TRUE(service_->WaitForLog("Ошибка обмена ключами"));
  ASSERT_TRUE(service_->WaitForLog("Деинициализация подключения!"));
  const auto accepted = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(accepted.code, 0) << accepted.output;
}

TEST_F(UploadTest, SigtermEndsTheServiceWithinThreeSecondsEvenWithAClientConnected) {
  StartService();
  const int idle = SilentConnection(service_->port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(service_->WaitForLog("Запрос подключения"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->Stop(std::chrono::seconds(3)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ::close(idle);
  EXPECT_THAT(service_->Log(), HasSubstr("Деинициализация SSH, успешно!"));
}

TEST_F(UploadTest, StartStopVerbsAndTheirMessages) {
  service_ = std::make_unique<UploadService>(dir_);
  const std::string name = "Service '!UploadOMServerService'";

  auto start = service_->Verb("start");
  EXPECT_EQ(start.output, name + " is started!\n");
  EXPECT_EQ(start.code, 0);
  ASSERT_TRUE(service_->WaitForLog("Запуск сервера, успешно!"));

  EXPECT_EQ(service_->Verb("start").output, name + " it is already running!\n");
  // "restart" contains "start": with the service running it is a start that finds it running.
  EXPECT_EQ(service_->Verb("restart").output, name + " it is already running!\n");

  qxtest::WriteFile(Local("a.txt"), "started by the verb");
  EXPECT_EQ(service_->Scp({Local("a.txt").string(), service_->Remote("/x/")}).code, 0);

  const auto stop = service_->Verb("stop");
  EXPECT_EQ(stop.output, name + " is stopped!\n");
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(service_->Verb("stop").output, name + " has been stopped!\n");

  // With the service stopped, "restart" starts it.
  EXPECT_EQ(service_->Verb("restart").output, name + " is started!\n");
  EXPECT_EQ(service_->Verb("stop").output, name + " is stopped!\n");

  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr(" Запуск службы start\r\n"));
  EXPECT_THAT(log, HasSubstr(" Запуск службы restart\r\n"));
  EXPECT_THAT(log, HasSubstr(" Остановка службы stop\r\n"));
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "a.txt"), "started by the verb");
}

TEST_F(UploadTest, RunRefusesASecondInstance) {
  StartService();
  EXPECT_THAT(service_->Log(), Not(HasSubstr("Внимание!")));  // the fixture's settings are 0600
  const auto second = service_->Verb("run");
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.output, "Service '!UploadOMServerService' it is already running!\n");
}

}  // namespace
