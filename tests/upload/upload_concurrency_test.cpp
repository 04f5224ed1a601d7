// The service's threads together: log lines handed to the main loop from many threads, and the whole
// service in this process serving several uploads at once, then stopping.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "UnitServerMain.h"
#include "service/mainloop.h"
#include "upload_test_dir.h"

using testing::HasSubstr;
using uploadtest::Read;
using uploadtest::TempRoot;
using uploadtest::Write;

extern char** environ;

namespace {

TEST(MainLoop, WorkFromManyThreadsRunsOnTheLoopThreadInOrder) {
  service::MainLoop loop;
  std::vector<std::pair<int, int>> done;  // touched only on the loop thread
  std::thread::id loop_thread;
  std::atomic<bool> elsewhere{false};
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    loop.Run([] {}, [] { return true; }, std::chrono::seconds(1));
  });
  constexpr int kThreads = 8;
  constexpr int kItems = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i)
        EXPECT_TRUE(loop.Synchronize([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) elsewhere = true;
          done.emplace_back(t, i);
        }));
    });
  for (auto& th : threads) th.join();
  loop.RequestStop();
  runner.join();
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(done.size(), static_cast<size_t>(kThreads * kItems));
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : done) EXPECT_EQ(i, next[t]++);
  EXPECT_FALSE(loop.Synchronize([] { ADD_FAILURE() << "ran after the loop closed"; }));
}

TEST(MainLoop, WorkStillRunsDuringTheGracePeriod) {
  service::MainLoop loop;
  std::atomic<bool> finished{false};
  std::thread late;
  int ran = 0;
  std::thread runner([&] {
    loop.Run(
        [&] {
          // Like the listener winding up: it logs once more, then says it has ended.
          late = std::thread([&] {
            EXPECT_TRUE(loop.Synchronize([&] { ++ran; }));
            finished = true;
            loop.Wake();
          });
        },
        [&] { return finished.load(); }, std::chrono::seconds(10));
  });
  loop.RequestStop();
  runner.join();
  late.join();
  EXPECT_EQ(ran, 1);
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// The service's home under dir: a host key, and settings for user "up" with password "pw" on
// 127.0.0.1:port plus more_lines of [sshserver]; uploads go to dir/host/tmp.
bool MakeServiceHome(const TempRoot& dir, uint16_t port, const std::string& more_lines) {
  const auto home = dir / "home";
  std::filesystem::create_directories(home / "key");
  std::filesystem::create_directories(dir / "host" / "tmp");
  if (std::system(
          ("ssh-keygen -q -t ed25519 -N '' -f " + (home / "key" / "host_key.dist").string()).c_str()) != 0)
    return false;
  Write(home / "uploadomserver.ini", "[sshserver]\nbind=127.0.0.1\nport=" + std::to_string(port) +
                                         "\nuser=up\npassword=pw\n" + more_lines +
                                         "[sets]\ndsakey=\nrsakey=\n");
  ::chmod((home / "uploadomserver.ini").c_str(), 0600);
  return true;
}

TEST(UploadService, ParallelUploadsThenStop) {
  TempRoot dir;
  const auto home = dir / "home";
  const uint16_t port = FreePort();
  // The clients log in at the same time from one address: more than an address may by default.
  ASSERT_TRUE(MakeServiceHome(dir, port, "persourcemaxstartups=4\n"));

  uploadsrv::TUploadOMServerService service(home.string());
  int exit_code = -1;
  std::thread runner([&] { exit_code = service.Run(false); });
  const std::string log_file = (home / "uploadomserver.log").string();
  for (int i = 0; i < 1000 && Read(log_file).find("Запуск сервера, успешно!") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_THAT(Read(log_file), HasSubstr("Запуск сервера, успешно!"));

  constexpr int kClients = 4;
  std::vector<std::string> contents;
  for (int c = 0; c < kClients; ++c) {
    contents.push_back(std::string(200000 + c * 1000, static_cast<char>('a' + c)));
    Write(dir / "local" / ("f" + std::to_string(c)), contents.back());
  }
  std::vector<int> codes(kClients, -1);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const std::string command =
          "timeout -k 5 60 sshpass -p pw scp -O -F /dev/null -o StrictHostKeyChecking=no "
          "-o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o LogLevel=ERROR -P " +
          std::to_string(port) + " " + (dir / "local" / ("f" + std::to_string(c))).string() +
          " up@127.0.0.1:/x/ >/dev/null 2>&1";
      codes[c] = WEXITSTATUS(std::system(command.c_str()));
    });
  for (auto& t : clients) t.join();
  service.Loop().RequestStop();
  runner.join();

  EXPECT_EQ(exit_code, 0);
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(codes[c], 0) << c;
    EXPECT_TRUE(Read(dir / "host" / "tmp" / ("f" + std::to_string(c))) == contents[c]) << c;
  }
  const std::string log = Read(log_file);
  EXPECT_EQ(Count(log, "Запрошено подключение по SCP"), static_cast<size_t>(kClients));
  EXPECT_THAT(log, HasSubstr("Деинициализация SSH, успешно!"));
}

