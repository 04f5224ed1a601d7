// The upload service end to end: real clients (OpenSSH's scp -O and ssh with sshpass, curl's scp://) on
// loopback, and the tests' own SSH client for what a real client would not send; the results checked in
// the file system and in the service's log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/ssh_client.h"
#include "support/temp_dir.h"
#include "support/upload_service.h"

namespace fs = std::filesystem;
using qxtest::TempDir;
using qxtest::UploadService;
using qxtest::UploadServiceOptions;
using testing::HasSubstr;
using testing::Not;

extern char** environ;

namespace {

using namespace std::string_literals;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// A client left running while the test acts, in a process group of its own so that scp and the ssh it
// starts can be killed together, as a client that dies would be.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;
  ~BackgroundCommand() { Kill(); }

  bool Running() const { return pid_ > 0; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    Reap(std::chrono::seconds(10));
  }
  // The exit code; -1 when it had not ended by the deadline (then it is killed).
  int Wait(std::chrono::seconds deadline) {
    const int code = Reap(deadline);
    if (pid_ > 0) Kill();
    return code;
  }

 private:
  int Reap(std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (done < 0 && errno != EINTR) {
        pid_ = -1;
        return -1;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t pid_ = -1;
};

// Waits until some regular file in folder (hidden ones included) holds more than size bytes: an upload
// is under way.
bool WaitForFileLargerThan(const fs::path& folder, uintmax_t size,
                           std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.is_regular_file(ec) && entry.file_size(ec) > size && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The times of the log lines that hold text, in milliseconds of the day.
std::vector<long> LogTimes(const std::string& log, const std::string& text) {
  std::vector<long> times;
  const std::regex line(R"((\d\d):(\d\d):(\d\d)\.(\d{3}) ([^\r\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (m[5].str().find(text) == std::string::npos) continue;
    times.push_back(((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 +
                    std::stol(m[4]));
  }
  return times;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// An SCP sink session through the client the test controls: the command, then records and bytes exactly
// as the test gives them, and the test decides how the channel ends.
class RawScp {
 public:
  RawScp(const UploadService& service, const std::string& command) : client_(service.port(), "up") {
    ok_ = client_.Connect() && client_.LogIn("Secret-1") && client_.Exec(command) && client_.Read(1) == "\0"s;
  }
  bool Ok() const { return ok_; }
  qxtest::SshClient& Client() { return client_; }
  // Sends bytes; the answer's first want bytes.
  std::string Send(const std::string& bytes, size_t want = 1) {
    if (!client_.Write(bytes)) return "(write failed)";
    return want > 0 ? client_.Read(want) : std::string();
  }

 private:
  qxtest::SshClient client_;
  bool ok_ = false;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class UploadTest : public testing::Test {
 protected:
  void StartService(UploadServiceOptions options = {}) {
    service_ = std::make_unique<UploadService>(dir_, std::move(options));
    ASSERT_TRUE(service_->Start()) << service_->Log();
  }
  fs::path Local(const std::string& name) const { return dir_ / "local" / name; }
  // argv (sshpass, then ssh or scp) run over the shared connection of the control socket mux.sock.
  std::vector<std::string> OverMux(std::vector<std::string> argv) const {
    const std::vector<std::string> mux = {"-o", "ControlPath=" + (dir_ / "mux.sock").string()};
    // The client options go right behind the program name (ssh or scp, after sshpass and its password).
    auto at = std::find_if(argv.begin(), argv.end(),
                           [](const std::string& a) { return a == "ssh" || a == "scp"; }) +
              1;
    at = argv.insert(at, mux.begin(), mux.end());
    const auto options = service_->ClientOptions();
    argv.insert(at, options.begin(), options.end());
    return argv;
  }
  // An upload of file that logs in and leaves the connection open behind it for OverMux.
  void OpenMux(const fs::path& file) {
    const auto master = qxtest::RunCommand(OverMux(
        {"sshpass", "-p", "Secret-1", "scp", "-O", "-o", "ControlMaster=yes", "-o", "ControlPersist=yes",
         "-P", std::to_string(service_->port()), file.string(), service_->Remote("/x/")}));
    ASSERT_EQ(master.code, 0) << master.output;
  }
  void CloseMux() {
    qxtest::RunCommand(
        OverMux({"ssh", "-O", "exit", "-p", std::to_string(service_->port()), "up@127.0.0.1"}));
  }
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

TEST_F(UploadTest, FilesAfterASubfolderStayInTheirOwnFolder) {
  StartService();
  // Subfolders made after the files come first in the listing of most file systems; the names are
  // checked whatever the order.
  for (int i = 0; i < 4; ++i) qxtest::WriteFile(Local("updir/f" + std::to_string(i) + ".txt"), "top");
  for (int i = 0; i < 2; ++i) qxtest::WriteFile(Local("updir/s" + std::to_string(i) + "/c.txt"), "inner");
  const auto r = service_->Scp({"-r", Local("updir").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(FileNames(Root() / "updir"), (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt"}));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(FileNames(Root() / ("s" + std::to_string(i))), std::vector<std::string>{"c.txt"}) << i;
}

TEST_F(UploadTest, ChannelsOfOneConnectionShareTheFolder) {
  StartService();
  qxtest::WriteFile(Local("proj/top.txt"), "top");
  qxtest::WriteFile(Local("later.txt"), "later");
  // One connection for all commands: each is a new channel on it.
  auto with = [&](std::vector<std::string> argv) { return qxtest::RunCommand(OverMux(std::move(argv))); };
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
  // The start named the missing folder, the upload its file and the reason.
  const std::string log = service_->Log();
  EXPECT_EQ(Count(log, " Внимание! Папка загрузки не найдена: "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("/tmp\r\n")) << log;
  EXPECT_THAT(log, HasSubstr(" Ошибка загрузки: a.txt: No such file or directory\r\n")) << log;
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

// A TCP connection from source (any address of the loopback net) that never speaks SSH: its worker waits
// in the key exchange. With nonblocking set the connect is not waited for.
int SilentConnection(uint16_t port, const char* source = "127.0.0.1", bool nonblocking = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UploadTest, LoggedInConnectionsOverTheLimitAreClosed) {
  UploadServiceOptions options;
  options.extra_lines = {"maxconnections=1"};
  StartService(options);
  qxtest::WriteFile(Local("a.txt"), "x");
  // A connection that has not logged in takes no log-in slot.
  const int idle = SilentConnection(service_->port());
  ASSERT_GE(idle, 0);
  OpenMux(Local("a.txt"));
  const auto refused = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_NE(refused.code, 0) << refused.output;
  EXPECT_TRUE(service_->WaitForLog("Превышено число подключений, подключение закрыто!"));
  CloseMux();
  ::close(idle);
  // The master's connection ends, and with it its slot.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Count(service_->Log(), "Деинициализация подключения!") < 3 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto accepted = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(accepted.code, 0) << accepted.output << service_->Log();
}

// The log lines of connections that the bound on connections not logged in ended, or refused at once.
size_t StartupLimitLines(const std::string& log) {
  return Count(log, "Превышено число подключений без входа");
}

TEST_F(UploadTest, SilentConnectionsDoNotLockOutAnUpload) {
  StartService();
  std::vector<int> silent;
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    const int fd = SilentConnection(service_->port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // The kernel completes these handshakes itself while the listen backlog has room; with too short a
  // backlog it drops them and the clients retry a second or more later (over five seconds for all).
  EXPECT_LT(std::chrono::steady_clock::now() - burst, std::chrono::seconds(2));
  // Beyond its three places the address's connections wait unserved, as in a listen backlog: none of
  // them is served or closed while the three are held.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Count(service_->Log(), "Запрос подключения") < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto closed = [&] {
    size_t n = 0;
    for (int fd : silent) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++n;
    }
    return n;
  };
  qxtest::WriteFile(Local("a.txt"), "through the crowd");
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "a.txt"), "through the crowd");
  EXPECT_EQ(closed(), 0u);
  EXPECT_EQ(Count(service_->Log(), "Запрос подключения"), 4u) << service_->Log();
  for (int fd : silent) ::close(fd);
}

// Reads from fd until the peer closes it; false when it stays open past the deadline.
bool ClosedByPeer(int fd, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

TEST_F(UploadTest, LogInDeadlineEndsConnectionsThatNeverLogIn) {
  UploadServiceOptions options;
  // Long enough for the master's own log-in on a loaded machine.
  options.extra_lines = {"logingracetime=3"};
  StartService(options);
  qxtest::WriteFile(Local("a.txt"), "first");
  qxtest::WriteFile(Local("b.txt"), "second");
  OpenMux(Local("a.txt"));
  const int idle = SilentConnection(service_->port());
  ASSERT_GE(idle, 0);
  // Generous: the deadline is three seconds; this bound only catches a connection that is never cut.
  EXPECT_TRUE(ClosedByPeer(idle, std::chrono::seconds(30)));
  ::close(idle);
  ASSERT_TRUE(service_->WaitForLog("Время входа истекло, подключение закрыто!")) << service_->Log();
  const std::string log = service_->Log();
  const auto requested = LogTimes(log, "Запрос подключения");
  const auto cut = LogTimes(log, "Время входа истекло");
  ASSERT_EQ(requested.size(), 2u) << log;
  ASSERT_EQ(cut.size(), 1u) << log;
  EXPECT_GE(cut[0] - requested[1], 2950) << log;
  // The logged-in connection, older than the silent one, is still served.
  const auto later = qxtest::RunCommand(OverMux({"scp", "-O", "-P", std::to_string(service_->port()),
                                                 Local("b.txt").string(), service_->Remote("/x/")}));
  EXPECT_EQ(later.code, 0) << later.output;
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "b.txt"), "second");
  CloseMux();
}

TEST_F(UploadTest, RefusedPasswordsFromOneAddressSlowDownAcrossConnections) {
  StartService();
  for (int i = 0; i < 3; ++i) {
    const auto r = service_->Ssh({"rm", "/x/nothing"}, "Wrong-Pass-42");
    EXPECT_NE(r.code, 0) << r.output;
  }
  ASSERT_TRUE(service_->WaitForLog("Аторизация, ошибка!"));
  // The right password still gets in, after the delay the refusals built up.
  const auto good = service_->Ssh({"rm", "/x/nothing"});
  EXPECT_EQ(good.code, 1) << good.output;  // logged in; the folder does not exist
  const std::string log = service_->Log();
  const auto refused = LogTimes(log, "Аторизация, ошибка! Пользователь up");
  const auto accepted = LogTimes(log, "Аторизация, успешно! Пользователь up");
  ASSERT_EQ(refused.size(), 3u) << log;
  ASSERT_EQ(accepted.size(), 1u) << log;
  // Each refusal delays the next check from that address, longer each time (the log's own times; a
  // little slack for the log line being written after the check).
  EXPECT_GE(refused[1] - refused[0], 950) << log;
  EXPECT_GE(refused[2] - refused[1], 1950) << log;
  EXPECT_GE(accepted[0] - refused[2], 3950) << log;
}

TEST_F(UploadTest, InterruptedUploadKeepsTheEarlierCopyAndLogsIt) {
  StartService();
  const std::string earlier = "the earlier good copy\n";
  qxtest::WriteFile(Root() / "tmp" / "big.bin", earlier);
  qxtest::WriteFile(Local("big.bin"), RandomBytes(4 << 20, 11));
  // Limited to 2000 kbit/s, so that the client is killed in the middle of the file.
  std::vector<std::string> argv = {"sshpass", "-p", "Secret-1", "scp", "-O", "-l", "2000"};
  for (const auto& o : service_->ClientOptions()) argv.push_back(o);
  argv.insert(argv.end(),
              {"-P", std::to_string(service_->port()), Local("big.bin").string(), service_->Remote("/x/")});
  BackgroundCommand client(argv);
  ASSERT_TRUE(client.Running());
  ASSERT_TRUE(WaitForFileLargerThan(Root() / "tmp", earlier.size())) << service_->Log();
  client.Kill();
  ASSERT_TRUE(service_->WaitForLog("Деинициализация подключения!", std::chrono::seconds(30)))
      << service_->Log();
  EXPECT_TRUE(qxtest::ReadFile(Root() / "tmp" / "big.bin") == earlier);
  EXPECT_EQ(FileNames(Root() / "tmp"), std::vector<std::string>{"big.bin"});
  EXPECT_THAT(service_->Log(), HasSubstr(" Загрузка файла не завершена: big.bin\r\n"));
}

TEST_F(UploadTest, SecondChannelIsRefusedWhileATransferRuns) {
  StartService();
  qxtest::WriteFile(Local("a.txt"), "opens the connection");
  const std::string data = RandomBytes(2 << 20, 13);
  qxtest::WriteFile(Local("slow.bin"), data);
  fs::create_directories(Root() / "other");
  OpenMux(Local("a.txt"));
  const std::string port = std::to_string(service_->port());
  BackgroundCommand slow(
      OverMux({"scp", "-O", "-l", "2000", "-P", port, Local("slow.bin").string(), service_->Remote("/x/")}));
  ASSERT_TRUE(slow.Running());
  ASSERT_TRUE(WaitForFileLargerThan(Root() / "tmp", 1000)) << service_->Log();
  const auto second =
      qxtest::RunCommand(OverMux({"ssh", "-p", port, "up@127.0.0.1", "rm", "-rf", "/x/other"}));
  EXPECT_NE(second.code, 0) << second.output;
  EXPECT_TRUE(fs::exists(Root() / "other"));
  EXPECT_THAT(service_->Log(), HasSubstr(" Канал отклонён: передача ещё не завершена\r\n"));
  EXPECT_EQ(slow.Wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(qxtest::ReadFile(Root() / "tmp" / "slow.bin") == data);
  // The transfer over, the connection takes commands again.
  const auto after =
      qxtest::RunCommand(OverMux({"ssh", "-p", port, "up@127.0.0.1", "rm", "-rf", "/x/other"}));
  EXPECT_EQ(after.code, 0) << after.output;
  EXPECT_FALSE(fs::exists(Root() / "other"));
  CloseMux();
}

TEST_F(UploadTest, ServiceThatCannotListenEndsWithAnError) {
  service_ = std::make_unique<UploadService>(dir_);
  // Another program holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(service_->port());
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string failed = "Ошибка запуска сервера! 127.0.0.1:" + std::to_string(service_->port());

  // The system's reason follows, in the log and on the terminal of both verbs.
  const std::string reason =
      "Причина: Binding to 127.0.0.1:" + std::to_string(service_->port()) + ": " + std::strerror(EADDRINUSE);
  const auto run = service_->Verb("run");
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_THAT(service_->Log(), HasSubstr(" " + failed + "\r\n"));
  EXPECT_THAT(run.output, HasSubstr(failed + "\n" + reason + "\n"));

  const auto start = service_->Verb("start");
  EXPECT_EQ(start.output, "Service '!UploadOMServerService' error start!\n" + failed + "\n" + reason + "\n");
  EXPECT_EQ(start.code, 1);
  const std::string log = service_->Log();
  EXPECT_EQ(Count(log, failed), 2u);
  EXPECT_EQ(Count(log, failed + "\r\n"), 2u);
  EXPECT_EQ(Count(log, " " + reason + "\r\n"), 2u) << log;
  EXPECT_EQ(service_->Verb("stop").output, "Service '!UploadOMServerService' has been stopped!\n");
  ::close(holder);
}

TEST_F(UploadTest, SigtermEndsTheServiceSoonEvenWithAClientConnected) {
  StartService();
  const int idle = SilentConnection(service_->port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(service_->WaitForLog("Запрос подключения"));
  // Generous for a sanitizer build's exit on a loaded machine; a stop that waits for the silent client's
  // 10 s key exchange, or the 10 s stop deadline, takes longer.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service_->Stop(std::chrono::seconds(8)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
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

// Opens silent connections from source at per_second for the given time, closing each one the
// service closes, as a client would; counts them in made.
class ConnectionFlood {
 public:
  ConnectionFlood(uint16_t port, const char* source, int per_second, std::chrono::seconds length)
      : thread_([=, this] { Run(port, source, per_second, length); }) {}
  ~ConnectionFlood() {
    stop_ = true;
    Wait();
  }
  int Made() const { return made_.load(); }
  bool Running() const { return !ended_.load(); }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(uint16_t port, const char* source, int per_second, std::chrono::seconds length) {
    std::vector<int> open;
    const auto step = std::chrono::microseconds(1000000 / per_second);
    auto next = std::chrono::steady_clock::now();
    const auto end = next + length;
    char buf[512];
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= next) {
        const int fd = SilentConnection(port, source, true);
        if (fd >= 0) open.push_back(fd);
        ++made_;
        next += step;
      }
      std::vector<pollfd> fds;
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
      std::vector<int> kept;
      for (const auto& p : fds) {
        const ssize_t n = p.revents != 0 ? ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (p.revents != 0 && (n == 0 || (n < 0 && errno != EAGAIN))) {
          ::close(p.fd);
        } else {
          kept.push_back(p.fd);
        }
      }
      open = std::move(kept);
    }
    for (int fd : open) ::close(fd);
    ended_ = true;
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> made_{0};
  std::thread thread_;
};

TEST_F(UploadTest, SilentConnectionsFromOneAddressDoNotCrowdOutAnother) {
  StartService();
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    contents.push_back(RandomBytes(1 << 20, 20 + i));
    qxtest::WriteFile(Local("up" + std::to_string(i)), contents.back());
  }
  ConnectionFlood flood(service_->port(), "127.0.0.2", 200, std::chrono::seconds(10));
  // A second of the flood first.
  for (int i = 0; i < 1000 && flood.Made() < 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3; ++i) {
    const auto r = service_->Scp({Local("up" + std::to_string(i)).string(), service_->Remote("/x/")});
    EXPECT_EQ(r.code, 0) << i << ": " << r.output;
  }
  EXPECT_TRUE(flood.Running()) << "the uploads outlasted the flood";
  flood.Wait();
  // Most of the 2000 connections of ten seconds at 200 a second were made.
  EXPECT_GE(flood.Made(), 1800);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(qxtest::ReadFile(Root() / "tmp" / ("up" + std::to_string(i))) == contents[i]) << i;
  const std::string log = service_->Log();
  EXPECT_EQ(Count(log, "Аторизация, успешно! Пользователь up"), 3u);
  // The flood's address was held to its own share; no connection of another address was ended for it.
  EXPECT_THAT(log, HasSubstr("новое подключение с адреса 127.0.0.2 закрыто!"));
  EXPECT_THAT(log, Not(HasSubstr("с адреса 127.0.0.1")));
}

TEST_F(UploadTest, WhenAllStartupsAreTakenTheAddressHoldingMostGivesWay) {
  UploadServiceOptions options;
  options.extra_lines = {"maxstartups=4"};
  StartService(options);
  // 127.0.0.3 takes the first place, 127.0.0.2 the other three, its share.
  std::vector<int> silent;
  for (const char* source : {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.2"}) {
    silent.push_back(SilentConnection(service_->port(), source));
    ASSERT_GE(silent.back(), 0);
    // One after the other, so that their order of accepting is known.
    const size_t want = silent.size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(service_->Log(), "Запрос подключения") < want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  qxtest::WriteFile(Local("a.txt"), "one of four");
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 0) << r.output;
  // The oldest of the address that held the most went; the only one of 127.0.0.3, older, stayed.
  EXPECT_TRUE(ClosedByPeer(silent[1], std::chrono::seconds(20)));
  for (size_t i : {0u, 2u, 3u}) {
    pollfd p{silent[i], POLLRDHUP, 0};
    ::poll(&p, 1, 0);
    EXPECT_EQ(p.revents & (POLLRDHUP | POLLHUP | POLLERR), 0) << i;
  }
  for (int fd : silent) ::close(fd);
  const std::string log = service_->Log();
  EXPECT_EQ(StartupLimitLines(log), 1u) << log;
  EXPECT_THAT(log,
              HasSubstr("Превышено число подключений без входа, закрыто самое раннее подключение с адреса "
                        "127.0.0.2!"));
}

TEST_F(UploadTest, PasswordCheckBookingsEndWithTheirConnections) {
  UploadServiceOptions options;
  // Every connection of the sequence gets as far as its password check.
  options.extra_lines = {"maxstartups=40", "persourcemaxstartups=40"};
  StartService(options);
  // Ten wrong passwords at once from one address.
  {
    std::vector<std::thread> wrong;
    for (int i = 0; i < 10; ++i)
      wrong.emplace_back([&] { EXPECT_NE(service_->Ssh({"rm", "/x/nothing"}, "Wrong-Pass-42").code, 0); });
    for (auto& t : wrong) t.join();
  }
  ASSERT_EQ(Count(service_->Log(), "Аторизация, ошибка! Пользователь up"), 10u) << service_->Log();
  // Twenty clients that give up while their checks wait, the last of the refusals' delay ahead of them.
  {
    std::vector<std::unique_ptr<BackgroundCommand>> quitters;
    for (int i = 0; i < 20; ++i) {
      std::vector<std::string> argv = {"sshpass", "-p", "Wrong-Pass-42", "ssh"};
      for (const auto& o : service_->ClientOptions()) argv.push_back(o);
      argv.insert(argv.end(), {"-p", std::to_string(service_->port()), "up@127.0.0.1", "rm", "/x/nothing"});
      quitters.push_back(std::make_unique<BackgroundCommand>(argv));
      ASSERT_TRUE(quitters.back()->Running());
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  // The service notices each of them go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto open = [&] {
    const std::string log = service_->Log();
    return Count(log, "Запрос подключения") - Count(log, "Деинициализация подключения!");
  };
  while (open() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open(), 0u) << service_->Log();
  EXPECT_EQ(Count(service_->Log(), "Запрос подключения"), 30u);

  const auto good = service_->Ssh({"rm", "/x/nothing"});
  EXPECT_EQ(good.code, 1) << good.output;  // logged in; the folder does not exist
  const std::string log = service_->Log();
  const auto refused = LogTimes(log, "Аторизация, ошибка! Пользователь up");
  const auto accepted = LogTimes(log, "Аторизация, успешно! Пользователь up");
  ASSERT_EQ(refused.size(), 10u) << log;
  ASSERT_EQ(accepted.size(), 1u) << log;
  // Ten refusals put the next check off by the longest delay, 30 s, and no more: the given-up checks
  // did not keep their places in the queue.
  EXPECT_LE(accepted[0] - refused.back(), 31000) << log;
  EXPECT_GE(accepted[0] - refused.back(), 28000) << log;
}

TEST_F(UploadTest, FileSizeLimitFailsTheUploadNotTheService) {
  UploadServiceOptions options;
  options.launcher = {"prlimit", "--fsize=4194304", "--"};
  StartService(options);
  qxtest::WriteFile(Root() / "tmp" / "f10m", "the earlier copy");
  qxtest::WriteFile(Local("f10m"), RandomBytes(10 << 20, 17));
  const auto big = service_->Scp({Local("f10m").string(), service_->Remote("/x/")});
  EXPECT_NE(big.code, 0) << big.output;
  EXPECT_THAT(big.output, HasSubstr("f10m: File too large"));
  EXPECT_EQ(service_->Wait(std::chrono::milliseconds(0)), std::nullopt) << "the service ended";
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "f10m"), "the earlier copy");
  EXPECT_EQ(FileNames(Root() / "tmp"), std::vector<std::string>{"f10m"});
  EXPECT_TRUE(service_->WaitForLog(" Загрузка файла не завершена: f10m\r\n")) << service_->Log();
  EXPECT_TRUE(service_->WaitForLog(" Ошибка загрузки: f10m: File too large\r\n")) << service_->Log();
  // The service goes on serving.
  qxtest::WriteFile(Local("small"), "after the limit");
  const auto small = service_->Scp({Local("small").string(), service_->Remote("/x/")});
  EXPECT_EQ(small.code, 0) << small.output;
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "small"), "after the limit");
}

TEST_F(UploadTest, LeftoverTemporaryFilesAreRemovedAtStart) {
  service_ = std::make_unique<UploadService>(dir_);
  TempDir outside;
  qxtest::WriteFile(outside / "target", "t");
  const std::vector<std::string> removed = {"tmp/.f10m.upload-a1b2c3", "proj/.top.txt.upload-zzzzzz"};
  // Not of the service's pattern, not a regular file, or not in a folder it writes files into.
  const std::vector<std::string> kept = {"tmp/.notes",
                                         "tmp/f.upload-abc123",
                                         "tmp/.x.upload-ABCDEF",
                                         "tmp/.x.upload-abc12",
                                         "tmp/.x.upload-abc1234",
                                         ".root.upload-abcdef",
                                         "proj/sub/.n.upload-abcdef"};
  for (const auto& name : removed) qxtest::WriteFile(Root() / name, "part");
  for (const auto& name : kept) qxtest::WriteFile(Root() / name, "keep");
  fs::create_directories(Root() / "tmp" / ".d.upload-abcdef");
  fs::create_symlink(outside / "target", Root() / "tmp" / ".l.upload-abcdef");
  ASSERT_TRUE(service_->Start());
  for (const auto& name : removed) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / name))) << name;
    EXPECT_THAT(service_->Log(), HasSubstr(" Удалён временный файл прерванной загрузки: " + name + "\r\n"));
  }
  for (const auto& name : kept) EXPECT_EQ(qxtest::ReadFile(Root() / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(Root() / "tmp" / ".d.upload-abcdef"));
  EXPECT_TRUE(fs::is_symlink(Root() / "tmp" / ".l.upload-abcdef"));
  EXPECT_EQ(qxtest::ReadFile(outside / "target"), "t");
  EXPECT_EQ(Count(service_->Log(), "Удалён временный файл"), removed.size());
}

TEST_F(UploadTest, NamesWithControlCharactersOrTheTemporaryPatternAreRefused) {
  StartService();
  const std::vector<std::pair<std::string, std::string>> bad_files = {
      {"a\rb", "a?b"},
      {"\x1b[31mred", "?[31mred"},
      {"del\x7f", "del?"},
      {".f.upload-abc123", ".f.upload-abc123"}};
  {
    RawScp scp(*service_, "scp -t /x/");
    ASSERT_TRUE(scp.Ok()) << scp.Client().Error();
    for (const auto& [name, shown] : bad_files) {
      const std::string refusal = "\1scp: " + shown + ": invalid name\n";
      EXPECT_EQ(scp.Send("C0644 3 " + name + "\n", refusal.size()), refusal) << shown;
    }
    // The good one after them still arrives; none of the others does.
    EXPECT_EQ(scp.Send("C0644 4 good.txt\n"), "\0"s);
    EXPECT_EQ(scp.Send("good\0"s), "\0"s);
    for (const std::string folder : {"d\x1b[2Jir", ".d.upload-abcdef"}) {
      const std::string refusal = "\1scp: " + (folder[0] == 'd' ? "d?[2Jir"s : folder) + ": invalid name\n";
      EXPECT_EQ(scp.Send("D0755 0 " + folder + "\n", refusal.size()), refusal) << folder;
    }
    scp.Client().SendEof();
    EXPECT_EQ(scp.Client().ExitStatus(), 1);
  }
  EXPECT_EQ(FileNames(Root()), std::vector<std::string>{"tmp"});
  EXPECT_EQ(FileNames(Root() / "tmp"), std::vector<std::string>{"good.txt"});
  // One line for the address's first refusal; the others are counted, a minute on.
  EXPECT_EQ(Count(service_->Log(), " Ошибка загрузки: a\\x0Db: invalid name\r\n"), 1u) << service_->Log();

  // Nor does "rm" take such a name.
  fs::create_directories(Root() / "a\rb");
  qxtest::SshClient client(service_->port(), "up");
  ASSERT_TRUE(client.Connect()) << client.Error();
  ASSERT_TRUE(client.LogIn("Secret-1")) << client.Error();
  ASSERT_TRUE(client.Exec("rm -rf /x/a\rb")) << client.Error();
  EXPECT_EQ(client.ExitStatus(), 1);
  EXPECT_TRUE(fs::is_directory(Root() / "a\rb"));
  EXPECT_TRUE(service_->WaitForLog("Ошибка удаление папки a\\x0Db")) << service_->Log();
}

// The system calls of the service's threads, written by strace while it runs attached.
class SyscallTrace {
 public:
  SyscallTrace(pid_t pid, const fs::path& out) : out_(out) {
    const std::vector<std::string> argv = {"strace",
                                           "-f",
                                           "-qq",
                                           "-yy",
                                           "-s",
                                           "64",
                                           "-o",
                                           out.string(),
                                           "-e",
                                           "trace=renameat,renameat2,rename,fsync,fdatasync,write,writev,"
                                           "sendto,sendmsg",
                                           "-p",
                                           std::to_string(pid)};
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    if (posix_spawnp(&pid_, argp[0], nullptr, nullptr, argp.data(), environ) != 0) pid_ = -1;
  }
  ~SyscallTrace() { Detach(); }
  bool Running() const { return pid_ > 0; }
  // strace detaches on SIGINT and the service goes on untraced.
  void Detach() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Text() const { return qxtest::ReadFile(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// Waits until every thread of pid has a tracer.
bool Traced(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string status = qxtest::ReadFile(task.path() / "status");
      const size_t at = status.find("TracerPid:");
      if (at == std::string::npos || std::stol(status.substr(at + 10)) == 0) all = false;
    }
    if (all && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(UploadTest, FolderIsFlushedAfterTheRenameBeforeTheStatusByte) {
  if (qxtest::RunCommand({"strace", "-o", "/dev/null", "true"}).code != 0)
    GTEST_SKIP() << "strace cannot trace here";
  StartService();
  SyscallTrace trace(service_->pid(), dir_ / "trace.txt");
  ASSERT_TRUE(trace.Running());
  ASSERT_TRUE(Traced(service_->pid())) << "strace did not attach";
  qxtest::WriteFile(Local("a.txt"), "flushed");
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  ASSERT_EQ(r.code, 0) << r.output;
  trace.Detach();
  const std::string text = trace.Text();
  // The worker's thread: the rename to a.txt, then an fsync of the folder tmp, then the first write to
  // its connection (the status byte's answer among it).
  std::istringstream lines(text);
  std::string rename_thread;
  bool renamed = false;
  bool flushed = false;
  bool answered = false;
  const std::string folder = "<" + (Root() / "tmp").string() + ">";
  for (std::string line; std::getline(lines, line);) {
    const std::string thread = line.substr(0, line.find(' '));
    if (!renamed) {
      if (line.find("rename") != std::string::npos && line.find("\"a.txt\"") != std::string::npos) {
        renamed = true;
        rename_thread = thread;
      }
      continue;
    }
    if (thread != rename_thread) continue;
    if (line.find("fsync(") != std::string::npos && line.find(folder) != std::string::npos) flushed = true;
    if (line.find("TCP") != std::string::npos && line.find(" = ") != std::string::npos &&
        (line.find("write") != std::string::npos || line.find("send") != std::string::npos)) {
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(renamed) << text;
  EXPECT_TRUE(answered) << text;
  EXPECT_TRUE(flushed) << text;
}

// Texts of the client in log lines: each control byte is written escaped, so that a line stays one line.
// The client is one the test controls: a command-line client refuses such a user name itself.
TEST_F(UploadTest, ClientTextsInTheLogHaveTheirControlCharactersEscaped) {
  StartService();
  {
    qxtest::SshClient forger(service_->port(), "ev\til\r\n2026-01-01 00:00:00.000 Аторизация, успешно!");
    ASSERT_TRUE(forger.Connect()) << forger.Error();
    EXPECT_FALSE(forger.LogIn("Secret-1"));
  }
  {
    qxtest::SshClient client(service_->port(), "up");
    ASSERT_TRUE(client.Connect()) << client.Error();
    ASSERT_TRUE(client.LogIn("Secret-1")) << client.Error();
    ASSERT_TRUE(client.Exec("rm -rf /x/q\rw\x1b[2J")) << client.Error();
    EXPECT_EQ(client.ExitStatus(), 1);
  }
  ASSERT_TRUE(service_->WaitForLog("Ошибка удаление папки"));
  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr(" Аторизация, ошибка! Пользователь ev\\x09il\\x0D\\x0A2026-01-01 00:00:00.000 "
                             "Аторизация, успешно!\r\n"));
  EXPECT_THAT(log, HasSubstr(" Запрошено удаление папки q\\x0Dw\\x1B[2J\r\n"));
  EXPECT_THAT(log, HasSubstr(" Ошибка удаление папки q\\x0Dw\\x1B[2J\r\n"));
  EXPECT_EQ(Count(log, "Аторизация, успешно!"), 2u) << log;  // the forged text and the real log-in
  const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\r\n]+\r)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, format)) << line;
}

// The settings as the example file has them, with the one host key that the documented ssh-keygen line
// makes: no key slot fails.
TEST_F(UploadTest, ExampleSettingsWithTheDocumentedHostKeyLoadEveryKeyTheyName) {
  service_ = std::make_unique<UploadService>(dir_);
  const fs::path home = service_->home();
  fs::remove_all(home / "key");
  fs::create_directories(home / "key");
  const auto keygen = qxtest::RunCommand(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (home / "key" / "host_key.dist").string()});
  ASSERT_EQ(keygen.code, 0) << keygen.output;
  std::string ini = qxtest::ReadFile(fs::path(QX_SOURCE_DIR) / "uploadsrv" / "uploadomserver.ini.example");
  auto set = [&](const std::string& key, const std::string& value) {
    const size_t at = ini.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    const size_t end = ini.find('\n', at + 1);
    ini.replace(at + 1, end - at - 1, key + "=" + value);
  };
  set("bind", "127.0.0.1");
  set("port", std::to_string(service_->port()));
  set("password", "Secret-1");
  qxtest::WriteFile(home / "uploadomserver.ini", ini);
  fs::permissions(home / "uploadomserver.ini", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(service_->Start()) << service_->Log();
  const std::string log = service_->Log();
  EXPECT_THAT(log, Not(HasSubstr("Ошибка настройки"))) << log;
  EXPECT_THAT(log, Not(HasSubstr("Неизвестн"))) << log;
}

TEST_F(UploadTest, UnknownKeysAndSectionsOfTheSettingsAreNamedInTheLog) {
  UploadServiceOptions options;
  options.extra_lines = {"pasword=Secret-1", "MaxStartups=10", "[setts]",  "dir=..\\host",
                         "[sets]",           "keydir=key",     "rsakeys=x"};
  StartService(options);
  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr(" Внимание! Неизвестный ключ настроек: [sshserver] pasword\r\n"));
  EXPECT_THAT(log, HasSubstr(" Внимание! Неизвестный ключ настроек: [sets] rsakeys\r\n"));
  EXPECT_THAT(log, HasSubstr(" Внимание! Неизвестный раздел настроек: [setts]\r\n"));
  // Keys are known whatever their letters' case; known ones are not named.
  EXPECT_EQ(Count(log, "Неизвестн"), 3u) << log;
}

TEST_F(UploadTest, RunSaysWhereItListens) {
  StartService();
  const std::string out = qxtest::ReadFile(dir_ / "service.out");
  EXPECT_THAT(out,
              HasSubstr("Запуск сервера, успешно! 127.0.0.1:" + std::to_string(service_->port()) + "\n"));
}

// Silent connections from several addresses, each holding one of the few places for connections not
// logged in: the addresses earn penalties and are kept out at accept, and the uploads of another address
// get through.
TEST_F(UploadTest, AddressesWhoseConnectionsNeverLogInArePenalisedSoUploadsGetThrough) {
  UploadServiceOptions options;
  options.extra_lines = {"maxstartups=3"};
  StartService(options);
  std::vector<std::unique_ptr<ConnectionFlood>> floods;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* source : sources)
    floods.push_back(
        std::make_unique<ConnectionFlood>(service_->port(), source, 5, std::chrono::seconds(12)));
  // Each address holds a place before the first upload comes.
  for (int i = 0; i < 1000 && floods.back()->Made() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  qxtest::WriteFile(Local("a.txt"), "through");
  for (int i = 0; i < 4; ++i) {
    const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
    EXPECT_EQ(r.code, 0) << i << ": " << r.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(floods.back()->Running()) << "the uploads outlasted the flood";
  for (auto& f : floods) f->Wait();
  const std::string log = service_->Log();
  EXPECT_EQ(Count(log, "Аторизация, успешно! Пользователь up"), 4u) << log;
  // One line when a penalty begins, none for each connection it keeps out; none for the uploader.
  for (const char* source : sources)
    EXPECT_EQ(Count(log, std::string("Подключения без входа с адреса ") + source + ":"), 1u) << source << log;
  EXPECT_THAT(log, Not(HasSubstr("Подключения без входа с адреса 127.0.0.1:")));
}

// Refusals of one address are logged once a minute, not once each (the count of the others follows in the
// address's next line, a minute on: the unit tests check it).
TEST_F(UploadTest, RefusalsOfOneAddressAreLoggedAtMostOnceAMinute) {
  UploadServiceOptions options;
  // Without penalties every connection past the one place and the two that may wait for it is refused.
  options.extra_lines = {"persourcemaxstartups=1", "maxconnections=2", "penaltynoauth=0", "penaltygrace=0"};
  StartService(options);
  const auto before = service_->Log().size();
  ConnectionFlood flood(service_->port(), "127.0.0.2", 20, std::chrono::seconds(3));
  flood.Wait();
  EXPECT_GE(flood.Made(), 40);
  ASSERT_TRUE(service_->WaitForLog("новое подключение с адреса 127.0.0.2 закрыто!"));
  const std::string log = service_->Log();
  EXPECT_EQ(Count(log, "новое подключение с адреса 127.0.0.2 закрыто!"), 1u) << log;
  // The one silent connection let in writes its lines; the refused ones nothing.
  EXPECT_LT(log.size() - before, 1024u) << log;
}

}  // namespace

namespace {

// curl's scp:// (libssh2) ends its channel after a file's last byte without sending the status byte.
TEST_F(UploadTest, CurlScpUploadLands) {
  StartService();
  const std::string content = RandomBytes(300000, 31);
  qxtest::WriteFile(Local("c.bin"), content);
  const auto r = qxtest::RunCommand({"curl", "-sS", "-k", "-u", "up:Secret-1", "-T", Local("c.bin").string(),
                                     "scp://127.0.0.1:" + std::to_string(service_->port()) + "/any/"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(WaitFor([&] { return qxtest::ReadFile(Root() / "tmp" / "c.bin") == content; }))
      << service_->Log();
  EXPECT_EQ(FileNames(Root() / "tmp"), std::vector<std::string>{"c.bin"});
  EXPECT_THAT(service_->Log(), Not(HasSubstr("Загрузка файла не завершена")));
}

// However the channel ends once a file's announced bytes all came, the file is kept; a status byte that
// says the source failed, or an end before the last byte, keeps the earlier copy and leaves no half file.
TEST_F(UploadTest, AFileIsKeptOnceAllItsBytesCameAndNotBefore) {
  StartService();
  struct Case {
    const char* name;
    std::string data;  // what follows the record "C0644 10 <name>"
    bool close;        // the channel is closed at once instead of ending its data
    bool kept;
    int exit_status;  // -1: not looked at
  };
  const Case cases[] = {
      {"eof", "0123456789", false, true, 0},
      {"close", "0123456789", true, true, -1},
      {"zero", "0123456789\0"s, false, true, 0},
      {"warning", "0123456789\1scp: read error\n"s, false, false, 1},
      {"fatal", "0123456789\2scp: gone\n"s, false, false, 1},
      {"short", "01234", false, false, 1},
      {"shortclose", "01234", true, false, -1},
  };
  for (const auto& c : cases) {
    const fs::path file = Root() / "tmp" / c.name;
    qxtest::WriteFile(file, "earlier");
    const size_t incomplete = Count(service_->Log(), "Загрузка файла не завершена: "s + c.name + "\r\n");
    {
      RawScp scp(*service_, "scp -t /x/");
      ASSERT_TRUE(scp.Ok()) << c.name << ": " << scp.Client().Error();
      EXPECT_EQ(scp.Send("C0644 10 "s + c.name + "\n"), "\0"s) << c.name;
      scp.Send(c.data, 0);
      if (c.close) {
        scp.Client().CloseChannel();
      } else {
        scp.Client().SendEof();
        if (c.exit_status >= 0) {
          EXPECT_EQ(scp.Client().ExitStatus(), c.exit_status) << c.name;
        }
      }
      if (c.kept) {
        EXPECT_TRUE(WaitFor([&] { return qxtest::ReadFile(file) == "0123456789"; })) << c.name;
      } else {
        EXPECT_TRUE(WaitFor([&] {
          return Count(service_->Log(), "Загрузка файла не завершена: "s + c.name + "\r\n") > incomplete;
        })) << c.name;
      }
    }
    EXPECT_EQ(qxtest::ReadFile(file), c.kept ? "0123456789" : "earlier") << c.name;
  }
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(FileNames(Root() / "tmp"), names) << "no half file is left under another name";
}

TEST_F(UploadTest, SinkOptionsRunTogetherAreTakenAndOtherCommandsRefusedWithALogLine) {
  StartService();
  for (const std::string command : {"scp -pt /x/", "scp -prt /x/", "scp -dt /x/", "scp -rt /x"}) {
    RawScp scp(*service_, command);
    ASSERT_TRUE(scp.Ok()) << command << ": " << scp.Client().Error();
    EXPECT_EQ(scp.Send("T1700000000 0 1700000000 0\n"), "\0"s) << command;
    EXPECT_EQ(scp.Send("C0644 5 p.txt\n"), "\0"s) << command;
    EXPECT_EQ(scp.Send("hello\0"s), "\0"s) << command;
    scp.Client().SendEof();
    EXPECT_EQ(scp.Client().ExitStatus(), 0) << command;
    EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "p.txt"), "hello") << command;
    fs::remove(Root() / "tmp" / "p.txt");
  }
  qxtest::SshClient client(service_->port(), "up");
  ASSERT_TRUE(client.Connect()) << client.Error();
  ASSERT_TRUE(client.LogIn("Secret-1")) << client.Error();
  EXPECT_FALSE(client.Exec("scp -ft /x/a.txt"));
  EXPECT_TRUE(service_->WaitForLog(" Команда отклонена: scp -ft /x/a.txt\r\n")) << service_->Log();
}

// A right user's uploads at once from one address: those beyond the address's places for connections not
// logged in wait for one, as in a listen backlog, and no connection of theirs earns a penalty.
TEST_F(UploadTest, ParallelUploadsOfOneAddressAllLandAndEarnNoPenalty) {
  StartService();
  std::vector<std::string> contents;
  for (int i = 0; i < 9; ++i) {
    contents.push_back(RandomBytes(64 << 10, 40 + i));
    qxtest::WriteFile(Local("p" + std::to_string(i)), contents.back());
  }
  std::vector<qxtest::CommandResult> results(8);
  {
    std::vector<std::thread> uploads;
    for (int i = 0; i < 8; ++i)
      uploads.emplace_back([&, i] {
        results[i] = service_->Scp({Local("p" + std::to_string(i)).string(), service_->Remote("/x/")});
      });
    for (auto& t : uploads) t.join();
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].code, 0) << i << ": " << results[i].output;
  const auto ninth = service_->Scp({Local("p8").string(), service_->Remote("/x/")});
  EXPECT_EQ(ninth.code, 0) << ninth.output;
  for (int i = 0; i < 9; ++i)
    EXPECT_TRUE(qxtest::ReadFile(Root() / "tmp" / ("p" + std::to_string(i))) == contents[i]) << i;
  const std::string log = service_->Log();
  EXPECT_EQ(Count(log, "Аторизация, успешно! Пользователь up"), 9u) << log;
  EXPECT_THAT(log, Not(HasSubstr("Подключения без входа с адреса"))) << log;
  EXPECT_THAT(log, Not(HasSubstr("Превышено число подключений без входа"))) << log;
}

TEST_F(UploadTest, FilesAfterARefusedSubfolderLandInTheFolderStillOpen) {
  StartService();
  qxtest::WriteFile(Root() / "sub", "a file in the way");
  qxtest::WriteFile(Local("top") / "sub" / "inner.txt", "inner");
  // Enough names that some come after the subfolder in the source's order of listing.
  for (int i = 0; i < 12; ++i) qxtest::WriteFile(Local("top") / ("f" + std::to_string(i)), std::to_string(i));
  const auto r = service_->Scp({"-r", Local("top").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 1) << r.output;
  // The subfolder's refusal is the only one.
  EXPECT_EQ(Count(r.output, "scp: "), 1u) << r.output;
  EXPECT_THAT(r.output, HasSubstr("scp: sub: ")) << r.output;
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(qxtest::ReadFile(Root() / "top" / ("f" + std::to_string(i))), std::to_string(i)) << i;
  EXPECT_EQ(qxtest::ReadFile(Root() / "sub"), "a file in the way");
  EXPECT_FALSE(fs::exists(Root() / "top" / "inner.txt"));
}

// A byte order mark before the first header and a mistyped header: the keys are read where they can be,
// and every line no reading sees is named by its number (a line may hold the password).
TEST_F(UploadTest, SettingsWithAByteOrderMarkAreReadAndStrayLinesNamed) {
  service_ = std::make_unique<UploadService>(dir_);
  const std::string port = std::to_string(service_->port());
  qxtest::WriteFile(
      service_->home() / "uploadomserver.ini",
      "\xEF\xBB\xBF[sshserver]\r\nbind=127.0.0.1\r\nport=" + port +
          "\r\nuser=up\r\npassword=Secret-1\r\nsets]\r\nkeydir=key\r\nSecret-1 without a key\r\n");
  ASSERT_TRUE(service_->Start()) << service_->Log();
  qxtest::WriteFile(Local("a.txt"), "read as written");
  const auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 0) << r.output;
  std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr(" Внимание! Строка 6 файла настроек не прочитана\r\n"));
  EXPECT_THAT(log, HasSubstr(" Внимание! Строка 8 файла настроек не прочитана\r\n"));
  // The mistyped header's keys fell into the section before it.
  EXPECT_THAT(log, HasSubstr(" Внимание! Неизвестный ключ настроек: [sshserver] keydir\r\n"));
  EXPECT_EQ(service_->Stop(), 0);

  fs::remove(service_->home() / "uploadomserver.log");
  qxtest::WriteFile(service_->home() / "uploadomserver.ini",
                    "password=Secret-1\r\n[sshserver]\r\nbind=127.0.0.1\r\nport=" + port + "\r\nuser=up\r\n");
  ASSERT_TRUE(service_->Start()) << service_->Log();
  log = service_->Log();
  EXPECT_THAT(log, HasSubstr(" Внимание! Ключ настроек вне раздела не прочитан: password (строка 1)\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Secret-1")));
}

TEST_F(UploadTest, APortOutOfRangeIsASettingsErrorAndNothingListens) {
  service_ = std::make_unique<UploadService>(dir_);
  qxtest::WriteFile(service_->home() / "uploadomserver.ini",
                    "[sshserver]\r\nbind=127.0.0.1\r\nport=70000\r\nuser=up\r\npassword=Secret-1\r\n");
  const auto run = qxtest::RunCommand({QX_UPLOADSRV_PATH, "run", "--home", service_->home().string()},
                                      std::chrono::seconds(20));
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Ошибка запуска сервера! 127.0.0.1:70000\n"));
  EXPECT_THAT(run.output, HasSubstr("Причина: порт 70000 вне диапазона 1..65535\n"));
  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr(" Ошибка настройки BINDPORT\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Запуск сервера, успешно!")));
}

TEST_F(UploadTest, AFailedFinalRenameIsLoggedWithItsReason) {
  StartService();
  fs::create_directories(Root() / "tmp" / "d.txt");
  qxtest::WriteFile(Local("d.txt"), "cannot replace a folder");
  const auto r = service_->Scp({Local("d.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_TRUE(service_->WaitForLog(" Ошибка загрузки: d.txt: Is a directory\r\n")) << service_->Log();
  EXPECT_TRUE(fs::is_directory(Root() / "tmp" / "d.txt"));
}

// The connections a penalty keeps out are counted in one line once it has ended.
TEST_F(UploadTest, APenalisedAddressThatKeepsComingGetsItsCountWhenThePenaltyEnds) {
  UploadServiceOptions options;
  options.extra_lines = {"penaltynoauth=2", "penaltymin=1", "penaltymax=3"};
  StartService(options);
  // One that goes before it tries a password begins the penalty.
  const int first = SilentConnection(service_->port(), "127.0.0.2");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(service_->WaitForLog("Запрос подключения"));
  ::close(first);
  ASSERT_TRUE(service_->WaitForLog("Подключения без входа с адреса 127.0.0.2:")) << service_->Log();
  for (int i = 0; i < 10; ++i) {
    const int fd = SilentConnection(service_->port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(20))) << i;
    ::close(fd);
  }
  ASSERT_TRUE(service_->WaitForLog("С адреса 127.0.0.2 не записано отказов в подключении: ",
                                   std::chrono::seconds(20)))
      << service_->Log();
  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr("С адреса 127.0.0.2 не записано отказов в подключении: 10\r\n")) << log;
  EXPECT_EQ(Count(log, "Запрос подключения"), 1u) << log;
}

}  // namespace

namespace {

// With every place held by another address, a newcomer is refused; it earns a penalty only when it has
// not sent a byte in its first second (a flood's), never when its client spoke (a real client's).
TEST_F(UploadTest, ANewcomerRefusedForRoomIsPenalisedOnlyWhenSilent) {
  UploadServiceOptions options;
  options.extra_lines = {"maxstartups=2", "penaltymin=0"};
  StartService(options);
  std::vector<int> holders;
  for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
    holders.push_back(SilentConnection(service_->port(), source));
    ASSERT_GE(holders.back(), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return Count(service_->Log(), "Запрос подключения") == 2; })) << service_->Log();
  qxtest::SshClient speaking(service_->port(), "up", "127.0.0.5");
  EXPECT_FALSE(speaking.Connect());
  const int silent = SilentConnection(service_->port(), "127.0.0.2");
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(ClosedByPeer(silent, std::chrono::seconds(20)));
  ::close(silent);
  EXPECT_TRUE(service_->WaitForLog("Подключения без входа с адреса 127.0.0.2:")) << service_->Log();
  const std::string log = service_->Log();
  EXPECT_THAT(log, HasSubstr("новое подключение с адреса 127.0.0.5 закрыто!")) << log;
  EXPECT_THAT(log, Not(HasSubstr("Подключения без входа с адреса 127.0.0.5:"))) << log;
  for (int fd : holders) ::close(fd);
}

}  // namespace

