/*
 * Drives Firebird through the isql-fb tool and the server program. RunIsql writes a script to a
 * temporary file and runs it, and the Create functions wrap statements in a CREATE DATABASE aimed
 * either at a file or at a server address. FbServerInstance gives a test a server bound to its own
 * loopback address on port 3050. Its constructor prepares the folder and the security database,
 * after which Start, Pause, Resume and Stop act on one child process through pid_.
 * FreeLoopbackAddress and PortListens find and probe such addresses.
 */
#include "support/firebird_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

// Firebird's client library keeps process-wide caches (character set converters among them) that it never
// frees; the leak checker is to look at our code only. Every test program that talks to Firebird links this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\nleak:libEngine12.so\n";
}

namespace qxtest {

namespace {

constexpr const char* kFirebirdLib = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

// Each single quote closes the quoted word, is escaped, and reopens it, so a'b becomes 'a'\''b'
// and the shell passes it on as one word.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string RunCommand(const std::string& command, int& status) {
  std::string output;
  // stderr is joined to stdout so that a failing command's messages come back in the output.
  // pclose gives the wait status, which is nonzero on a failed exit or a signal.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  status = pclose(pipe);
  return output;
}

}  // namespace

std::string RunIsql(const std::string& script, const std::string& extra_env) {
  // mkstemp replaces the X's in place, so name then holds the file's path. A short write throws,
  // and the file is closed before isql-fb reads it.
  char name[] = "/tmp/qx_isql_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("no temporary file");
  const ssize_t written = write(fd, script.data(), script.size());
  close(fd);
  if (written != static_cast<ssize_t>(script.size())) throw std::runtime_error("cannot write script");
  int status = 0;
  const std::string output =
      RunCommand("env " + extra_env + " timeout 60 isql-fb -q -b -user SYSDBA -i " + Quote(name), status);
  unlink(name);
  if (status != 0) throw std::runtime_error("isql-fb failed: " + output);
  return output;
}

std::string EventsTableDDL(bool with_alarm_end_time) {
  std::string ddl =
      "CREATE TABLE LIST_EVENTS (ID INTEGER NOT NULL, EVTIME TIMESTAMP, MSG VARCHAR(200), USER_NAME "
      "VARCHAR(64), STATIONID INTEGER";
  if (with_alarm_end_time) ddl += ", ALARM_END_TIME TIMESTAMP, COMMENTS VARCHAR(200)";
  ddl += ");\nCOMMIT;\n";
  return ddl;
}

void CreateEmbeddedDatabase(const std::filesystem::path& file, const std::string& statements) {
  std::filesystem::create_directories(file.parent_path());
  RunIsql("CREATE DATABASE " + Quote(file.string()) + " DEFAULT CHARACTER SET WIN1251;\n" + statements +
          "\nCOMMIT;\n");
}

std::optional<SharedFbServer> SharedFirebirdServer() {
  const char* host = std::getenv("QX_FB_HOST");
  const char* password = std::getenv("QX_FB_PASSWORD");
  if (!host || !password) return std::nullopt;
  return SharedFbServer{host, password};
}

bool PortListens(const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string FreeLoopbackAddress() {
  // Each try picks 127.0.X.Y with X in 10..249 and Y in 2..251. An address is returned as soon as
  // a connect to its port 3050 fails.
  std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int i = 0; i < 200; ++i) {
    const std::string address =
        "127.0." + std::to_string(10 + random() % 240) + "." + std::to_string(2 + random() % 250);
    if (!PortListens(address, 3050)) return address;
  }
  throw std::runtime_error("no free loopback address");
}

FbServerInstance::FbServerInstance(const TempDir& dir, std::string address, std::string password)
    : root_(dir / ("fbserver-" + address)), address_(std::move(address)), password_(std::move(password)) {
  namespace fs = std::filesystem;
  fs::create_directories(root_ / "lock");
  for (const char* link : {"plugins", "firebird.msg", "lib", "UDF", "plugins.conf", "fbtrace.conf"})
    fs::create_symlink(fs::path(kFirebirdLib) / link, root_ / link);
  // The character sets' module is refused through a link: a copy of its own.
  fs::create_directories(root_ / "intl");
  for (const char* file : {"libfbintl.so", "fbintl.conf"})
    fs::copy_file(fs::canonical(fs::path(kFirebirdLib) / "intl" / file), root_ / "intl" / file);
  const std::string security = (root_ / "security3.fdb").string();
  // The server listens on port 3050 of this address alone and reads its users from the security
  // database in its own folder.
  WriteFile(root_ / "firebird.conf", "RemoteServicePort = 3050\nRemoteBindAddress = " + address_ +
                                         "\nSecurityDatabase = " + security + "\nUdfAccess = None\n");
  WriteFile(root_ / "databases.conf", "security.db = " + security + "\n");
  // FIREBIRD and FIREBIRD_LOCK point isql-fb's embedded engine at this folder, so the security
  // database and SYSDBA's Srp password are made with the configuration the server will use.
  RunIsql("CREATE DATABASE " + Quote(security) + ";\nCREATE USER SYSDBA PASSWORD " + Quote(password_) +
              " USING PLUGIN Srp;\nCOMMIT;\n",
          "FIREBIRD=" + Quote(root_.string()) + " FIREBIRD_LOCK=" + Quote((root_ / "lock").string()));
}

FbServerInstance::~FbServerInstance() {
  Stop();
}

bool FbServerInstance::Start(std::chrono::milliseconds deadline) {
  if (pid_ > 0) return true;
  std::vector<std::string> env_text;
  // The inherited environment is kept except for FIREBIRD and FIREBIRD_LOCK, which are replaced so
  // the server reads this instance's folder.
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("FIREBIRD=", 0) == 0 || entry.rfind("FIREBIRD_LOCK=", 0) == 0) continue;
    env_text.push_back(entry);
  }
  env_text.push_back("FIREBIRD=" + root_.string());
  env_text.push_back("FIREBIRD_LOCK=" + (root_ / "lock").string());
  std::vector<char*> env;
  // env holds pointers into env_text's strings, so env_text must stay alive until posix_spawn
  // returns.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string log = (root_ / "server.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // stdout appends to server.out and stderr is made a copy of it, so both streams end up in one
  // file across restarts.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // An empty mask and every signal reset to its default keep the test process's blocked or ignored
  // signals from passing to the server.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char program[] = "/usr/sbin/firebird";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int r = posix_spawn(&pid, program, &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return false;
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (PortListens(address_, 3050)) return true;
    int status = 0;
    // A child that exits before its port answers is reaped here, so pid_ is cleared and Stop has
    // nothing left to do.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // An outside process: nothing to wait on but its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void FbServerInstance::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void FbServerInstance::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void FbServerInstance::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a paused server would not see the SIGTERM
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Polls every 10 ms for up to 10 seconds, then sends SIGKILL and waits without WNOHANG. pid_ is
  // cleared whichever way the loop ends.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void FbServerInstance::CreateDatabase(const std::filesystem::path& file, const std::string& statements) {
  CreateServerDatabase(address_, password_, file, statements);
}

void CreateServerDatabase(const std::string& host, const std::string& password,
                          const std::filesystem::path& file, const std::string& statements) {
  RunIsql("CREATE DATABASE " + Quote(host + ":" + file.string()) + " USER 'SYSDBA' PASSWORD " +
          Quote(password) + " DEFAULT CHARACTER SET WIN1251;\n" + statements + "\nCOMMIT;\n");
}

}  // namespace qxtest