// Waits up to 20 s for the log to hold text the given number of times.
bool WaitForLog(const std::string& log_file, const std::string& text, size_t times) {
  for (int i = 0; i < 2000 && Count(Read(log_file), text) < times; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Count(Read(log_file), text) >= times;
}

// A TCP connection from source that never speaks SSH.
int SilentConnection(uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(UploadService, StartupBoundsAndPasswordQueueThenStop) {
  TempRoot dir;
  const auto home = dir / "home";
  const uint16_t port = FreePort();
  // One logged-in connection at most, so that one connection of an address beyond its share may wait.
  ASSERT_TRUE(MakeServiceHome(dir, port, "maxstartups=6\npersourcemaxstartups=2\nmaxconnections=1\n"));
  uploadsrv::TUploadOMServerService service(home.string());
  int exit_code = -1;
  std::thread runner([&] { exit_code = service.Run(false); });
  const std::string log_file = (home / "uploadomserver.log").string();
  ASSERT_TRUE(WaitForLog(log_file, "Запуск сервера, успешно!", 1));

  // Four silent connections from one address: the third is over its share and waits, the fourth finds
  // no room to wait.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(SilentConnection(port, "127.0.0.2"));
  EXPECT_TRUE(WaitForLog(log_file, "новое подключение с адреса 127.0.0.2 закрыто!", 1)) << Read(log_file);

  const std::string client =
      "timeout -k 5 60 sshpass -p %s ssh -F /dev/null -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o LogLevel=ERROR "
      "-o NumberOfPasswordPrompts=1 -p " +
      std::to_string(port) + " up@127.0.0.1 rm /x/nothing >/dev/null 2>&1";
  auto run = [&](const std::string& password) {
    std::string command = client;
    command.replace(command.find("%s"), 2, password);
    return WEXITSTATUS(std::system(command.c_str()));
  };
  // Two wrong passwords at once, then one that gives up (killed) while its check waits.
  std::vector<std::thread> wrong;
  for (int i = 0; i < 2; ++i) wrong.emplace_back([&] { EXPECT_NE(run("bad"), 0); });
  for (auto& t : wrong) t.join();
  {
    // In a process group of its own, so that sshpass and its ssh die together, as a client that goes.
    // Without the timeout, which would put the client in a process group of its own.
    std::string command = client.substr(client.find("sshpass"));
    command.replace(command.find("%s"), 2, "bad");
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char* const*>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The right password gets in after the refusals' delay.
  EXPECT_EQ(run("pw"), 1);  // logged in; the folder does not exist
  // Stopped with the silent connections still waiting for their key exchange.
  service.Loop().RequestStop();
  runner.join();
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(exit_code, 0);
  const std::string log = Read(log_file);
  EXPECT_EQ(Count(log, "Аторизация, ошибка!"), 2u) << log;
  EXPECT_EQ(Count(log, "Аторизация, успешно!"), 1u) << log;
  EXPECT_EQ(Count(log, "Запрос подключения"), Count(log, "Деинициализация подключения!")) << log;
  EXPECT_THAT(log, HasSubstr("Деинициализация SSH, успешно!"));
}

// Penalties earned at once by the listener (connections closed for room) and by the workers (connections
// gone before a log-in), read at every accept: each address's penalty begins once, and a client of
// another address still logs in.
TEST(UploadService, PenaltiesOfManyAddressesAtOnceThenStop) {
  TempRoot dir;
  const auto home = dir / "home";
  const uint16_t port = FreePort();
  ASSERT_TRUE(MakeServiceHome(dir, port, "maxstartups=2\npersourcemaxstartups=1\n"));
  uploadsrv::TUploadOMServerService service(home.string());
  int exit_code = -1;
  std::thread runner([&] { exit_code = service.Run(false); });
  const std::string log_file = (home / "uploadomserver.log").string();
  ASSERT_TRUE(WaitForLog(log_file, "Запуск сервера, успешно!", 1));
  const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::thread> clients;
  for (const auto& source : sources)
    clients.emplace_back([&, source] {
      // Connections that go at once, and some that stay a moment: ends in the workers and at accept.
      for (int i = 0; i < 12; ++i) {
        const int fd = SilentConnection(port, source.c_str());
        if (fd < 0) continue;
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
      }
    });
  for (auto& t : clients) t.join();
  for (const auto& source : sources)
    EXPECT_TRUE(WaitForLog(log_file, "Подключения без входа с адреса " + source + ":", 1))
        << source << Read(log_file);
  const int logged_in =
      WEXITSTATUS(std::system(("timeout -k 5 60 sshpass -p pw ssh -F /dev/null -o StrictHostKeyChecking=no "
                               "-o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no -o LogLevel=ERROR "
                               "-o NumberOfPasswordPrompts=1 -p " +
                               std::to_string(port) + " up@127.0.0.1 rm /x/nothing >/dev/null 2>&1")
                                  .c_str()));
  EXPECT_EQ(logged_in, 1);  // logged in; the folder does not exist
  service.Loop().RequestStop();
  runner.join();
  EXPECT_EQ(exit_code, 0);
  const std::string log = Read(log_file);
  for (const auto& source : sources)
    EXPECT_EQ(Count(log, "Подключения без входа с адреса " + source + ":"), 1u) << source << log;
  EXPECT_EQ(Count(log, "Подключения без входа с адреса 127.0.0.1:"), 0u) << log;
  EXPECT_EQ(Count(log, "Аторизация, успешно!"), 1u) << log;
}

}  // namespace