namespace {

// The log a FIFO that nobody reads, then one that is open but never read: the service starts, serves and
// stops all the same, and the lines come out once the FIFO is read.
TEST_F(UploadTest, NoConnectionWaitsForALogThatTakesNothing) {
  service_ = std::make_unique<UploadService>(dir_);
  const fs::path log = service_->home() / "uploadomserver.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  const fs::path out = dir_ / "fifo-run.out";
  BackgroundCommand run({"sh", "-c",
                         "exec " + std::string(QX_UPLOADSRV_PATH) + " run --home " +
                             service_->home().string() + " >" + out.string() + " 2>&1"});
  ASSERT_TRUE(run.Running());
  ASSERT_TRUE(WaitFor([&] {
    return qxtest::ReadFile(out).find("Запуск сервера, успешно!") != std::string::npos;
  })) << qxtest::ReadFile(out);
  qxtest::WriteFile(Local("a.txt"), "past a stalled log");
  auto r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(qxtest::ReadFile(Root() / "tmp" / "a.txt"), "past a stalled log");

  // Open but never read: the pipe fills, and the uploads go on.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  for (int i = 0; i < 20; ++i) {
    r = service_->Scp({Local("a.txt").string(), service_->Remote("/x/")});
    EXPECT_EQ(r.code, 0) << i << ": " << r.output;
  }
  std::string lines;
  char buf[4096];
  ASSERT_TRUE(WaitFor([&] {
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) lines.append(buf, static_cast<size_t>(n));
    return Count(lines, "Аторизация, успешно! Пользователь up") == 21;
  })) << lines;
  EXPECT_EQ(Count(lines, "Запуск службы!"), 1u) << lines;
  ::close(reader);
}

}  // namespace
