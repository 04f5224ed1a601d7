// The example nginx site (deploy/nginx/quintrel.conf) run by a real nginx in a scratch folder, with the main
// settings it asks for (deploy/nginx/nginx-main.conf), in front of a webhost of its own: TLS checked against
// the site's certificate, answers of the extension and of the site, the redirect from plain HTTP, the body
// limit matched to webhost's, the browser security headers, logs without secrets, the diagnostics page
// refused, slow heads from one address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_site.h"
#include "support/host_process.h"
#include "support/http_client.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"

extern char** environ;

namespace {

using qxtest::CommandResult;
using qxtest::EchoLines;
using qxtest::Quoted;
using qxtest::RunCommand;

using namespace std::chrono_literals;
using qxtest::HostProcess;
using qxtest::ReadFile;
using qxtest::TempDir;
using qxtest::WriteFile;

constexpr std::string_view kIndex = "<html><body>behind nginx</body></html>";
constexpr std::string_view kSiteName = "scada.example.org";
constexpr size_t kMaxBody = 1048576;  // webhost's default MaxBodyBytes

// A self-signed certificate for the site's name, to be its own trust anchor.
bool MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  const std::string name(kSiteName);
  return RunCommand(
             "timeout 30 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
             "-subj /CN=" +
             name + " -addext subjectAltName=DNS:" + name + " -keyout " + Quoted(key) + " -out " +
             Quoted(cert))
             .exit_code == 0;
}

// A port nothing listens on right now; nginx cannot be asked for the one it picked.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool Listens(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Replaces the one occurrence of what; false when the text does not hold it exactly once, so that a
// changed example fails here instead of being tested half rendered.
bool ReplaceOnce(std::string* text, std::string_view what, std::string_view with) {
  const size_t at = text->find(what);
  if (at == std::string::npos || text->find(what, at + 1) != std::string::npos) return false;
  text->replace(at, what.size(), with);
  return true;
}

// An answer as curl -i prints it: the last header block (after any redirect or 100) and the body.
struct CurlAnswer {
  int exit_code = -1;
  int status = 0;
  std::string headers;
  std::string body;
  std::string output;
};

CurlAnswer ParseCurl(CommandResult r) {
  CurlAnswer a;
  a.exit_code = r.exit_code;
  a.output = r.output;
  size_t start = 0;
  while (r.output.compare(start, 5, "HTTP/") == 0) {
    const size_t end = r.output.find("\r\n\r\n", start);
    if (end == std::string::npos) break;
    a.headers = r.output.substr(start, end + 2 - start);  // every header line ends in CRLF
    start = end + 4;
  }
  a.body = r.output.substr(start);
  if (a.headers.size() > 12) a.status = std::atoi(a.headers.c_str() + a.headers.find(' ') + 1);
  return a;
}

class NginxSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand("command -v nginx").exit_code != 0 && !std::filesystem::exists("/usr/sbin/nginx"))
      GTEST_SKIP() << "nginx missing";
    if (RunCommand("command -v curl && command -v openssl").exit_code != 0)
      GTEST_SKIP() << "curl or openssl missing";
    nginx_ = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";

    // nginx in one process does not apply worker_rlimit_nofile; it has the test's limit.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_NO_FATAL_FAILURE(StartWebhost());
    if (upstream_.empty()) upstream_ = "127.0.0.1:" + std::to_string(webhost_->port());

    ASSERT_TRUE(MakeCertificate(dir_ / "site.pem", dir_ / "site.key"));

    https_port_ = FreePort();
    http_port_ = FreePort();
    ASSERT_NE(https_port_, 0);
    ASSERT_NE(http_port_, 0);
    std::string site = ReadFile(std::filesystem::path(QX_SOURCE_DIR) / "deploy" / "nginx" / "quintrel.conf");
    ASSERT_FALSE(site.empty());
    const std::string https = "127.0.0.1:" + std::to_string(https_port_);
    const std::string http = "127.0.0.1:" + std::to_string(http_port_);
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"listen 443 ssl http2;", "listen " + https + " ssl http2;"},
        {"listen [::]:443 ssl http2;", ""},
        {"listen 80;", "listen " + http + ";"},
        {"listen [::]:80;", ""},
        {"server 127.0.0.1:8080;", "server " + upstream_ + ";"},
        {"/etc/ssl/certs/quintrel.pem", (dir_ / "site.pem").string()},
        {"/etc/ssl/private/quintrel.key", (dir_ / "site.key").string()},
    };
    for (const auto& [what, with] : edits) ASSERT_TRUE(ReplaceOnce(&site, what, with)) << what;
    const std::string logs = (dir_ / "nginx").string() + "/";
    for (size_t at = site.find("/var/log/nginx/"); at != std::string::npos;
         at = site.find("/var/log/nginx/", at))
      site.replace(at, 15, logs);
    WriteFile(dir_ / "nginx" / "quintrel.conf", site);

    // One process and no user switch, so that it runs as the test does and writes only here; the main
    // configuration's settings are the ones the site asks for.
    const std::filesystem::path n = dir_ / "nginx";
    std::string main_conf = "daemon off;\nmaster_process off;\n";
    main_conf +=
        "pid " + (n / "nginx.pid").string() + ";\nerror_log " + (n / "error.log").string() + " info;\n";
    main_conf += "include " +
                 (std::filesystem::path(QX_SOURCE_DIR) / "deploy" / "nginx" / "nginx-main.conf").string() +
                 ";\n";
    // As in Debian's nginx.conf, whose log a site without its own writes to.
    main_conf += "http {\n  access_log " + (n / "access.log").string() + ";\n" + extra_http_;
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      main_conf +=
          "  " + std::string(temp) + "_temp_path " + (n / (std::string(temp) + "_temp")).string() + ";\n";
    main_conf += "  include " + (n / "quintrel.conf").string() + ";\n}\n";
    WriteFile(n / "nginx.conf", main_conf);

    const auto syntax =
        RunCommand("timeout 30 " + nginx_ + " -t -p " + Quoted(n) + " -c " + Quoted(n / "nginx.conf"));
    ASSERT_EQ(syntax.exit_code, 0) << syntax.output;
    StartNginx();
  }

  void TearDown() override {
    StopReaders();
    if (nginx_pid_ > 0) {
      ::kill(nginx_pid_, SIGQUIT);
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (::waitpid(nginx_pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(nginx_pid_, SIGKILL);
          ::waitpid(nginx_pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (webhost_ != nullptr && webhost_->running()) {
      EXPECT_EQ(webhost_->Stop(), 0) << webhost_->stderr_text();
    }
  }

  // The webhost behind the site: the echo extension at the extension's place and a static site.
  virtual void StartWebhost() {
    WriteFile(dir_ / "site" / "index.html", kIndex);
    qxtest::HostConfig config;
    config.sites["/scada/"] = dir_ / "site";
    config.extensions["/scada/Quintrel.dll/"] = qxtest::CopyExtension(dir_, "ext", QX_ECHO_EXTENSION_PATH);
    config.env["QX_ECHO_MARKER"] = (dir_ / "marker.txt").string();
    // A short grace, so that a reader below the answer's floor is cut soon.
    config.server_lines = {"TrustedProxies=127.0.0.1", "AnswerGraceSeconds=2"};
    host_.emplace(dir_, config);
    webhost_ = &*host_;
    ASSERT_TRUE(host_->Start()) << host_->stderr_text();
  }

  void StartNginx() {
    const std::filesystem::path n = dir_ / "nginx";
    std::string exe = nginx_;
    std::string prefix = n.string();
    std::string conf = (n / "nginx.conf").string();
    std::string p_flag = "-p";
    std::string c_flag = "-c";
    char* argv[] = {exe.data(), p_flag.data(), prefix.data(), c_flag.data(), conf.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (n / "stderr.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawnp(&nginx_pid_, exe.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "cannot run " << exe;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(Listens(https_port_) && Listens(http_port_))) {
      int status = 0;
      if (::waitpid(nginx_pid_, &status, WNOHANG) == nginx_pid_) {
        nginx_pid_ = -1;
        FAIL() << "nginx exited\n" << ReadFile(n / "stderr.log") << ReadFile(n / "error.log");
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "nginx did not listen\n"
                                                         << ReadFile(n / "error.log");
      std::this_thread::sleep_for(10ms);
    }
  }

  // curl that verifies nginx's certificate against the site's own, reaching it by the site's name.
  CurlAnswer Https(const std::string& path, const std::string& extra = "") const {
    const std::string port = std::to_string(https_port_);
    return ParseCurl(RunCommand("timeout 30 curl -sS -i --max-time 20 --cacert " + Quoted(dir_ / "site.pem") +
                                " --resolve " + std::string(kSiteName) + ":" + port + ":127.0.0.1 " + extra +
                                " 'https://" + std::string(kSiteName) + ":" + port + path + "'"));
  }

  // Starts a curl in the background that reads the answer at rate bytes per second; StopReaders ends it.
  void StartSlowReader(const std::string& path, const std::string& from, const std::string& rate) {
    const std::string port = std::to_string(https_port_);
    const auto r =
        RunCommand("timeout 120 curl -sS --max-time 100 --limit-rate " + rate + " --cacert " +
                   Quoted(dir_ / "site.pem") + " --resolve " + std::string(kSiteName) + ":" + port +
                   ":127.0.0.1 --interface " + from + " -o /dev/null 'https://" + std::string(kSiteName) +
                   ":" + port + path + "' </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    readers_.push_back(std::stoi(r.output));
  }
  void StopReaders() {
    for (const pid_t pid : readers_) ::kill(pid, SIGTERM);
    readers_.clear();
  }

  // Answers of every kind the site gives, webhost's and nginx's own, checked for the browser security
  // headers; stops webhost for the last one.
  void ExpectSecurityHeadersOnEveryAnswer();

  TempDir dir_;
  std::vector<pid_t> readers_;
  std::string nginx_;
  std::optional<HostProcess> host_;
  HostProcess* webhost_ = nullptr;
  std::string upstream_;    // where the site sends requests; webhost's address unless StartWebhost sets it
  std::string extra_http_;  // more of nginx's http block, from StartWebhost
  uint16_t https_port_ = 0;
  uint16_t http_port_ = 0;
  pid_t nginx_pid_ = -1;
};

bool HasHeader(const CurlAnswer& a, std::string_view line) {
  return qxtest::Lower(a.headers).find(qxtest::Lower(line)) != std::string::npos;
}

// The values of every header line with this name (any case), in order.
std::vector<std::string> HeaderValues(const CurlAnswer& a, std::string_view name) {
  std::vector<std::string> values;
  const std::string prefix = qxtest::Lower(name) + ":";
  for (size_t at = a.headers.find("\r\n"); at != std::string::npos;) {
    const size_t end = a.headers.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    const std::string line = a.headers.substr(at + 2, end - at - 2);
    if (qxtest::Lower(line).starts_with(prefix)) {
      const size_t v = line.find_first_not_of(' ', prefix.size());
      values.push_back(v == std::string::npos ? "" : line.substr(v));
    }
    at = end;
  }
  return values;
}

TEST_F(NginxSiteTest, ServesTheExtensionAndTheSiteOverVerifiedTls) {
  // From another loopback address than nginx's own, so that the client webhost is told of is told apart.
  const auto echo =
      Https("/scada/Quintrel.dll/echo?a=1&b=%41", "--interface 127.0.0.2 -H 'X-Echo-Test: through nginx'");
  ASSERT_EQ(echo.exit_code, 0) << echo.output << ReadFile(dir_ / "nginx" / "error.log");
  ASSERT_EQ(echo.status, 200) << echo.output;
  const auto v = EchoLines(echo.body);
  EXPECT_EQ(v.at("path_info"), "/echo");
  EXPECT_EQ(v.at("query_string"), "a=1&b=%41");
  EXPECT_EQ(v.at("var:HTTP_X_ECHO_TEST"), "through nginx");
  // The name the browser used reaches the extension, not the upstream's address.
  EXPECT_EQ(v.at("header:Host"), std::string(kSiteName) + ":" + std::to_string(https_port_));
  EXPECT_EQ(v.at("var:SERVER_NAME"), kSiteName);
  EXPECT_EQ(v.at("var:REMOTE_ADDR"), "127.0.0.2") << "X-Forwarded-For did not name the client";
  EXPECT_TRUE(HasHeader(echo, "strict-transport-security: max-age=63072000")) << echo.headers;

  const auto file = Https("/scada/index.html");
  ASSERT_EQ(file.exit_code, 0) << file.output;
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, kIndex);
  EXPECT_TRUE(HasHeader(file, "content-type: text/html")) << file.headers;
  EXPECT_TRUE(HasHeader(file, "strict-transport-security:")) << file.headers;
}

// With another certificate as the trusted one curl refuses, so the test above really verified it.
TEST_F(NginxSiteTest, CertificateIsCheckedAgainstTheTrustedOne) {
  ASSERT_TRUE(MakeCertificate(dir_ / "other.pem", dir_ / "other.key"));
  const std::string port = std::to_string(https_port_);
  const auto r = RunCommand("timeout 30 curl -sS --max-time 20 --cacert " + Quoted(dir_ / "other.pem") +
                            " --resolve " + std::string(kSiteName) + ":" + port + ":127.0.0.1 'https://" +
                            std::string(kSiteName) + ":" + port + "/scada/index.html'");
  EXPECT_EQ(r.exit_code, 60) << "curl's code for a certificate it cannot verify\n" << r.output;
  EXPECT_EQ(r.output.find(kIndex), std::string::npos);
}

TEST_F(NginxSiteTest, PlainHttpIsRedirectedToHttps) {
  const auto r = ParseCurl(
      RunCommand("timeout 30 curl -sS -i --max-time 20 -H 'Host: " + std::string(kSiteName) +
                 "' 'http://127.0.0.1:" + std::to_string(http_port_) + "/scada/Quintrel.dll/sleep?ms=0'"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.status, 301) << r.output;
  EXPECT_TRUE(
      HasHeader(r, "location: https://" + std::string(kSiteName) + "/scada/Quintrel.dll/sleep?ms=0\r\n"))
      << r.headers;
  EXPECT_EQ(ReadFile(dir_ / "marker.txt").find("sleep-begin"), std::string::npos)
      << "the request reached webhost";
}

// nginx's limit is webhost's: a body of exactly MaxBodyBytes goes through, one byte more is refused by nginx
// before webhost sees it.
TEST_F(NginxSiteTest, BodyLimitMatchesWebhosts) {
  WriteFile(dir_ / "limit.bin", std::string(kMaxBody, 'a'));
  WriteFile(dir_ / "over.bin", std::string(kMaxBody + 1, 'a'));
  const auto at = Https("/scada/Quintrel.dll/echo",
                        "-H 'Content-Type: text/plain' --data-binary @" + Quoted(dir_ / "limit.bin"));
  ASSERT_EQ(at.exit_code, 0) << at.output.substr(0, 2000);
  EXPECT_EQ(at.status, 200) << at.headers;
  EXPECT_EQ(EchoLines(at.body).at("content_length"), std::to_string(kMaxBody));
  const auto over = Https("/scada/Quintrel.dll/echo",
                          "-H 'Content-Type: text/plain' --data-binary @" + Quoted(dir_ / "over.bin"));
  ASSERT_EQ(over.exit_code, 0) << over.output.substr(0, 2000);
  EXPECT_EQ(over.status, 413) << over.headers;
  EXPECT_EQ(over.body.find("413 Content Too Large"), std::string::npos) << "webhost answered, not nginx";
}

// A browser that reads slowly holds nginx's buffer, not the extension: 32 slow readers of an 8 MiB answer
// from one address each see their extension call end long before they have read it, a 33rd request from
// that address is refused by nginx, and another address is answered at once. A long poll still passes.
TEST_F(NginxSiteTest, SlowReadersHoldNginxsBufferNotTheExtension) {
  const std::string big = "/scada/Quintrel.dll/big?n=" + std::to_string(8 << 20);
  for (int i = 0; i < 32; ++i) ASSERT_NO_FATAL_FAILURE(StartSlowReader(big, "127.0.0.2", "2k"));
  const auto until = std::chrono::steady_clock::now() + 30s;
  auto ended = [&] {
    const std::string marks = ReadFile(dir_ / "marker.txt");
    int n = 0;
    for (size_t p = marks.find("big-end ok"); p != std::string::npos; p = marks.find("big-end ok", p + 1))
      ++n;
    return n;
  };
  while (ended() < 32 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended(), 32) << "extension calls still held by slow readers\n" << ReadFile(dir_ / "marker.txt");

  const auto over = Https("/scada/Quintrel.dll/echo", "--interface 127.0.0.2");
  EXPECT_EQ(over.status, 503) << "a 33rd request from one address was let through\n" << over.headers;
  const auto start = std::chrono::steady_clock::now();
  const auto other = Https("/scada/Quintrel.dll/echo", "--interface 127.0.0.3");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(other.status, 200) << other.output << ReadFile(dir_ / "nginx" / "error.log");
  EXPECT_EQ(EchoLines(other.body).at("var:REMOTE_ADDR"), "127.0.0.3");
  EXPECT_LT(took, 5s);  // generous: curl's own start and the TLS handshake are in it
  StopReaders();

  const auto poll = Https("/scada/Quintrel.dll/sleep?ms=1500", "--interface 127.0.0.3");
  EXPECT_EQ(poll.status, 200) << poll.output;
  EXPECT_EQ(poll.body, "slept 1500");
}

// An answer longer than nginx may buffer is read from webhost at the browser's pace: a browser below
// webhost's answer floor gets it cut short there, the extension's write fails, and webhost's log says so.
TEST_F(NginxSiteTest, ReaderBelowTheFloorIsCutBehindNginx) {
  ASSERT_NO_FATAL_FAILURE(
      StartSlowReader("/scada/Quintrel.dll/big?n=" + std::to_string(96 << 20), "127.0.0.2", "16k"));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ReadFile(dir_ / "marker.txt").find("big-end") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(ReadFile(dir_ / "marker.txt").find("big-end failed"), std::string::npos)
      << ReadFile(dir_ / "marker.txt") << host_->stderr_text();
  EXPECT_NE(host_->stderr_text().find("GET /scada/Quintrel.dll/big: the client took "), std::string::npos)
      << host_->stderr_text();
  EXPECT_NE(host_->stderr_text().find("below MinAnswerBytesPerSecond=65536; the answer is cut short"),
            std::string::npos)
      << host_->stderr_text();
}

// Every answer, webhost's and nginx's own, carries each of the browser security headers once, with the
// site's values, and names no nginx version; answers over TLS also carry HSTS once.
void ExpectSecurityHeaders(const CurlAnswer& a, bool tls, const std::string& what) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Referrer-Policy", "same-origin"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(HeaderValues(a, name), std::vector<std::string>{value}) << what << "\n" << a.headers;
  if (tls) {
    EXPECT_EQ(HeaderValues(a, "Strict-Transport-Security"), std::vector<std::string>{"max-age=63072000"})
        << what << "\n"
        << a.headers;
  }
  EXPECT_EQ(HeaderValues(a, "Server"), std::vector<std::string>{"nginx"}) << what << "\n" << a.headers;
  EXPECT_EQ(a.output.find("nginx/"), std::string::npos) << what << "\n" << a.output;
}

void NginxSiteTest::ExpectSecurityHeadersOnEveryAnswer() {
  const std::string https_port = std::to_string(https_port_);
  const std::string http_port = std::to_string(http_port_);
  const auto plain = [](const std::string& args) {
    return ParseCurl(RunCommand("timeout 30 curl -sS -i --max-time 20 " + args));
  };
  const struct {
    std::string what;
    CurlAnswer answer;
    int status;
    bool tls;
  } cases[] = {
      {"a static file", Https("/scada/index.html"), 200, true},
      {"the extension", Https("/scada/Quintrel.dll/echo"), 200, true},
      {"the extension over HTTP/1.1", Https("/scada/Quintrel.dll/echo", "--http1.1"), 200, true},
      {"webhost's 404", Https("/scada/missing.html"), 404, true},
      {"nginx's 413 for a body over the limit",
       Https("/scada/Quintrel.dll/echo", "-H 'Content-Length: 2000000' --data-binary x"), 413, true},
      {"nginx's 403 for the diagnostics page", Https("/scada/Quintrel.dll/writesess"), 403, true},
      {"nginx's 400 for plain HTTP on the HTTPS port", plain("'http://127.0.0.1:" + https_port + "/scada/'"),
       400, false},
      {"the redirect from plain HTTP",
       plain("-H 'Host: " + std::string(kSiteName) + "' 'http://127.0.0.1:" + http_port + "/scada/'"), 301,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << "\n" << c.answer.output.substr(0, 2000);
    ExpectSecurityHeaders(c.answer, c.tls, c.what);
  }
  ASSERT_EQ(webhost_->Stop(), 0) << webhost_->stderr_text();
  const auto down = Https("/scada/index.html");
  EXPECT_EQ(down.status, 502) << down.output;
  ExpectSecurityHeaders(down, true, "nginx's 502 without webhost");
}

TEST_F(NginxSiteTest, EveryAnswerCarriesTheSecurityHeadersOnce) {
  ExpectSecurityHeadersOnEveryAnswer();
}

// webhost sending these headers with values unlike the site's: a server of the test's nginx puts its own
// in place of webhost's, and the site sends its requests there.
class NginxSiteOverHeaderSendingWebhostTest : public NginxSiteTest {
 protected:
  void StartWebhost() override {
    ASSERT_NO_FATAL_FAILURE(NginxSiteTest::StartWebhost());
    upstream_ = "127.0.0.1:" + std::to_string(FreePort());
    // No nginx version in its error pages either: webhost names none.
    extra_http_ = "  server {\n    listen " + upstream_ +
                  ";\n    server_tokens off;\n    location / {\n      proxy_pass http://127.0.0.1:" +
                  std::to_string(webhost_->port()) +
                  ";\n      proxy_set_header Host $http_host;\n      proxy_buffering off;\n"
                  "      proxy_hide_header X-Content-Type-Options;\n"
                  "      proxy_hide_header X-Frame-Options;\n"
                  "      proxy_hide_header Referrer-Policy;\n"
                  "      add_header X-Content-Type-Options nosniff always;\n"
                  "      add_header X-Frame-Options DENY always;\n"
                  "      add_header Referrer-Policy no-referrer always;\n    }\n  }\n";
  }
};

// The site's values replace webhost's, and no answer has two of a header.
TEST_F(NginxSiteOverHeaderSendingWebhostTest, EveryAnswerCarriesTheSecurityHeadersOnce) {
  const auto direct = ParseCurl(
      RunCommand("timeout 30 curl -sS -i --max-time 20 'http://" + upstream_ + "/scada/index.html'"));
  ASSERT_EQ(HeaderValues(direct, "X-Frame-Options"), std::vector<std::string>{"DENY"}) << direct.output;
  ExpectSecurityHeadersOnEveryAnswer();
}

// The real extension behind the site, with the user "ivanov" who logs in with kPassword.
constexpr std::string_view kPassword = "Tq7xPassZ4k";

class NginxSiteExtensionTest : public NginxSiteTest {
 protected:
  void StartWebhost() override {
    site_.emplace();
    std::filesystem::copy_file(QX_WARDEN_PATH, site_->bin_dir() / "Warden.Dll");
    ASSERT_TRUE(qxtest::AddWardenUser(site_->dir() / "project", "ivanov", std::string(kPassword), "AC,DC"));
    site_->WriteSettings(site_->Settings());
    webhost_ = &site_->StartHost({}, {"TrustedProxies=127.0.0.1"});
    ASSERT_TRUE(webhost_->running()) << webhost_->stderr_text();
  }

  // Every log nginx wrote in the test's folder, by file name.
  std::map<std::string, std::string> NginxLogs() const {
    std::map<std::string, std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "nginx"))
      if (entry.is_regular_file() && entry.path().extension() == ".log")
        logs[entry.path().filename().string()] = ReadFile(entry.path());
    return logs;
  }

  std::optional<qxtest::ExtensionSite> site_;
};

// A log-in, a call with the session in its query and in its Referer, and a log-in while webhost is down
// (nginx's error lines quote the request) leave neither the password nor the session id in any log; the
// calls are logged by their paths.
TEST_F(NginxSiteExtensionTest, LogsHoldNeitherPasswordNorSessionId) {
  const std::string from = "--interface 127.0.0.2";
  const std::string auth = "/scada/Quintrel.dll/auth?COM=AUTH&USER=ivanov&PASS=" + std::string(kPassword);
  const auto login = Https(auth + "&IPVAR=lan", from);
  ASSERT_EQ(login.status, 200) << login.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
  const std::string sessid = m[1];
  const std::string encoded = qxtest::UrlEncode(sessid);
  const auto list =
      Https("/scada/Quintrel.dll/getsesslist?SESSID=" + encoded + "&IPVAR=lan",
            from + " -e 'https://" + std::string(kSiteName) + "/scada/index.html?SESSID=" + encoded + "'");
  EXPECT_EQ(list.status, 200) << list.output;
  EXPECT_NE(list.body.find("user=\"ivanov\""), std::string::npos) << list.body;
  ASSERT_EQ(webhost_->Stop(), 0) << webhost_->stderr_text();
  const auto down = Https(auth, from);
  EXPECT_EQ(down.status, 502) << down.output;

  // nginx writes a request's line once it has answered; the three lines, path only, are awaited.
  const std::vector<std::regex> lines = {
      std::regex("\"GET /scada/Quintrel\\.dll/auth HTTP/[0-9.]+\" 200 "),
      std::regex("\"GET /scada/Quintrel\\.dll/getsesslist HTTP/[0-9.]+\" 200 "),
      std::regex("\"GET /scada/Quintrel\\.dll/auth HTTP/[0-9.]+\" 502 "),
  };
  const auto logged = [&] {
    std::string all;
    for (const auto& [name, text] : NginxLogs()) all += text;
    for (const auto& line : lines)
      if (!std::regex_search(all, line)) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!logged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(logged()) << "the calls are not logged by their paths";

  for (const auto& [name, text] : NginxLogs()) {
    for (const std::string& secret :
         {std::string(kPassword), sessid, encoded, std::string("SESSID="), std::string("PASS=")})
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " holds " << secret << ":\n" << text;
  }
}

// The diagnostics page lists every session's user and addresses to whoever asks. The extension matches
// action paths in any case and webhost decodes the path, so the site refuses it however it is written.
TEST_F(NginxSiteExtensionTest, DiagnosticsPageIsRefused) {
  // Answered on webhost's own loopback port, so that each refusal below is the site's.
  const auto direct = qxtest::Get(webhost_->url("/scada/Quintrel.dll/writesess"));
  ASSERT_NE(direct.body.find("<sessinfo"), std::string::npos) << direct.status << " " << direct.body;
  const struct {
    std::string path;
    std::string extra;
  } cases[] = {
      {"/scada/Quintrel.dll/writesess", ""},
      {"/scada/Quintrel.dll/writesess", "--http1.1"},
      {"/scada/Quintrel.dll/writesess", "--data-binary x"},
      {"/scada/Quintrel.dll/WriteSess", ""},
      {"/scada/Quintrel.dll/WRITESESS?SESSID=x", ""},
      {"/scada/Quintrel.dll/%77rite%53ess", ""},
      {"/scada/Quintrel.dll%2Fwritesess", ""},
  };
  for (const auto& c : cases) {
    const auto a = Https(c.path, c.extra);
    EXPECT_EQ(a.status, 403) << c.path << " " << c.extra << "\n" << a.output.substr(0, 2000);
    EXPECT_EQ(a.body.find("sessinfo"), std::string::npos) << c.path << " " << c.extra << "\n" << a.body;
  }
  const auto test = Https("/scada/Quintrel.dll/test");
  EXPECT_EQ(test.status, 200) << "the extension's other pages pass\n" << test.output.substr(0, 2000);
}

// A connection from `from` to 127.0.0.1:port that has sent bytes and no more; -1 when it cannot be opened.
// The connect does not wait: a connection the listener has no room for yet sends nothing.
int SlowHead(const char* from, uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// True once the other end has closed (or reset) the connection.
bool ClosedByPeer(int fd) {
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Slow request heads from one address, 400 new connections a second to the HTTPS and the HTTP port in
// turn (a TLS record's first bytes, a request line and a header), are not counted by limit_conn, which
// sees a request only once its head is in: the site's head deadline and the main configuration's
// connections must hold them. Another address is answered meanwhile, and the first heads are closed at
// the deadline on both ports.
TEST_F(NginxSiteTest, SlowHeadsFromOneAddressLeaveRoomForOthers) {
  constexpr auto kHeadTimeout = 5s;  // the site's client_header_timeout
  constexpr int kRate = 400;
  constexpr size_t kCount = kRate * 13 / 2;  // 6.5 s: the deadline and then more
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kCount + 1024) GTEST_SKIP() << "open-file limit " << files.rlim_cur << " is too low";
  const std::string tls_start("\x16\x03\x01\x02\x00\x01", 6);
  const std::string http_start = "GET /scada/ HTTP/1.1\r\nHost: " + std::string(kSiteName) + "\r\n";

  std::vector<int> fds;
  fds.reserve(kCount);
  struct Closer {
    std::vector<int>* fds;
    ~Closer() {
      for (const int fd : *fds)
        if (fd >= 0) ::close(fd);
    }
  } closer{&fds};
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread slow([&] {
    for (size_t i = 0; i < kCount; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1000000 / kRate));
      fds.push_back(i % 2 == 0 ? SlowHead("127.0.0.2", https_port_, tls_start)
                               : SlowHead("127.0.0.2", http_port_, http_start));
    }
    done = true;
  });

  // From when the slow heads would fill 512 connections to their end.
  std::this_thread::sleep_for(1500ms);
  int asked = 0;
  int answered = 0;
  std::string failures;
  qxtest::RequestOptions options;
  options.timeout = 5s;
  options.insecure_tls = true;
  options.from = "127.0.0.3";
  while (!done) {
    const auto a = qxtest::Get(
        "https://127.0.0.1:" + std::to_string(https_port_) + "/scada/Quintrel.dll/echo", {}, options);
    ++asked;
    if (a.status == 200)
      ++answered;
    else if (failures.size() < 2000)
      failures += std::to_string(a.status) + " " + a.error + "\n";
    std::this_thread::sleep_for(200ms);
  }
  slow.join();
  EXPECT_GE(asked, 10);
  EXPECT_GE(answered * 10, asked * 9) << answered << " of " << asked << " answered\n"
                                      << failures << ReadFile(dir_ / "nginx" / "error.log").substr(0, 2000);

  // The heads of the first tenth of a second, on both ports, closed by the deadline and some slack.
  std::vector<size_t> open;
  for (size_t i = 0; i < kRate / 10; ++i) {
    while (fds[i] >= 0 && !ClosedByPeer(fds[i]) &&
           std::chrono::steady_clock::now() < start + kHeadTimeout + 3s)
      std::this_thread::sleep_for(20ms);
    if (fds[i] >= 0 && !ClosedByPeer(fds[i])) open.push_back(i);
  }
  std::string which;
  for (const size_t i : open) which += i % 2 == 0 ? " https" : " http";
  EXPECT_TRUE(open.empty()) << open.size() << " of the first slow heads still open after "
                            << (kHeadTimeout + 3s).count() << " s:" << which;
}

}  // namespace
