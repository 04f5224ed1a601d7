// webhost as a child process, driven over loopback: static sites, extension mounts, bad input, stopping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/extension_site.h"
#include "support/host_process.h"
#include "support/http_client.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace {

using qxtest::CommandResult;
using qxtest::EchoLines;
using qxtest::Quoted;
using qxtest::RunCommand;

using namespace std::chrono_literals;
using qxtest::Get;
using qxtest::HostProcess;
using qxtest::Lower;
using qxtest::RawRequest;
using qxtest::ReadFile;
using qxtest::TempDir;
using qxtest::WriteFile;

constexpr std::string_view kIndex = "<html><body>home</body></html>";
constexpr std::string_view kSecret = "secret outside the site";
constexpr int kMaxBody = 100000;

int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Waits until the file holds the text; false at the deadline.
bool WaitForText(const std::filesystem::path& file, std::string_view text, int times = 1) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (Count(ReadFile(file), text) >= times) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A client connection made by hand: from a chosen loopback address, with a small receive buffer when a
// test needs the server to notice that it stopped reading.
class Client {
 public:
  Client(uint16_t port, const char* from, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes) const {
    return fd_ >= 0 &&
           ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Appends what arrives within the timeout to *out; false once the server has closed the connection.
  bool Receive(std::string* out, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0) return false;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }
  // Whether the server has closed the connection, without waiting.
  bool Closed() const {
    std::string ignored;
    return !Receive(&ignored, 0ms);
  }

 private:
  int fd_;
};

// VmHWM of a process in bytes: the most memory it has held at once.
uint64_t PeakMemory(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

// A site with files of each kind, a folder without index, a symlink inside and one pointing out, and the
// echo extension mounted twice, once below the other.
class WebhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = dir_ / "site";
    WriteFile(site_ / "index.html", kIndex);
    WriteFile(site_ / "style.css", "body{}");
    WriteFile(site_ / "app.js", "let a=1;");
    WriteFile(site_ / "data.json", "{}");
    WriteFile(site_ / "logo.PNG", "\x89PNG");
    WriteFile(site_ / "noext", "raw");
    WriteFile(site_ / "with space.txt", "spaced");
    WriteFile(site_ / "empty.txt", "");
    WriteFile(site_ / "sub" / "index.html", "<p>sub</p>");
    WriteFile(site_ / "noindex" / "page.htm", "<p>page</p>");
    WriteFile(dir_ / "secret.txt", kSecret);
    std::filesystem::create_symlink("style.css", site_ / "alias.css");
    std::filesystem::create_symlink("../secret.txt", site_ / "escape.txt");
    std::filesystem::create_symlink("..", site_ / "up");
    marker_ = dir_ / "marker.txt";
    config_.sites["/scada/"] = site_;
    config_.extensions["/scada/Quintrel.dll/"] = qxtest::CopyExtension(dir_, "ext", QX_ECHO_EXTENSION_PATH);
    config_.extensions["/scada/Quintrel.dll/inner/"] =
        qxtest::CopyExtension(dir_, "inner", QX_ECHO_EXTENSION_PATH);
    config_.server_lines = {"MaxBodyBytes=" + std::to_string(kMaxBody), "MaxHeaderBytes=8192"};
    config_.env["QX_ECHO_MARKER"] = marker_.string();
  }

  // Every test ends with a clean stop, so a crash, a sanitizer report or a leak in the host fails it.
  void TearDown() override {
    if (host_ && host_->running()) {
      EXPECT_EQ(host_->Stop(), 0) << host_->stderr_text();
    }
  }

  void StartHost() {
    host_.emplace(dir_, config_);
    ASSERT_TRUE(host_->Start()) << host_->stderr_text();
  }

  void ExpectStillServing() {
    const auto r = Get(host_->url("/scada/index.html"));
    EXPECT_EQ(r.status, 200) << r.error << host_->stderr_text();
    EXPECT_EQ(r.body, kIndex);
  }

  std::string Url(std::string_view path) const { return host_->url(path); }

  TempDir dir_;
  std::filesystem::path site_;
  std::filesystem::path marker_;
  qxtest::HostConfig config_;
  std::optional<HostProcess> host_;
};

class ServingTest : public WebhostTest {
 protected:
  void SetUp() override {
    WebhostTest::SetUp();
    StartHost();
  }
};

// ---- static sites ----

struct StaticCase {
  std::string path;
  long status;
  std::string content_type;  // checked when status is 200
  std::string body;
};

class StaticFileTest : public ServingTest, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticFileTest, AnswersWithContentAndType) {
  const auto& c = GetParam();
  const auto r = Get(Url(c.path));
  ASSERT_EQ(r.status, c.status) << c.path << " " << r.error;
  if (c.status == 200) {
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sites, StaticFileTest,
    ::testing::Values(StaticCase{"/scada/index.html", 200, "text/html", std::string(kIndex)},
                      StaticCase{"/scada/", 200, "text/html", std::string(kIndex)},
                      StaticCase{"/scada", 200, "text/html", std::string(kIndex)},
                      StaticCase{"/scada/style.css", 200, "text/css", "body{}"},
                      StaticCase{"/scada/app.js", 200, "text/javascript", "let a=1;"},
                      StaticCase{"/scada/data.json", 200, "application/json", "{}"},
                      StaticCase{"/scada/logo.PNG", 200, "image/png", "\x89PNG"},
                      StaticCase{"/scada/noext", 200, "application/octet-stream", "raw"},
                      StaticCase{"/scada/with%20space.txt", 200, "text/plain", "spaced"},
                      StaticCase{"/scada/empty.txt", 200, "text/plain", ""},
                      StaticCase{"/scada/alias.css", 200, "text/css", "body{}"},
                      StaticCase{"/scada/sub/", 200, "text/html", "<p>sub</p>"},
                      StaticCase{"/scada/sub", 200, "text/html", "<p>sub</p>"},
                      StaticCase{"/scada/noindex/", 404, "", ""},
                      StaticCase{"/scada/noindex/page.htm", 200, "text/html", "<p>page</p>"},
                      StaticCase{"/scada/missing.html", 404, "", ""},
                      StaticCase{"/scada/index.html/", 404, "", ""},
                      StaticCase{"/scadax/index.html", 404, "", ""}, StaticCase{"/", 404, "", ""}));

// Raw request targets, so that no client normalises the dots away.
TEST_F(ServingTest, RefusesPathsLeavingTheSite) {
  for (const std::string target :
       {"/scada/../secret.txt", "/scada/sub/../../secret.txt", "/scada/%2e%2e/secret.txt",
        "/scada/.%2E/secret.txt", "/scada/sub/../index.html", "/scada/escape.txt", "/scada/up/secret.txt",
        "/scada/up/"}) {
    const auto r =
        RawRequest(host_->port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status(), 403) << target << "\n" << r.text;
    EXPECT_EQ(r.text.find(kSecret), std::string::npos) << target;
  }
  ExpectStillServing();
}

// An extension's answer too long to keep whole still has its length told, and its writes are not left
// waiting for a client that will read no body.
TEST_F(ServingTest, HeadSendsHeadersOnly) {
  const std::map<std::string, size_t> lengths = {{"/scada/index.html", kIndex.size()},
                                                 {"/scada/Quintrel.dll/sleep?ms=0", 7},
                                                 {"/scada/Quintrel.dll/big?n=3000007", 3000007}};
  for (const auto& [target, length] : lengths) {
    const auto r =
        RawRequest(host_->port(), "HEAD " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status(), 200) << r.text;
    EXPECT_NE(r.text.find("Content-Length: " + std::to_string(length) + "\r\n"), std::string::npos) << r.text;
    EXPECT_TRUE(r.text.ends_with("\r\n\r\n")) << "a body followed the headers:\n" << r.text;
  }
  EXPECT_NE(ReadFile(marker_).find("big-end ok\n"), std::string::npos) << ReadFile(marker_);
}

TEST_F(ServingTest, SitesAnswerOnlyGetAndHead) {
  const auto r = qxtest::Post(Url("/scada/index.html"), "a=1", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET, HEAD");
  ExpectStillServing();
}

// ---- extension mounts ----

struct MountCase {
  std::string path;
  std::string path_info;
  std::string script_name;
};

class MountTest : public ServingTest, public ::testing::WithParamInterface<MountCase> {};

// The echo extension answers unknown paths with 404 and what it was handed.
TEST_P(MountTest, LongestMountGetsTheRestAsPathInfo) {
  const auto& c = GetParam();
  const auto r = Get(Url(c.path));
  EXPECT_EQ(r.status, 404) << r.error;
  EXPECT_EQ(r.body, "unknown path_info=[" + c.path_info + "] script_name=[" + c.script_name + "]") << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, MountTest,
    ::testing::Values(MountCase{"/scada/Quintrel.dll", "", "/scada/Quintrel.dll"},
                      MountCase{"/scada/Quintrel.dll/", "/", "/scada/Quintrel.dll"},
                      MountCase{"/scada/Quintrel.dll/a/b.html", "/a/b.html", "/scada/Quintrel.dll"},
                      MountCase{"/scada/Quintrel.dll/innerx", "/innerx", "/scada/Quintrel.dll"},
                      MountCase{"/scada/Quintrel.dll/inner", "", "/scada/Quintrel.dll/inner"},
                      MountCase{"/scada/Quintrel.dll/inner/x", "/x", "/scada/Quintrel.dll/inner"}));

TEST_F(ServingTest, NameThatOnlyStartsLikeAMountIsNotIt) {
  const auto r = Get(Url("/scada/Quintrel.dllx/echo"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find("path_info"), std::string::npos) << r.body;
}

TEST_F(ServingTest, PassesRequestAndServerVariables) {
  const auto r = Get(Url("/scada/Quintrel.dll/echo?a=%41+b&c"),
                     {{"X-Echo-Test", "hello there"}, {"User-Agent", "qxtest"}});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.content_type, "text/plain");
  const auto v = EchoLines(r.body);
  const std::string port = std::to_string(host_->port());
  const std::map<std::string, std::string> expected = {
      {"method", "GET"},
      {"path_info", "/echo"},
      {"query_string", "a=%41+b&c"},
      {"content_type", ""},
      {"content_length", "0"},
      {"var:REQUEST_METHOD", "GET"},
      {"var:URL", "/scada/Quintrel.dll/echo"},
      {"var:PATH_INFO", "/echo"},
      {"var:QUERY_STRING", "a=%41+b&c"},
      {"var:SCRIPT_NAME", "/scada/Quintrel.dll"},
      {"var:REMOTE_ADDR", "127.0.0.1"},
      {"var:REMOTE_HOST", "127.0.0.1"},
      {"var:SERVER_NAME", "127.0.0.1"},
      {"var:SERVER_PORT", port},
      {"var:SERVER_PROTOCOL", "HTTP/1.1"},
      {"var:HTTPS", "off"},
      {"var:CONTENT_TYPE", ""},
      {"var:CONTENT_LENGTH", "0"},
      {"var:HTTP_X_ECHO_TEST", "hello there"},
      {"var:HTTP_USER_AGENT", "qxtest"},
      {"missing:NO_SUCH_VARIABLE", ""},
      {"header:x-ECHO-test", "hello there"},
      {"header:Host", "127.0.0.1:" + port},
      {"missing-header:X-No-Such-Header", ""},
  };
  for (const auto& [name, value] : expected) {
    const auto it = v.find(name);
    ASSERT_NE(it, v.end()) << name << " missing in\n" << r.body;
    EXPECT_EQ(it->second, value) << name;
  }
  ASSERT_TRUE(v.contains("var:REMOTE_PORT")) << r.body;
  EXPECT_GT(std::stoi(v.at("var:REMOTE_PORT")), 0);
}

// The query reaches the extension byte for byte; the path is matched decoded while URL stays as received.
TEST_F(ServingTest, QueryStringAndUrlStayRaw) {
  for (const std::string query : {"a=%41+b&c", "", "x=%2F%3F&y=a%26b&z", "name=%E4%F6%FC&=&&", "q=a?b=c"}) {
    const std::string target = "/scada/Quintrel.dll/ech%6F" + (query.empty() ? "" : "?" + query);
    const auto r =
        RawRequest(host_->port(), "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status(), 200) << target << "\n" << r.text;
    const auto body = r.text.substr(r.text.find("\r\n\r\n") + 4);
    const auto v = EchoLines(body);
    EXPECT_EQ(v.at("query_string"), query);
    EXPECT_EQ(v.at("var:QUERY_STRING"), query);
    EXPECT_EQ(v.at("path_info"), "/echo");
    EXPECT_EQ(v.at("var:URL"), "/scada/Quintrel.dll/ech%6F");
    EXPECT_EQ(v.at("var:SERVER_NAME"), "h");
  }
}

TEST_F(ServingTest, KeepAliveRequestsEachGetTheirOwnQuery) {
  const auto r =
      RawRequest(host_->port(),
                 "GET /scada/Quintrel.dll/echo?first=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET /scada/index.html HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET /scada/Quintrel.dll/echo?third=3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(r.text, "HTTP/1.1 200"), 3) << r.text;
  EXPECT_NE(r.text.find("query_string=first=1\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("query_string=third=3\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find(kIndex), std::string::npos);
}

TEST_F(ServingTest, PassesPostBodies) {
  struct Body {
    std::string content_type;
    std::string data;
  };
  const std::string binary("\0\x01\xff\r\n\0end", 9);
  for (const Body& b : {Body{"application/x-www-form-urlencoded", "user=J%C3%B6rg&pass=a+b%26c"},
                        Body{"application/octet-stream", binary},
                        Body{"text/plain", std::string(kMaxBody, 'z')}, Body{"text/plain", ""}}) {
    const auto r = qxtest::Post(Url("/scada/Quintrel.dll/echo"), b.data, b.content_type);
    ASSERT_EQ(r.status, 200) << r.error;
    const auto v = EchoLines(r.body);
    EXPECT_EQ(v.at("method"), "POST");
    EXPECT_EQ(v.at("content_type"), b.content_type);
    EXPECT_EQ(v.at("var:CONTENT_TYPE"), b.content_type);
    EXPECT_EQ(v.at("content_length"), std::to_string(b.data.size()));
    EXPECT_EQ(v.at("var:CONTENT_LENGTH"), std::to_string(b.data.size()));
    EXPECT_NE(r.body.find("body=" + b.data + "\n"), std::string::npos) << b.content_type;
  }
}

TEST_F(ServingTest, ReassemblesChunkedBodies) {
  const auto r = RawRequest(host_->port(),
                            "POST /scada/Quintrel.dll/echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                            "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_EQ(r.status(), 200) << r.text;
  EXPECT_NE(r.text.find("body=hello world\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("content_length=11\n"), std::string::npos) << r.text;
}

TEST_F(ServingTest, AnswersWithTheExtensionsStatusAndHeaders) {
  for (int code : {201, 302, 404, 503}) {
    const auto r = Get(Url("/scada/Quintrel.dll/status?code=" + std::to_string(code)));
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, "status " + std::to_string(code));
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.header("x-echo-extra"), "two words");
    // The extension's own Content-Length (999) would contradict the body; the host frames it.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  }
  // No final status: send_headers refuses, and the answer keeps the default.
  for (int code : {101, 199, 600, -1}) {
    const auto r = Get(Url("/scada/Quintrel.dll/status?code=" + std::to_string(code)));
    EXPECT_EQ(r.status, 200) << code;
    EXPECT_EQ(r.body, "status " + std::to_string(code));
  }
}

TEST_F(ServingTest, DefaultsAndErrorsOfTheExtensionCall) {
  const auto plain = Get(Url("/scada/Quintrel.dll/sleep?ms=0"));
  EXPECT_EQ(plain.status, 200) << "send_headers never called";
  EXPECT_EQ(plain.body, "slept 0");

  const auto error = Get(Url("/scada/Quintrel.dll/error"));
  EXPECT_EQ(error.status, 500);

  const auto misuse = Get(Url("/scada/Quintrel.dll/misuse"));
  EXPECT_EQ(misuse.status, 200) << "headers after body bytes must be refused";
  EXPECT_EQ(misuse.body, "x late=0 null_write=0");
  EXPECT_EQ(misuse.header("x-late"), "");
}

TEST_F(ServingTest, SendsLargeAnswersWhole) {
  constexpr int n = 3 * 1024 * 1024 + 7;
  const auto r = Get(Url("/scada/Quintrel.dll/big?n=" + std::to_string(n)));
  ASSERT_EQ(r.status, 200) << r.error;
  ASSERT_EQ(r.body.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < r.body.size(); i += 4099) ASSERT_EQ(r.body[i], static_cast<char>('a' + i % 26)) << i;
}

// Calls block the connection's thread; several must be inside the extension at once.
TEST_F(ServingTest, RunsExtensionCallsConcurrently) {
  constexpr int kCalls = 6;
  std::vector<std::future<qxtest::HttpResult>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return Get(Url("/scada/Quintrel.dll/sleep?ms=500")); }));
  ASSERT_TRUE(WaitForText(marker_, "sleep-begin", kCalls));
  const std::string events = ReadFile(marker_);
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  // All began before any ended: none waited for another.
  EXPECT_EQ(events.find("sleep-end"), std::string::npos) << events;
}

// ---- bad input ----

// The first answer on the connection; 0 for none. Rows marked as libmicrohttpd's show what 0.9.75 does
// before any hook of the host runs, so the host cannot change them.
struct BadCase {
  std::string name;
  std::string bytes;
  int status;
};

class BadInputTest : public ServingTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, AnswersClosesAndKeepsServing) {
  const auto& c = GetParam();
  const auto r = RawRequest(host_->port(), c.bytes);
  EXPECT_EQ(r.status(), c.status) << r.text.substr(0, 300);
  EXPECT_TRUE(r.closed) << "the connection stays open after an error answer";
  ExpectStillServing();
}

std::string Post(std::string_view path, std::string_view headers, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n" +
         std::string(body);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadInputTest,
    ::testing::Values(
        // libmicrohttpd drops a request line of one word without answering; no hook runs before it.
        BadCase{"OneWordRequestLine", "GARBAGE\r\n\r\n", 0},
        BadCase{"NoVersion", "GET /scada/index.html\r\nHost: h\r\n\r\n", 400},
        BadCase{"TrailingWord", "GET /scada/index.html HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
        BadCase{"NotHttp", "GET /scada/index.html FOO/1.1\r\nHost: h\r\n\r\n", 400},
        BadCase{"HeaderWithoutColon", "GET /scada/index.html HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
        BadCase{"SpaceInHeaderName", "GET /scada/index.html HTTP/1.1\r\nHost: h\r\nBad Name: v\r\n\r\n", 400},
        // libmicrohttpd: a line starting with ":" ends the header block; the rest is taken for a next
        // request, which it refuses with 400 and a close.
        BadCase{"EmptyHeaderName", "GET /scada/index.html HTTP/1.1\r\nHost: h\r\n: v\r\nX-A: 1\r\n\r\n", 200},
        // A folded line is refused wherever it is.
        BadCase{"FoldedFirstHeader", "GET /scada/index.html HTTP/1.1\r\n X-A: 1\r\nHost: h\r\n\r\n", 400},
        BadCase{"FoldedLaterHeader",
                "GET /scada/index.html HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\nConnection: close\r\n\r\n",
                400},
        BadCase{"FoldedWithTab", "GET /scada/index.html HTTP/1.1\r\nX-A: 1\r\n\tmore\r\nHost: h\r\n\r\n",
                400},
        BadCase{"FoldedEmptyValue", "GET /scada/index.html HTTP/1.1\r\nHost: h\r\nX-A:\r\n v\r\n\r\n", 400},
        BadCase{"FoldedTwice", "GET /scada/index.html HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n 3\r\n\r\n",
                400},
        // Which of the two frames the body is a matter of opinion between us and a proxy in front.
        BadCase{"LengthAndCoding",
                Post("/scada/Quintrel.dll/echo", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                     "3\r\nabc\r\n0\r\n\r\n"),
                400},
        BadCase{"CodingAndLength",
                Post("/scada/Quintrel.dll/echo", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
                     "3\r\nabc\r\n0\r\n\r\n"),
                400},
        BadCase{"MissingHost", "GET /scada/index.html HTTP/1.1\r\n\r\n", 400},
        BadCase{"TwoHosts", "GET /scada/index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        BadCase{"BadContentLength", Post("/scada/Quintrel.dll/echo", "Content-Length: 12x\r\n", "abc"), 400},
        BadCase{"TwoContentLengths",
                Post("/scada/Quintrel.dll/echo", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), 400},
        BadCase{"UnknownCoding", Post("/scada/Quintrel.dll/echo", "Transfer-Encoding: gzip\r\n", "ab"), 501},
        BadCase{"NulInPath", "GET /scada/index.html%00.txt HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        BadCase{"UnknownVersion", "GET /scada/index.html HTTP/9.1\r\nHost: h\r\n\r\n", 505},
        BadCase{"LongUri", "GET /scada/" + std::string(10000, 'u') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
        BadCase{"LongHeader",
                "GET /scada/ HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(10000, 'h') + "\r\n\r\n", 431},
        BadCase{"ManyHeaders",
                [] {
                  std::string s = "GET /scada/ HTTP/1.1\r\nHost: h\r\n";
                  for (int i = 0; i < 500; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
                  return s + "\r\n";
                }(),
                431},
        BadCase{"DeclaredBodyTooLarge",
                Post("/scada/Quintrel.dll/echo", "Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n",
                     std::string(kMaxBody + 1, 'b')),
                413},
        BadCase{"HugeDeclaredBody",
                Post("/scada/Quintrel.dll/echo", "Content-Length: 99999999999999999999\r\n", ""), 413},
        BadCase{"ChunkedBodyTooLarge",
                Post("/scada/Quintrel.dll/echo", "Transfer-Encoding: chunked\r\n",
                     [] {
                       std::string s;
                       for (int i = 0; i < 30; ++i) s += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
                       return s + "0\r\n\r\n";
                     }()),
                413}),
    [](const auto& info) { return info.param.name; });

// The fold check must not take unusual but valid spacing for a fold.
TEST_F(ServingTest, AcceptsHeaderValuesWithAnySpacing) {
  struct Spacing {
    std::string line;
    std::string value;
  };
  for (const Spacing& c : {Spacing{"X-Echo-Test:v", "v"}, Spacing{"X-Echo-Test:\t\tv", "v"},
                           Spacing{"X-Echo-Test:   two  words", "two  words"}, Spacing{"X-Echo-Test:", ""},
                           Spacing{"X-Echo-Test: ", ""}}) {
    const auto r =
        RawRequest(host_->port(), "GET /scada/Quintrel.dll/echo HTTP/1.1\r\nHost: h\r\nX-Before: 1\r\n" +
                                      c.line + "\r\nX-After: 2\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status(), 200) << c.line << "\n" << r.text;
    const auto v = EchoLines(r.text.substr(r.text.find("\r\n\r\n") + 4));
    EXPECT_EQ(v.at("header:x-ECHO-test"), c.value) << c.line;
  }
}

// A 304 has no body, and a Content-Length on it would be read as the length of the stored 200's.
TEST_F(ServingTest, NotModifiedCarriesNoLength) {
  const auto r =
      RawRequest(host_->port(), "GET /scada/Quintrel.dll/status?code=304 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(r.status(), 304) << r.text;
  const std::string head = Lower(r.text.substr(0, r.text.find("\r\n\r\n") + 4));
  EXPECT_EQ(head.find("content-length"), std::string::npos) << r.text;
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << r.text;
  EXPECT_NE(head.find("x-echo-extra: two words\r\n"), std::string::npos) << r.text;
  EXPECT_TRUE(r.text.ends_with("\r\n\r\n")) << "a body followed the 304:\n" << r.text;
  ExpectStillServing();
}

// Static files carry the validators nginx gives them ("mtime-size" in hex, the file's time), and a
// revalidation is answered as nginx answers it: 304 only when every validator sent holds, the time exactly.
TEST_F(ServingTest, StaticFilesCanBeRevalidated) {
  struct stat st {};
  ASSERT_EQ(::stat((site_ / "style.css").c_str(), &st), 0);
  char tag[64], date[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_size));
  struct tm tm {};
  ::gmtime_r(&st.st_mtim.tv_sec, &tm);
  ::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const auto first = Get(Url("/scada/style.css"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("ETag"), tag);
  EXPECT_EQ(first.header("Last-Modified"), date);
  EXPECT_EQ(first.header("Cache-Control"), "");

  const time_t later_time = st.st_mtim.tv_sec + 1;
  ::gmtime_r(&later_time, &tm);
  char later[64];
  ::strftime(later, sizeof later, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  const std::string other = "\"5-6\"", epoch = "Thu, 01 Jan 1970 00:00:01 GMT";
  const struct {
    std::string name;
    qxtest::Headers headers;
    long status;
  } cases[] = {
      {"Tag", {{"If-None-Match", tag}}, 304},
      {"WeakTag", {{"If-None-Match", std::string("W/") + tag}}, 304},
      {"TagInList", {{"If-None-Match", other + ", " + tag}}, 304},
      {"Star", {{"If-None-Match", "*"}}, 304},
      {"OtherTag", {{"If-None-Match", other}}, 200},
      {"Time", {{"If-Modified-Since", date}}, 304},
      {"LaterTime", {{"If-Modified-Since", later}}, 200},
      {"EarlierTime", {{"If-Modified-Since", epoch}}, 200},
      {"NoDate", {{"If-Modified-Since", "yesterday"}}, 200},
      {"Both", {{"If-None-Match", tag}, {"If-Modified-Since", date}}, 304},
      {"TagButEarlierTime", {{"If-None-Match", tag}, {"If-Modified-Since", epoch}}, 200},
      {"OtherTagButTime", {{"If-None-Match", other}, {"If-Modified-Since", date}}, 200},
  };
  for (const auto& c : cases) {
    const auto r = Get(Url("/scada/style.css"), c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.status == 304 ? "" : "body{}") << c.name;
    EXPECT_EQ(r.header("ETag"), tag) << c.name;
    EXPECT_EQ(r.header("Last-Modified"), date) << c.name;
  }
  // The 304 carries no length and no body; HEAD is revalidated the same way.
  for (const std::string method : {"GET", "HEAD"}) {
    const auto raw =
        RawRequest(host_->port(), method + " /scada/style.css HTTP/1.1\r\nHost: h\r\nIf-None-Match: " + tag +
                                      "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(raw.status(), 304) << method << "\n" << raw.text;
    EXPECT_EQ(Lower(raw.text).find("content-length"), std::string::npos) << raw.text;
    EXPECT_TRUE(raw.text.ends_with("\r\n\r\n")) << raw.text;
  }
  // A rewritten file has new validators: the old ones get the new content.
  WriteFile(site_ / "style.css", "body{color:red}");
  std::filesystem::last_write_time(site_ / "style.css",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  const auto changed = Get(Url("/scada/style.css"), {{"If-None-Match", tag}, {"If-Modified-Since", date}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "body{color:red}");
  EXPECT_NE(changed.header("ETag"), tag);
}

// Pages made for one user (report and temp pages) are marked private, in any case of their path, their
// revalidations too; other static files carry no cache rule.
TEST_F(WebhostTest, PrivatePathsAreMarkedPrivate) {
  config_.server_lines.push_back("PrivatePaths=/scada/sub/, /scada/noindex/");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  for (const std::string path :
       {"/scada/sub/index.html", "/scada/SUB/index.html", "/scada/sub/", "/scada/noindex/page.htm"}) {
    const auto r = Get(Url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.count("cache-control"), 1u) << path;
    EXPECT_EQ(r.header("Cache-Control"), "private") << path;
    const auto again = Get(Url(path), {{"If-None-Match", r.header("ETag")}});
    EXPECT_EQ(again.status, 304) << path;
    EXPECT_EQ(again.header("Cache-Control"), "private") << path;
  }
  for (const std::string path : {"/scada/index.html", "/scada/style.css", "/scada/noext"})
    EXPECT_EQ(Get(Url(path)).headers.count("cache-control"), 0u) << path;
}

// A client that announces a too large body learns it before sending any of it.
TEST_F(ServingTest, RefusesTooLargeBodyBeforeContinue) {
  const auto r = RawRequest(host_->port(), Post("/scada/Quintrel.dll/echo",
                                                "Expect: 100-continue\r\nContent-Length: 200000\r\n", ""));
  EXPECT_EQ(r.status(), 413) << r.text;
  EXPECT_EQ(r.text.find("100 Continue"), std::string::npos) << r.text;
}

// Every answer of the host, whoever made it, tells a browser not to guess types, not to be framed by another
// site and not to hand the URL (with its session id) to another site. HSTS is for HTTPS answers only.
TEST_F(ServingTest, EveryAnswerCarriesTheBrowserHeaders) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::string close = "Host: h\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"StaticFile", "GET /scada/index.html HTTP/1.1\r\n" + close, 200},
      {"StaticHead", "HEAD /scada/style.css HTTP/1.1\r\n" + close, 200},
      {"StaticMissing", "GET /scada/none.html HTTP/1.1\r\n" + close, 404},
      {"StaticOutside", "GET /scada/escape.txt HTTP/1.1\r\n" + close, 403},
      {"StaticPost", Post("/scada/index.html", "Content-Length: 0\r\nConnection: close\r\n", ""), 405},
      {"NoMount", "GET /elsewhere HTTP/1.1\r\n" + close, 404},
      {"Extension", "GET /scada/Quintrel.dll/echo HTTP/1.1\r\n" + close, 200},
      {"ExtensionStatus", "GET /scada/Quintrel.dll/status?code=404 HTTP/1.1\r\n" + close, 404},
      {"ExtensionNotModified", "GET /scada/Quintrel.dll/status?code=304 HTTP/1.1\r\n" + close, 304},
      {"ExtensionFailed", "GET /scada/Quintrel.dll/error HTTP/1.1\r\n" + close, 500},
      {"Streamed", "GET /scada/Quintrel.dll/big?n=3000000 HTTP/1.1\r\n" + close, 200},
      {"Refused", "GET /scada/index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"TooLarge", Post("/scada/Quintrel.dll/echo", "Content-Length: 200000\r\n", ""), 413},
  };
  for (const auto& c : cases) {
    const auto r = RawRequest(host_->port(), c.bytes);
    EXPECT_EQ(r.status(), c.status) << c.name << ": " << r.text.substr(0, 300);
    const std::string head = Lower(r.text.substr(0, r.text.find("\r\n\r\n") + 2));
    for (const std::string line : {"x-content-type-options: nosniff\r\n", "x-frame-options: sameorigin\r\n",
                                   "referrer-policy: same-origin\r\n"})
      EXPECT_EQ(Count(head, line), 1) << c.name << ": " << line << " in\n" << head;
    EXPECT_EQ(head.find("strict-transport-security"), std::string::npos) << c.name << ": over plain HTTP";
  }
}

// A client's bytes in a log line are escaped: a CR in the method (libmicrohttpd takes it into the method)
// cannot start a line that reads as the host's own.
TEST_F(ServingTest, LogLinesEscapeTheClientsControlBytes) {
  for (const std::string method : {"GET\rwebhost:forged", "GE\x0bT", "GET\x1b[2J"}) {
    const auto r = RawRequest(host_->port(), method +
                                                 " /scada/Quintrel.dll/error HTTP/1.1\r\nHost: h\r\n"
                                                 "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status(), 500) << r.text;
  }
  const std::string log = host_->stderr_text();
  for (const std::string line :
       {"webhost: GET\\x0Dwebhost:forged /scada/Quintrel.dll/error: the extension failed without an answer\n",
        "webhost: GE\\x0BT /scada/Quintrel.dll/error: the extension failed without an answer\n",
        "webhost: GET\\x1B[2J /scada/Quintrel.dll/error: the extension failed without an answer\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing in\n" << log;
  const auto control = std::find_if(log.begin(), log.end(), [](char c) {
    return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
  });
  EXPECT_EQ(control, log.end()) << "control byte " << static_cast<int>(*control) << " in the log:\n" << log;
}

// Windows profile rules: keys in any case, blanks around them, quotes around values, comment lines.
TEST_F(WebhostTest, ReadsTheConfigLikeAProfileFile) {
  config_.server_lines = {"; the limit for this test", "# also a comment", "  maxbodybytes = \"10\"  "};
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_EQ(qxtest::Post(Url("/scada/Quintrel.dll/echo"), std::string(10, 'a'), "text/plain").status, 200);
  EXPECT_EQ(qxtest::Post(Url("/scada/Quintrel.dll/echo"), std::string(11, 'a'), "text/plain").status, 413);
}

// A settings file the host cannot use stops the start with exit status 1 and the reason, the system's own
// text for a file it cannot read: a missing file and one it may not read are told apart.
TEST(WebhostConfigTest, RefusesSettingsItCannotUse) {
  TempDir dir;
  const auto file = dir / "webhost.ini";
  const std::string run = "timeout 10 " + Quoted(QX_WEBHOST_PATH) + " ";
  const struct {
    std::string name;
    std::string content;  // written to file; "-" for none
    std::string line;     // after "webhost: config FILE: "
  } cases[] = {
      {"Missing", "-", "cannot read " + file.string() + ": No such file or directory"},
      {"Empty", "", "no settings in the file (empty, or comments only)"},
      {"CommentsOnly", "; nothing yet\n# still nothing\n",
       "no settings in the file (empty, or comments only)"},
      {"ServerOnly", "[server]\nPort=0\n",
       "nothing to serve: neither [sites] nor [extensions] mounts a path"},
      {"EmptyMounts", "[sites]\n[extensions]\n",
       "nothing to serve: neither [sites] nor [extensions] mounts a path"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.content != "-") WriteFile(file, c.content);
    const auto r = RunCommand(run + Quoted(file) + " </dev/null");
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.output;
    EXPECT_EQ(r.output, "webhost: config " + file.string() + ": " + c.line + "\n") << c.name;
  }
  // A misspelt mount section is named beside the refusal.
  WriteFile(file, "[site]\n/scada/=" + dir.path().string() + "\n");
  auto r = RunCommand(run + Quoted(file) + " </dev/null");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output, "webhost: config " + file.string() +
                          ": [site]: unknown section, ignored\nwebhost: config " + file.string() +
                          ": nothing to serve: neither [sites] nor [extensions] mounts a path\n");
  // A folder in place of the file.
  r = RunCommand(run + Quoted(dir.path()) + " </dev/null");
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(r.output, "webhost: config " + dir.path().string() + ": cannot read " + dir.path().string() +
                          ": Is a directory\n");
  // A file the service user may not read (root's, 0600), read as that user.
  if (::geteuid() == 0) {
    WriteFile(file, "[sites]\n/scada/=" + dir.path().string() + "\n");
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    // setpriv runs the program itself: it still finds it where the build lies out of that user's reach (a
    // private temporary folder), and the program then runs without root's rights.
    r = RunCommand("timeout 10 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                   Quoted(QX_WEBHOST_PATH) + " " + Quoted(file) + " </dev/null");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output, "webhost: config " + file.string() + ": cannot read " + file.string() +
                            ": Permission denied\n");
  }
}

// A misspelt name is warned of with the file, section and key, and the host starts on what it knows:
// here on the port the PortFile reports, not on the Port of the misspelt section.
TEST_F(WebhostTest, WarnsOfUnknownSectionsAndKeysAndStarts) {
  config_.server_lines = {"Prot=9",   "maxbodybytes=10",     "[sever]", "Port=1", "Threads=4",
                          "[server]", "TlsCertificate=x.pem"};
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_NE(host_->port(), 1);
  EXPECT_EQ(qxtest::Post(Url("/scada/Quintrel.dll/echo"), std::string(11, 'a'), "text/plain").status, 413);
  const std::string log = host_->stderr_text();
  const std::string file = host_->config_path().string();
  for (const std::string& want :
       {"webhost: config " + file + ": [server] Prot: unknown key, ignored\n",
        "webhost: config " + file + ": [sever]: unknown section, ignored\n",
        "webhost: config " + file + ": [server] TlsCertificate: unknown key, ignored\n"})
    EXPECT_NE(log.find(want), std::string::npos) << want << " in\n" << log;
  EXPECT_EQ(Count(log, "unknown"), 3) << log;
  EXPECT_LT(log.find("unknown"), log.find("listening")) << log;
}

// Every key the loader reads is a known one: none of a file that sets them all is warned of.
TEST_F(WebhostTest, KnowsEveryKeyItReads) {
  config_.server_lines = {"MaxBodyBytes=100000",
                          "MaxHeaderBytes=8192",
                          "MaxConnections=64",
                          "Threads=64",
                          "TimeoutSeconds=30",
                          "MaxConnectionsPerClient=16",
                          "IdleTimeoutSeconds=5",
                          "HeadTimeoutSeconds=30",
                          "HeadGraceSeconds=10",
                          "MinHeadBytesPerSecond=500",
                          "BodyTimeoutSeconds=10",
                          "MinBodyBytesPerSecond=100",
                          "AnswerGraceSeconds=10",
                          "MinAnswerBytesPerSecond=100",
                          "TrustedProxies=10.0.0.1",
                          "PrivatePaths=/scada/temp/",
                          "TlsCert=",
                          "TlsKey="};
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const std::string log = host_->stderr_text();
  EXPECT_EQ(log.find("unknown"), std::string::npos) << log;
  // The usage text lists the same keys.
  const auto usage = RunCommand("timeout 10 " + Quoted(QX_WEBHOST_PATH) + " --help");
  for (const char* key : {"Listen", "Port", "PortFile", "MaxBodyBytes", "MinAnswerBytesPerSecond",
                          "TrustedProxies", "PrivatePaths", "TlsCert", "TlsKey"})
    EXPECT_NE(usage.output.find(std::string(" ") + key), std::string::npos) << key << usage.output;
}

struct CommandLineCase {
  std::string name;
  std::string args;
  int exit_code;
  std::string output_start;  // of stdout and stderr together
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersWithoutReadingAConfig) {
  const auto& c = GetParam();
  TempDir dir;
  const auto r = RunCommand("cd " + Quoted(dir.path()) + " && timeout 10 " + Quoted(QX_WEBHOST_PATH) + " " +
                            c.args + " </dev/null");
  EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  EXPECT_TRUE(r.output.starts_with(c.output_start)) << r.output;
  EXPECT_EQ(r.output.find("cannot read"), std::string::npos) << r.output;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(CommandLineCase{"Help", "--help", 0, "usage: webhost <config.ini>\n"},
                      CommandLineCase{"ShortHelp", "-h", 0, "usage: webhost <config.ini>\n"},
                      CommandLineCase{"Version", "--version", 0,
                                      "webhost 1.0 (extension ABI 1, libmicrohttpd "},
                      CommandLineCase{"UnknownOption", "--hlep", 2,
                                      "webhost: unknown option --hlep\nusage: webhost <config.ini>\n"},
                      CommandLineCase{"NoArguments", "", 2, "usage: webhost <config.ini>\n"},
                      CommandLineCase{"TwoConfigs", "a.ini b.ini", 2, "usage: webhost <config.ini>\n"}),
    [](const auto& info) { return info.param.name; });

// ---- timeouts ----

TEST_F(WebhostTest, ClosesStalledConnectionsAfterTheTimeout) {
  config_.server_lines.push_back("TimeoutSeconds=1");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  struct Stall {
    const char* name;
    std::string bytes;
  };
  const std::vector<Stall> stalls = {
      {"idle", ""},
      {"in headers", "GET /scada/index.html HTTP/1.1\r\nHost: h\r\n"},
      {"in body", Post("/scada/Quintrel.dll/echo", "Content-Length: 10\r\n", "abc")},
  };
  // Run side by side: each waits out the whole timeout.
  std::vector<std::future<std::pair<qxtest::RawResult, std::chrono::steady_clock::duration>>> waits;
  for (const auto& s : stalls) {
    waits.push_back(std::async(std::launch::async, [&, bytes = s.bytes] {
      const auto start = std::chrono::steady_clock::now();
      auto r = RawRequest(host_->port(), bytes, 8s);
      return std::make_pair(r, std::chrono::steady_clock::now() - start);
    }));
  }
  for (size_t i = 0; i < stalls.size(); ++i) {
    const auto [r, took] = waits[i].get();
    EXPECT_TRUE(r.closed) << stalls[i].name;
    EXPECT_GE(took, 900ms) << stalls[i].name;
    EXPECT_EQ(r.text.find(" 200 "), std::string::npos) << stalls[i].name << ": " << r.text;
  }
  EXPECT_EQ(ReadFile(marker_).find("sleep"), std::string::npos);
  ExpectStillServing();
}

// ---- hostile clients ----

// The address of a connection decides what it counts against; a trusted proxy carries many clients.
struct PerClientCase {
  std::string name;
  std::string trusted;  // TrustedProxies=, absent when empty
  const char* from;
  size_t held;  // of 5 connections, with 2 allowed per client
};

class PerClientLimitTest : public WebhostTest, public ::testing::WithParamInterface<PerClientCase> {};

TEST_P(PerClientLimitTest, HoldsOnlyTheConnectionsAClientMayHave) {
  const auto& c = GetParam();
  config_.server_lines.push_back("MaxConnectionsPerClient=2");
  if (!c.trusted.empty()) config_.server_lines.push_back("TrustedProxies=" + c.trusted);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::vector<Client> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(host_->port(), c.from);
    ASSERT_TRUE(clients.back().connected());
  }
  // Refused connections are closed at once; the held ones stay open, idle, far inside their timeouts.
  size_t open = 0;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    open = std::count_if(clients.begin(), clients.end(), [](const Client& k) { return !k.Closed(); });
    if (open <= c.held) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(open, c.held) << c.name;
  // Every held connection is served, and closing them frees the places.
  for (auto& k : clients) {
    if (k.Closed()) continue;
    ASSERT_TRUE(k.Send("GET /scada/index.html HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string answer;
    while (answer.find(kIndex) == std::string::npos && k.Receive(&answer, 5s)) {
    }
    EXPECT_NE(answer.find(kIndex), std::string::npos) << c.name << ": " << answer;
  }
  clients.clear();
  long after = 0;
  for (int attempt = 0; attempt < 100 && after != 200; ++attempt) {
    Client k(host_->port(), c.from);
    std::string answer;
    k.Send("GET /scada/index.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    while (k.Receive(&answer, 5s)) {
    }
    after = answer.starts_with("HTTP/1.1 200") ? 200 : 0;
    if (after != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(after, 200) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Addresses, PerClientLimitTest,
                         ::testing::Values(PerClientCase{"Untrusted", "", "127.0.0.2", 2},
                                           PerClientCase{"OtherProxyTrusted", "127.0.0.1", "127.0.0.2", 2},
                                           PerClientCase{"TrustedProxy", "127.0.0.1", "127.0.0.1", 5},
                                           PerClientCase{"TrustedAmongOthers", "10.0.0.1 127.0.0.2",
                                                         "127.0.0.2", 5}),
                         [](const auto& info) { return info.param.name; });

// 256 connections from one address, each trickling a header line now and then, held every connection
// thread there was; with the default settings they get 32, and another client is still answered at once.
TEST(SlowClientTest, ManyTricklingConnectionsDoNotLockOthersOut) {
  qxtest::ExtensionSite site;
  site.WriteSettings(site.Settings());
  auto& host = site.StartHost();
  ASSERT_TRUE(host.running());
  std::vector<Client> trickles;
  for (int i = 0; i < 256; ++i) {
    trickles.emplace_back(host.port(), "127.0.0.2");
    ASSERT_TRUE(trickles.back().connected()) << i;
    trickles.back().Send("GET /scada/Quintrel.dll/test HTTP/1.1\r\nHost: h\r\n");
  }
  size_t open = trickles.size();
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       open > 32 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    open = std::count_if(trickles.begin(), trickles.end(), [](const Client& k) { return !k.Closed(); });
  }
  EXPECT_EQ(open, 32u) << "connections from 127.0.0.2 held";
  std::vector<std::chrono::steady_clock::duration> waits;
  for (int round = 0; round < 3; ++round) {
    for (auto& k : trickles) k.Send("X-Trickle: " + std::to_string(round) + "\r\n");
    const auto start = std::chrono::steady_clock::now();
    const auto r = Get(site.url("/test"), {}, {.timeout = 5s});
    waits.push_back(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, 200) << r.error;
    std::this_thread::sleep_for(500ms);
  }
  for (const auto& w : waits) {
    // Generous: an answer takes milliseconds even under the sanitizers on a loaded machine; locked out, it
    // takes the 5 s timeout.
    EXPECT_LT(w, 3s);
    std::printf("[ note ] /test from 127.0.0.1 waited %.1f ms with %zu trickling connections held\n",
                std::chrono::duration<double, std::milli>(w).count(), open);
  }
  // The attack went on throughout: its own connections are not dropped for being many.
  EXPECT_EQ(std::count_if(trickles.begin(), trickles.end(), [](const Client& k) { return !k.Closed(); }), 32);
}

// A connection that trickles its request in keeps resetting the idle timeout; the head and the body
// have deadlines of their own, and a body that comes at the floor rate earns more time.
struct SlowRequestCase {
  std::string name;
  std::string head;                 // sent at once
  std::vector<std::string> pieces;  // then one of these every pace
  std::chrono::milliseconds pace;
  bool closed_early;  // closed without an answer after the deadline (else answered 200)
};

class SlowRequestTest : public WebhostTest, public ::testing::WithParamInterface<SlowRequestCase> {};

TEST_P(SlowRequestTest, DeadlinesEndTricklingRequests) {
  const auto& c = GetParam();
  config_.server_lines.insert(
      config_.server_lines.end(),
      {"TimeoutSeconds=30", "HeadTimeoutSeconds=2", "BodyTimeoutSeconds=2", "MinBodyBytesPerSecond=10000"});
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Client k(host_->port(), "127.0.0.1");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(k.Send(c.head));
  std::string answer;
  bool open = true;
  for (const auto& piece : c.pieces) {
    if (!k.Receive(&answer, c.pace) || !k.Send(piece)) {
      open = false;
      break;
    }
  }
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       open && answer.find("slept") == std::string::npos && std::chrono::steady_clock::now() < until;)
    open = k.Receive(&answer, 100ms);
  const auto took = std::chrono::steady_clock::now() - start;
  if (c.closed_early) {
    EXPECT_EQ(answer.find(" 200 "), std::string::npos) << c.name << ": " << answer;
    // At the deadline (2 s, checked once a second), far before the 30 s idle timeout and before the
    // trickle would have ended.
    EXPECT_GE(took, 1900ms) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_TRUE(host_->WaitForStderr("closed a connection from 127.0.0.1: the request " +
                                     std::string(c.name.starts_with("Head") ? "head" : "body")))
        << host_->stderr_text();
  } else {
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << answer;
    EXPECT_GT(took, 2s) << c.name << ": the case must outlast the body's own time";
  }
  ExpectStillServing();
}

std::vector<std::string> Repeated(std::string piece, int n) {
  return std::vector<std::string>(n, std::move(piece));
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, SlowRequestTest,
    ::testing::Values(
        SlowRequestCase{"HeadTrickle", "GET /scada/Quintrel.dll/sleep?ms=0 HTTP/1.1\r\nHost: h\r\n",
                        Repeated("X-A: 1\r\n", 40), 250ms, true},
        SlowRequestCase{"BodyTrickle", Post("/scada/Quintrel.dll/sleep?ms=0", "Content-Length: 40\r\n", ""),
                        Repeated("b", 40), 250ms, true},
        SlowRequestCase{"ChunkedBodyTrickle",
                        Post("/scada/Quintrel.dll/sleep?ms=0", "Transfer-Encoding: chunked\r\n", ""),
                        Repeated("1\r\nb\r\n", 40), 250ms, true},
        // 5 KiB every 250 ms, 20 KiB/s against a floor of 10,000 B/s: 3 s for 60 KiB is in time.
        SlowRequestCase{"BodyAtTheFloorRate",
                        Post("/scada/Quintrel.dll/sleep?ms=0", "Content-Length: 61440\r\n", ""),
                        Repeated(std::string(5120, 'b'), 12), 250ms, false}),
    [](const auto& info) { return info.param.name; });

// A body is cut once it falls below the floor rate after its grace: with the default floor a body
// trickled at 8 KiB/s, which would take 8 s, ends at about 2 s.
TEST_F(WebhostTest, BodyBelowTheDefaultFloorIsCut) {
  config_.server_lines.insert(config_.server_lines.end(), {"TimeoutSeconds=30", "BodyTimeoutSeconds=1"});
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Client k(host_->port(), "127.0.0.1");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(k.Send(Post("/scada/Quintrel.dll/sleep?ms=0", "Content-Length: 65536\r\n", "")));
  std::string answer;
  bool open = true;
  for (int i = 0; i < 32 && open; ++i) open = k.Receive(&answer, 250ms) && k.Send(std::string(2048, 'b'));
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       open && answer.empty() && std::chrono::steady_clock::now() < until;)
    open = k.Receive(&answer, 100ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(open) << "the trickled body was still taken after " << took.count() / 1e9 << " s: " << answer;
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(host_->WaitForStderr("closed a connection from 127.0.0.1: the request body did not arrive"))
      << host_->stderr_text();
  ExpectStillServing();
}

// A connection waiting for a request has a short deadline of its own, the first request and every next
// one alike; one whose request has begun has the head's deadline instead.
TEST_F(WebhostTest, IdleConnectionsHaveADeadlineOfTheirOwn) {
  config_.server_lines.insert(config_.server_lines.end(),
                              {"TimeoutSeconds=30", "HeadTimeoutSeconds=30", "IdleTimeoutSeconds=1"});
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Client fresh(host_->port(), "127.0.0.1");
  Client kept(host_->port(), "127.0.0.1");
  Client begun(host_->port(), "127.0.0.1");
  ASSERT_TRUE(fresh.connected() && kept.connected() && begun.connected());
  ASSERT_TRUE(kept.Send("GET /scada/index.html HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer;
  while (answer.find(kIndex) == std::string::npos && kept.Receive(&answer, 5s)) {
  }
  ASSERT_NE(answer.find(kIndex), std::string::npos) << answer;
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(begun.Send("GET /scada/index.html HTTP/1.1\r\n"));
  const auto closed_within = [&](const Client& k) {
    const auto start = std::chrono::steady_clock::now();
    while (!k.Closed() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(20ms);
    return k.Closed();
  };
  EXPECT_TRUE(closed_within(fresh)) << "a connection that never sent a request stayed open";
  EXPECT_TRUE(closed_within(kept)) << "a keep-alive connection stayed open after its answer";
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 900ms);
  // Well past the idle deadline, the begun request is still given its head's time.
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(begun.Closed()) << host_->stderr_text();
  ASSERT_TRUE(begun.Send("Host: h\r\n\r\n"));
  answer.clear();
  while (answer.find(kIndex) == std::string::npos && begun.Receive(&answer, 5s)) {
  }
  EXPECT_NE(answer.find(kIndex), std::string::npos) << answer;
  // Ending unused is what keep-alive connections do; it is no client fault worth a line.
  EXPECT_EQ(host_->stderr_text().find("closed a connection"), std::string::npos) << host_->stderr_text();
}

// Near the connection limit, idle connections are closed to make room for new ones; connections that
// are being answered are not.
TEST_F(WebhostTest, IdleConnectionsGiveWayNearTheLimit) {
  config_.server_lines.insert(config_.server_lines.end(),
                              {"MaxConnections=16", "Threads=16", "MaxConnectionsPerClient=64",
                               "IdleTimeoutSeconds=300", "TimeoutSeconds=300"});
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto busy = std::async(std::launch::async, [&] { return Get(Url("/scada/Quintrel.dll/sleep?ms=2000")); });
  ASSERT_TRUE(WaitForText(marker_, "sleep-begin"));
  std::vector<Client> idle;
  for (int i = 0; i < 24; ++i) {
    idle.emplace_back(host_->port(), "127.0.0.2");
    ASSERT_TRUE(idle.back().connected());
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = Get(Url("/scada/index.html"), {}, {.timeout = 5s});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << i << ": " << r.error;
    EXPECT_LT(took, 2s) << i;
  }
  EXPECT_EQ(busy.get().status, 200) << "the connection being answered was closed";
  const size_t open = std::count_if(idle.begin(), idle.end(), [](const Client& k) { return !k.Closed(); });
  EXPECT_GT(open, 0u) << "every idle connection was closed, not only enough of them";
  EXPECT_TRUE(host_->WaitForStderr("closed an idle connection from 127.0.0.2 to make room for a new one"))
      << host_->stderr_text();
}

// A head trickled below the floor is closed once its grace is over, long before HeadTimeoutSeconds; one that
// keeps coming above the floor is served although it outlasts the grace.
TEST_F(WebhostTest, HeadBelowTheFloorIsCutAfterItsGrace) {
  config_.server_lines.insert(
      config_.server_lines.end(),
      {"TimeoutSeconds=30", "HeadTimeoutSeconds=30", "HeadGraceSeconds=1", "MinHeadBytesPerSecond=200"});
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Client slow(host_->port(), "127.0.0.2");
  Client steady(host_->port(), "127.0.0.3");
  const std::string line = "GET /scada/index.html HTTP/1.1\r\nHost: h\r\n";
  ASSERT_TRUE(slow.Send(line) && steady.Send(line));
  // 32 B/s against 400 B/s, for 3 s.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(250ms);
    slow.Send("X-A: 1\r\n");
    ASSERT_TRUE(steady.Send("X-B: " + std::string(93, 'b') + "\r\n")) << i;
  }
  ASSERT_TRUE(steady.Send("\r\n"));
  std::string answer;
  while (answer.find(kIndex) == std::string::npos && steady.Receive(&answer, 5s)) {
  }
  EXPECT_NE(answer.find(kIndex), std::string::npos) << answer << host_->stderr_text();
  std::string cut;
  EXPECT_FALSE(slow.Receive(&cut, 5s) && cut.empty()) << "the trickled head still held its place";
  EXPECT_EQ(cut.find(" 200 "), std::string::npos) << cut;
  // The time the host itself recorded, against the 30 s the head would have had.
  const std::string said = "closed a connection from 127.0.0.2: the request head did not arrive in time (";
  host_->WaitForStderr(said);
  const std::string log = host_->stderr_text();
  const size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t in = log.find(" bytes in ", at);
  ASSERT_NE(in, std::string::npos) << log;
  EXPECT_LE(std::atoi(log.c_str() + in + 10), 4) << log;
  EXPECT_NE(log.find(" s, below MinHeadBytesPerSecond=200)\n", in), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.3"), std::string::npos) << log;
}

// What a client asking every 100 ms for length got: how many it asked, how many were answered 200, and
// what the others got.
struct ProbeResult {
  int asked = 0;
  int answered = 0;
  std::string failures;
};
template <class Ask>
ProbeResult Probe(std::chrono::milliseconds length, Ask ask) {
  ProbeResult result;
  for (const auto until = std::chrono::steady_clock::now() + length;
       std::chrono::steady_clock::now() < until;) {
    const auto r = ask();
    ++result.asked;
    if (r.status == 200)
      ++result.answered;
    else
      result.failures += std::to_string(r.status) + " " + r.error + "\n";
    std::this_thread::sleep_for(100ms);
  }
  return result;
}

// Slow heads from many addresses, each within its share and together more than the host holds, reopened as
// the host closes them: a new connection closes, of the address holding the most, the one whose head has
// waited longest, so /test from another address is still answered. The head floor's default grace
// outlasts the attack here: only the room made counts.
TEST(SlowHeadTest, SlowHeadsFromManyAddressesLeaveRoomForOthers) {
  qxtest::ExtensionSite site;
  site.WriteSettings(site.Settings());
  // A place shut for room is free only once its thread has noticed; 64 keep 4 places for that, which a
  // loaded sanitizer run needs.
  auto& host = site.StartHost({}, {"MaxConnections=64", "Threads=64", "MaxConnectionsPerClient=16"});
  ASSERT_TRUE(host.running());
  constexpr size_t kPerAddress = 16;
  std::vector<std::unique_ptr<Client>> slow(8 * kPerAddress);
  const auto open = [&](size_t i) {
    slow[i] =
        std::make_unique<Client>(host.port(), ("127.0.0." + std::to_string(2 + i / kPerAddress)).c_str());
    slow[i]->Send("GET /scada/Quintrel.dll/test HTTP/1.1\r\nHost: h\r\n");
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread attacker([&] {
    auto next_line = std::chrono::steady_clock::now();
    while (!stop) {
      // At most one every 10 ms: 100 new connections a second turn the 64 places over as fast as 400 a
      // second turn over 1,024.
      for (size_t i = 0, budget = 1; i < slow.size() && budget > 0; ++i) {
        if (slow[i] && !slow[i]->Closed()) continue;
        if (slow[i]) ++reopened;
        open(i);
        --budget;
      }
      if (std::chrono::steady_clock::now() >= next_line) {
        for (auto& k : slow) {
          if (k) k->Send("X-Slow: 1\r\n");
        }
        next_line += 1s;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const auto [asked, answered, failures] =
      Probe(6s, [&] { return Get(site.url("/test"), {}, {.timeout = 5s}); });
  stop = true;
  attacker.join();
  std::printf("[ note ] /test from 127.0.0.1: %d of %d answered; %d slow heads reopened\n", answered, asked,
              reopened.load());
  const std::string log = host.stderr_text();
  std::string unusual;  // the log without the lines for room made
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = std::min(log.find('\n', at), log.size());
    if (log.compare(at, end - at, "") != 0 &&
        std::string_view(log).substr(at, end - at).find("to make room for a new one") ==
            std::string_view::npos)
      unusual.append(log, at, end - at + 1);
  }
  EXPECT_GE(answered * 100, asked * 99) << failures << unusual.substr(0, 4000);
  EXPECT_GT(reopened.load(), 0) << "the slow heads were never closed";
  EXPECT_NE(log.find("whose request head was not in after"), std::string::npos) << log.substr(0, 4000);
}

// stderr on the smallest pipe, which the test holds open and does not read, as a stalled journal does:
// the lines of slow heads from four addresses, closed at their deadline, fill it many times over, and the
// host answers another client all the while. Once the pipe is read every line held back comes out.
TEST(StalledStderrTest, SlowHeadsWithStderrUnreadLeaveOthersAnswered) {
  TempDir dir;
  WriteFile(dir / "site" / "index.html", kIndex);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(err[1], F_SETPIPE_SZ, 4096), 0);
  qxtest::HostConfig config;
  config.sites["/scada/"] = dir / "site";
  config.stderr_fd = err[1];
  config.server_lines = {"HeadTimeoutSeconds=2", "HeadGraceSeconds=1"};
  HostProcess host(dir, config);
  const bool started = host.Start();
  ::close(err[1]);
  std::string log;
  // The host is stopped while the pipe is read to its end; then it is closed.
  const auto finish = [&] {
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
    });
    host.Stop();
    reader.join();
    ::close(err[0]);
  };
  if (!started) finish();
  ASSERT_TRUE(started) << log;

  constexpr size_t kPerAddress = 8;
  std::vector<std::unique_ptr<Client>> slow(4 * kPerAddress);
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread attacker([&] {
    while (!stop) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (slow[i] && !slow[i]->Closed()) continue;
        if (slow[i]) ++reopened;
        slow[i] =
            std::make_unique<Client>(host.port(), ("127.0.0." + std::to_string(2 + i / kPerAddress)).c_str());
        slow[i]->Send("GET /scada/index.html HTTP/1.1\r\nHost: h\r\n");
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto [asked, answered, failures] =
      Probe(8s, [&] { return Get(host.url("/scada/index.html"), {}, {.timeout = 3s, .from = "127.0.0.1"}); });
  stop = true;
  attacker.join();
  slow.clear();
  // The lines held back come out once the pipe is read; the host writes what is still queued as it stops.
  finish();
  const std::string closed = "webhost: closed a connection from 127.0.0.";
  const int lines = Count(log, closed);
  std::printf("[ note ] %d of %d answered; %d slow heads closed, %zu bytes of log\n", answered, asked,
              reopened.load(), log.size());
  EXPECT_EQ(answered, asked) << failures;
  // Far more than the pipe holds was logged while nobody read it.
  EXPECT_GT(log.size(), 2u * 4096) << log.substr(0, 2000);
  EXPECT_GT(lines, static_cast<int>(4 * kPerAddress)) << log.substr(0, 2000);
  EXPECT_NE(
      log.find("webhost: closed a connection from 127.0.0.2: the request head did not arrive in time ("),
      std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find("webhost: stopped (SIGTERM)\n"), std::string::npos)
      << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
}

// The two ways a host full of connections locks others out: 32 idle connections from each of eight
// addresses, reopened whenever the host closes them, and then 256 long polls from eight more, as a control
// room with that many screens makes. /test from 127.0.0.1 is answered every time.
TEST(ConnectionShareTest, IdleAttackAndManyLongPollsLeaveRoomForOthers) {
  qxtest::ExtensionSite site;
  ASSERT_TRUE(site.AddLiveStandIns());
  // The polled passport is held still by a write, so that every poll waits its whole TimeOutUpd.
  std::string settings = site.Settings();
  settings.replace(settings.find("TimeOutUpd=15000"), 16, "TimeOutUpd=9000\r\nPeriodPollingGroupPassp=200");
  settings += "\r\n[snapshot_option]\r\nChangeParamQuality=0\r\nChangeParamTime=0\r\n";
  site.WriteSettings(settings);
  auto& host = site.StartHost();
  ASSERT_TRUE(host.running());

  const auto login = [&](const std::string& from) {
    const auto r = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=" + from, {}, {.from = from});
    const size_t at = r.body.find("newsessid=\"");
    if (at == std::string::npos) {
      ADD_FAILURE() << from << ": " << r.body;
      return std::string();
    }
    return "SESSID=" + qxtest::UrlEncode(r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11)) +
           "&IPVAR=" + from;
  };
  const std::string pid = "PID=1%3A1%3A0%3A1";
  const std::string pids = "PIDS%5B%5D=1%3A1%3A0%3A1";
  const std::string writer = login("127.0.0.1");
  ASSERT_FALSE(writer.empty());
  ASSERT_NE(Get(site.url("/setparamval") + "?" + pid + "&VAL=123.5&" + writer).body.find("val=\"0\""),
            std::string::npos);
  int from_point = -1;
  for (const auto until = std::chrono::steady_clock::now() + 30s; from_point < 0;) {
    const auto r = Get(site.url("/paramval") + "?TYPE=FULL&" + pids + "&" + writer);
    const size_t at = r.body.find("topoint=\"");
    if (r.body.find("val=\"123.500000\"") != std::string::npos && at != std::string::npos)
      from_point = std::atoi(r.body.c_str() + at + 9);
    ASSERT_LT(std::chrono::steady_clock::now(), until) << r.body;
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> sessions;
  for (int a = 0; a < 8; ++a) {
    sessions.push_back(login("127.0.0." + std::to_string(10 + a)));
    ASSERT_FALSE(sessions.back().empty());
  }

  std::vector<double> waits_ms;
  long refused = 0;
  const auto probe = [&](std::chrono::milliseconds span) {
    for (const auto until = std::chrono::steady_clock::now() + span;
         std::chrono::steady_clock::now() < until;) {
      const auto start = std::chrono::steady_clock::now();
      const auto r = Get(site.url("/test"), {}, {.timeout = 10s});
      waits_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (r.status != 200) ++refused;
      std::this_thread::sleep_for(200ms);
    }
  };

  // The attack: every closed connection is opened again at once.
  std::vector<std::unique_ptr<Client>> idle;
  for (int a = 0; a < 8; ++a) {
    const std::string from = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<Client>(host.port(), from.c_str()));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread attacker([&] {
    while (!stop) {
      for (size_t i = 0; i < idle.size(); ++i) {
        if (!idle[i]->Closed()) continue;
        idle[i] = std::make_unique<Client>(host.port(), ("127.0.0." + std::to_string(2 + i / 32)).c_str());
        ++reopened;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Past the default idle deadline, so that the attack reopens its connections at least once.
  probe(6500ms);
  const size_t idle_phase = waits_ms.size();
  const long idle_refused = refused;

  std::vector<std::thread> polls;
  std::atomic<int> polls_answered{0};
  std::vector<qxtest::HttpResult> poll_answers(256);
  for (int p = 0; p < 256; ++p)
    polls.emplace_back([&, p] {
      // The full answer may be ahead of the journal: the write's own entries still come, and the poll goes
      // on from them until it waits.
      const std::string from = "127.0.0." + std::to_string(10 + p / 32);
      int point = from_point;
      for (int round = 0, refused = 0; round < 5; ++round) {
        const auto begin = std::chrono::steady_clock::now();
        const auto r = Get(site.url("/paramval") + "?TYPE=UPD&FROMPOINT=" + std::to_string(point) + "&" +
                               pids + "&" + sessions[p / 32],
                           {}, {.timeout = 60s, .from = from});
        poll_answers[p] = r;
        // Each address holds exactly its 32 connections, so a poll that goes on at once may come before the
        // host has seen its last connection close, and is refused: it comes again, as a browser would.
        if (r.status == 0 && ++refused < 20) {
          --round;
          std::this_thread::sleep_for(100ms);
          continue;
        }
        const size_t at = r.body.find("topoint=\"");
        if (r.status != 200 || at == std::string::npos) return;
        if (std::chrono::steady_clock::now() - begin > 6s) {
          ++polls_answered;
          return;
        }
        point = std::atoi(r.body.c_str() + at + 9);
      }
    });
  std::this_thread::sleep_for(2s);
  probe(4s);
  for (auto& t : polls) t.join();
  stop = true;
  attacker.join();

  double worst = 0;
  for (const double w : waits_ms) worst = std::max(worst, w);
  std::printf("[ note ] /test from 127.0.0.1: %zu answers, worst %.1f ms; %d idle connections reopened\n",
              waits_ms.size(), worst, reopened.load());
  EXPECT_EQ(idle_refused, 0) << "of " << idle_phase << " /test during the idle attack";
  EXPECT_EQ(refused, 0) << "of " << waits_ms.size() << " /test in all";
  // Generous for a loaded sanitizer run (2.2 s seen beside four busy loops), still half the probe's
  // timeout; locked out, /test gets no answer at all and counts as refused.
  EXPECT_LT(worst, 5000) << host.stderr_text().substr(0, 4000);
  EXPECT_GT(reopened.load(), 0) << "the idle connections were never closed";
  const auto unanswered = std::find_if(poll_answers.begin(), poll_answers.end(), [](const auto& r) {
    return r.status != 200 || r.body.find("topoint=\"") == std::string::npos;
  });
  const auto& shown = unanswered == poll_answers.end() ? poll_answers[0] : *unanswered;
  EXPECT_EQ(polls_answered.load(), 256) << shown.status << " " << shown.error << "\n"
                                        << shown.body.substr(0, 500);
}

// ---- streamed answers ----

// The extension writes 1 MiB and then waits for the go file, which the test makes only once bytes have
// arrived: the answer reaches the client while the extension is still inside its call.
TEST_F(ServingTest, SendsTheAnswerWhileTheExtensionWrites) {
  constexpr long n = 64L << 20;
  const uint64_t before = PeakMemory(host_->pid());
  Client k(host_->port(), "127.0.0.1");
  ASSERT_TRUE(
      k.Send("GET /scada/Quintrel.dll/stream?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer;
  while (answer.size() < 300000 && k.Receive(&answer, 20s)) {
  }
  EXPECT_EQ(Count(ReadFile(marker_), "stream-end"), 0) << "the extension finished before any byte was sent";
  WriteFile(marker_.string() + ".go", "");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  // Decoded as it comes, so that the test does not hold the whole answer either.
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(Lower(answer.substr(0, head_end)).find("transfer-encoding: chunked"), std::string::npos);
  std::string pending = answer.substr(head_end + 4);
  long body = 0;
  bool ended = false;
  bool pattern_ok = true;
  while (!ended) {
    const size_t eol = pending.find("\r\n");
    if (eol == std::string::npos) {
      ASSERT_TRUE(k.Receive(&pending, 20s)) << "closed mid-answer at " << body;
      continue;
    }
    const size_t size = std::stoul(pending.substr(0, eol), nullptr, 16);
    while (pending.size() < eol + 2 + size + 2) ASSERT_TRUE(k.Receive(&pending, 20s)) << "closed at " << body;
    for (size_t i = 0; i < size; i += 997)
      pattern_ok = pattern_ok && pending[eol + 2 + i] == static_cast<char>('a' + (body + i) % 26);
    body += static_cast<long>(size);
    ended = size == 0;
    pending.erase(0, eol + 2 + size + 2);
  }
  EXPECT_EQ(body, n);
  EXPECT_TRUE(pattern_ok);
  ASSERT_TRUE(WaitForText(marker_, "stream-end"));
  EXPECT_NE(ReadFile(marker_).find("stream-waiting\nstream-go\nstream-end\n"), std::string::npos)
      << ReadFile(marker_);
  // The host held a bounded part of the 64 MiB at a time, not the answer.
  const uint64_t peak = PeakMemory(host_->pid());
  EXPECT_LT(peak - before, 32ull << 20) << "peak " << peak << " before " << before;
  std::printf("[ note ] webhost's peak memory grew by %.1f MiB while it sent a 64 MiB answer\n",
              static_cast<double>(peak - before) / (1 << 20));
  ExpectStillServing();
}

// HTTP/1.0 knows no chunks: a streamed answer ends when the host closes the connection.
TEST_F(ServingTest, Http10ClientGetsAStreamedAnswerWhole) {
  constexpr size_t n = 3 * 1024 * 1024 + 7;
  const auto r = RawRequest(host_->port(),
                            "GET /scada/Quintrel.dll/big?n=" + std::to_string(n) + " HTTP/1.0\r\n\r\n", 20s);
  ASSERT_TRUE(r.closed);
  const size_t head_end = r.text.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << r.text.substr(0, 300);
  const std::string head = Lower(r.text.substr(0, head_end));
  EXPECT_TRUE(head.starts_with("http/1.")) << head;
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  const std::string body = r.text.substr(head_end + 4);
  ASSERT_EQ(body.size(), n);
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
}

// A client that stops reading fills the host's buffer; the extension's next write then fails after the
// idle timeout instead of holding its thread for as long as the client likes.
TEST_F(WebhostTest, ClientThatStopsReadingDoesNotHoldTheExtension) {
  config_.server_lines.push_back("TimeoutSeconds=1");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Client k(host_->port(), "127.0.0.1", 4096);
  ASSERT_TRUE(
      k.Send("GET /scada/Quintrel.dll/big?n=" + std::to_string(64L << 20) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string answer;
  while (answer.size() < 1000 && k.Receive(&answer, 10s)) {
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  // The client keeps its connection open and reads nothing more.
  ASSERT_TRUE(WaitForText(marker_, "big-end")) << host_->stderr_text();
  EXPECT_NE(ReadFile(marker_).find("big-end failed\n"), std::string::npos) << ReadFile(marker_);
  ExpectStillServing();
}

// A client that keeps reading, but below the answer's rate floor, never meets the idle timeout; past the
// grace it is disconnected and the extension's write fails, so that its thread comes free. One that reads
// steadily above the floor gets the whole answer.
struct ReaderCase {
  std::string name;
  int receive_buffer;
  size_t bite;                     // bytes read at a time
  std::chrono::milliseconds pace;  // between bites
  long n;                          // answer bytes
  bool cut;
};

class AnswerFloorTest : public WebhostTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(AnswerFloorTest, SlowReadersAreCut) {
  const auto& c = GetParam();
  config_.server_lines.insert(config_.server_lines.end(), {"TimeoutSeconds=30", "AnswerGraceSeconds=2"});
  ASSERT_NO_FATAL_FAILURE(StartHost());
  Client k(host_->port(), "127.0.0.1", c.receive_buffer);
  ASSERT_TRUE(
      k.Send("GET /scada/Quintrel.dll/big?n=" + std::to_string(c.n) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  size_t received = 0;
  bool open = true;
  // Reads on until the connection ends, the extension is done, or far past when a cut would come.
  while (open && std::chrono::steady_clock::now() - start < 25s) {
    std::string bite;
    open = k.Receive(&bite, c.pace);
    received += bite.size();
    if (answer.size() < 200) answer += bite.substr(0, 200);
    if (Count(ReadFile(marker_), "big-end") > 0 && !c.cut && received > static_cast<size_t>(c.n)) break;
    if (bite.size() >= c.bite) std::this_thread::sleep_for(c.pace);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WaitForText(marker_, "big-end"))
      << c.name << ": the extension is still writing after the client read " << received << " bytes in "
      << seconds << " s\n"
      << host_->stderr_text();
  if (c.cut) host_->WaitForStderr("; the answer is cut short");
  const std::string log = host_->stderr_text();
  if (c.cut) {
    EXPECT_NE(ReadFile(marker_).find("big-end failed\n"), std::string::npos) << ReadFile(marker_);
    EXPECT_FALSE(open) << "the connection of the slow reader stayed open after " << received << " bytes\n"
                       << log;
    EXPECT_NE(log.find("GET /scada/Quintrel.dll/big: the client took "), std::string::npos) << log;
    EXPECT_NE(log.find(", below MinAnswerBytesPerSecond=65536; the answer is cut short"), std::string::npos)
        << log;
    EXPECT_LT(received, static_cast<size_t>(c.n) / 2);
  } else {
    EXPECT_NE(ReadFile(marker_).find("big-end ok\n"), std::string::npos) << ReadFile(marker_) << log;
    EXPECT_EQ(log.find("cut short"), std::string::npos) << log;
    EXPECT_GT(received, static_cast<size_t>(c.n));
  }
  ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Readers, AnswerFloorTest,
                         ::testing::Values(
                             // Some 20 KB/s: progress all the time, far below 64 KiB/s.
                             ReaderCase{"BelowTheFloor", 4096, 4096, 250ms, 64L << 20, true},
                             // About 2.5 MB/s in small bites.
                             ReaderCase{"AboveTheFloor", 65536, 65536, 25ms, 12L << 20, false}),
                         [](const auto& info) { return info.param.name; });

// ---- stopping ----

TEST_F(WebhostTest, StopLetsTheRequestInFlightFinish) {
  config_.extensions.erase("/scada/Quintrel.dll/inner/");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto call = std::async(std::launch::async, [&] { return Get(Url("/scada/Quintrel.dll/sleep?ms=700")); });
  ASSERT_TRUE(WaitForText(marker_, "sleep-begin"));
  host_->Signal(SIGTERM);
  const auto r = call.get();
  EXPECT_EQ(r.status, 200) << r.error << "\n" << host_->stderr_text();
  EXPECT_EQ(r.body, "slept 700");
  const auto status = host_->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "host did not exit";
  EXPECT_EQ(*status, 0) << host_->stderr_text();
  EXPECT_EQ(ReadFile(marker_), "version\nsleep-begin\nsleep-end\nterminate\n");
  const std::string log = host_->stderr_text();
  EXPECT_NE(log.find("webhost: listening on 127.0.0.1:" + std::to_string(host_->port()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("webhost: stopped (SIGTERM)\n"), std::string::npos) << log;
}

TEST_F(WebhostTest, RefusesNewConnectionsWhileStopping) {
  config_.extensions.erase("/scada/Quintrel.dll/inner/");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto call = std::async(std::launch::async, [&] { return Get(Url("/scada/Quintrel.dll/sleep?ms=600")); });
  ASSERT_TRUE(WaitForText(marker_, "sleep-begin"));
  host_->Signal(SIGTERM);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = Get(Url("/scada/index.html"), {}, {.timeout = 2s}).status == 0;
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused) << "still accepting after SIGTERM";
  EXPECT_EQ(call.get().status, 200);
  EXPECT_EQ(host_->Wait(10s), 0);
}

// An open keep-alive connection with no request on it must not hold the stop up until its timeout.
TEST_F(WebhostTest, IdleConnectionsDoNotDelayStop) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto idle = std::async(std::launch::async, [&] { return RawRequest(host_->port(), "", 20s); });
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->Stop(20s), 0) << host_->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(idle.get().closed);
  EXPECT_EQ(Count(ReadFile(marker_), "terminate"), 2) << "one per mounted extension";
}

TEST_F(WebhostTest, StopsCleanlyOnEitherSignal) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    std::filesystem::remove(marker_);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ExpectStillServing();
    host_->Signal(signal_number);
    EXPECT_EQ(host_->Wait(10s), 0) << signal_number << host_->stderr_text();
    EXPECT_EQ(ReadFile(marker_), "version\nversion\nterminate\nterminate\n") << signal_number;
    const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(host_->stderr_text().find("webhost: stopped (" + name + ")\n"), std::string::npos)
        << host_->stderr_text();
  }
}

// Thread per connection: the smaller of the two limits caps the connections served at once. A closed
// connection frees its place only once its thread has noticed, so places are taken and checked with retries.
TEST_F(WebhostTest, RefusesConnectionsBeyondTheLimit) {
  for (const std::string line : {"MaxConnections=2", "Threads=2"}) {
    std::filesystem::remove(marker_);
    auto config = config_;
    config.server_lines.push_back(line);
    host_.emplace(dir_, config);
    ASSERT_TRUE(host_->Start()) << host_->stderr_text();
    std::vector<std::future<qxtest::HttpResult>> busy;
    for (int taken = 1; taken <= 2; ++taken) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        auto call =
            std::async(std::launch::async, [&] { return Get(Url("/scada/Quintrel.dll/sleep?ms=600")); });
        while (Count(ReadFile(marker_), "sleep-begin") < taken &&
               call.wait_for(5ms) != std::future_status::ready) {
        }
        if (Count(ReadFile(marker_), "sleep-begin") >= taken) {
          busy.push_back(std::move(call));
          break;
        }
      }
    }
    ASSERT_EQ(busy.size(), 2u) << line;
    const auto third = Get(Url("/scada/index.html"), {}, {.timeout = 3s});
    EXPECT_EQ(third.status, 0) << line << ": served a connection over the limit";
    for (auto& b : busy) EXPECT_EQ(b.get().status, 200) << line;
    long after = 0;
    for (int attempt = 0; attempt < 100 && after == 0; ++attempt)
      after = Get(Url("/scada/index.html")).status;
    EXPECT_EQ(after, 200) << line;
    EXPECT_EQ(host_->Stop(), 0) << host_->stderr_text();
  }
}

TEST_F(WebhostTest, ListensOnIpv6) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool have_v6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  config_.listen = "::1";
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const auto r = Get(Url("/scada/Quintrel.dll/echo"));
  ASSERT_EQ(r.status, 200) << r.error;
  const auto v = EchoLines(r.body);
  EXPECT_EQ(v.at("var:REMOTE_ADDR"), "::1");
  EXPECT_EQ(v.at("var:SERVER_NAME"), "[::1]");
  EXPECT_NE(host_->stderr_text().find("listening on [::1]:" + std::to_string(host_->port())),
            std::string::npos)
      << host_->stderr_text();
}

// ---- behind a reverse proxy ----

struct ForwardedCase {
  std::string trusted;  // TrustedProxies=, absent when empty
  std::string header;   // X-Forwarded-For:, absent when empty
  std::string remote_addr;
  std::vector<std::string> more_lines = {};  // header lines after it, as sent
};

class ForwardedForTest : public WebhostTest, public ::testing::WithParamInterface<ForwardedCase> {};

// The extension binds sessions to REMOTE_ADDR: behind a proxy it is the client the proxy names, and
// only when the connection comes from a proxy that is trusted.
TEST_P(ForwardedForTest, RemoteAddrIsTheClientATrustedProxyNames) {
  const auto& c = GetParam();
  if (!c.trusted.empty()) config_.server_lines.push_back("TrustedProxies=" + c.trusted);
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::string header = c.header.empty() ? "" : "X-Forwarded-For: " + c.header + "\r\n";
  for (const auto& line : c.more_lines) header += line + "\r\n";
  const auto r = RawRequest(host_->port(), "GET /scada/Quintrel.dll/echo HTTP/1.1\r\nHost: h\r\n" + header +
                                               "Connection: close\r\n\r\n");
  ASSERT_EQ(r.status(), 200) << r.text;
  const auto v = EchoLines(r.text.substr(r.text.find("\r\n\r\n") + 4));
  EXPECT_EQ(v.at("var:REMOTE_ADDR"), c.remote_addr) << c.trusted << " / " << header;
  EXPECT_EQ(v.at("var:REMOTE_HOST"), c.remote_addr);
}

INSTANTIATE_TEST_SUITE_P(Proxies, ForwardedForTest,
                         ::testing::Values(ForwardedCase{"", "203.0.113.9", "127.0.0.1"},
                                           ForwardedCase{"10.0.0.1", "203.0.113.9", "127.0.0.1"},
                                           ForwardedCase{"127.0.0.1", "", "127.0.0.1"},
                                           ForwardedCase{"127.0.0.1", "203.0.113.9", "203.0.113.9"},
                                           ForwardedCase{"::1, 127.0.0.1", "203.0.113.9", "203.0.113.9"},
                                           ForwardedCase{"::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},
                                           ForwardedCase{"127.0.0.1", "10.9.9.9, 198.51.100.7",
                                                         "198.51.100.7"},
                                           ForwardedCase{"127.0.0.1", " 198.51.100.7 ", "198.51.100.7"},
                                           ForwardedCase{"127.0.0.1", "2001:DB8::0:1", "2001:db8::1"},
                                           ForwardedCase{"127.0.0.1", "198.51.100.7, unknown", "127.0.0.1"},
                                           ForwardedCase{"127.0.0.1", "198.51.100.7:4711", "127.0.0.1"},
                                           ForwardedCase{"127.0.0.1", "198.51.100.7,", "127.0.0.1"}));

// The extension sizes its parked waits by the connections the host serves at once: the smaller of the
// connection limit and the threads that serve them.
TEST_F(WebhostTest, TellsTheExtensionItsConnectionLimit) {
  for (const auto& [lines, limit] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "1024"},
           {{"MaxConnections=300", "Threads=300"}, "300"},
           {{"MaxConnections=500", "Threads=200"}, "200"},
           {{"MaxConnections=40", "Threads=300"}, "40"}}) {
    config_.server_lines = lines;
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const auto r = RawRequest(
        host_->port(), "GET /scada/Quintrel.dll/echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status(), 200) << r.text;
    EXPECT_EQ(EchoLines(r.text.substr(r.text.find("\r\n\r\n") + 4))["var:SERVER_CONNECTION_LIMIT"], limit)
        << r.text;
    host_->Stop();
  }
}

// Lines of the field are one list: its last entry counts, whatever line it is on.
INSTANTIATE_TEST_SUITE_P(
    SeveralLines, ForwardedForTest,
    ::testing::Values(ForwardedCase{"127.0.0.1", "6.6.6.6", "5.5.5.5", {"X-Forwarded-For: 5.5.5.5"}},
                      ForwardedCase{"127.0.0.1",
                                    "10.9.9.9, 6.6.6.6",
                                    "198.51.100.7",
                                    {"Accept: */*", "x-forwarded-for: 198.51.100.7"}},
                      ForwardedCase{"127.0.0.1",
                                    "6.6.6.6",
                                    "203.0.113.9",
                                    {"X-Forwarded-For: 5.5.5.5", "X-Forwarded-For: 203.0.113.9"}},
                      ForwardedCase{"127.0.0.1", "6.6.6.6", "127.0.0.1", {"X-Forwarded-For: unknown"}},
                      ForwardedCase{"10.0.0.1", "6.6.6.6", "127.0.0.1", {"X-Forwarded-For: 5.5.5.5"}}));

// ---- start-up ----

struct StartFailure {
  std::string name;
  std::vector<std::string> server_lines;
  std::string extension;  // "" keeps the fixture's
  std::string site;       // "" keeps the fixture's
  std::string log_part;
};

class StartFailureTest : public WebhostTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, LogsAndExitsNonZero) {
  const auto& c = GetParam();
  for (const auto& line : c.server_lines) config_.server_lines.insert(config_.server_lines.begin(), line);
  WriteFile(dir_ / "not-a-library.dll", "plain text");
  if (!c.extension.empty()) config_.extensions["/bad/"] = dir_ / c.extension;
  if (!c.site.empty()) config_.sites["/bad/"] = dir_ / c.site;
  HostProcess host(dir_, config_);
  EXPECT_FALSE(host.Start());
  EXPECT_EQ(host.running(), false);
  const std::string log = host.stderr_text();
  EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  // Extensions that did load are terminated before the host gives up.
  EXPECT_EQ(Count(ReadFile(marker_), "version"), Count(ReadFile(marker_), "terminate"));
}

INSTANTIATE_TEST_SUITE_P(
    Config, StartFailureTest,
    ::testing::Values(StartFailure{"MissingLibrary", {}, "no-such.dll", "", "no-such.dll"},
                      StartFailure{"NotALibrary", {}, "not-a-library.dll", "", "not-a-library.dll"},
                      StartFailure{"MissingSite", {}, "", "no-such-folder", "no-such-folder"},
                      StartFailure{"BadNumber", {"MaxBodyBytes=lots"}, "", "", "MaxBodyBytes=lots"},
                      StartFailure{"BadListen", {"Listen=300.1.1.1"}, "", "", "300.1.1.1"},
                      StartFailure{"HalfTls", {"TlsCert=cert.pem"}, "", "", "TlsKey"},
                      StartFailure{
                          "BadTrustedProxy",
                          {"TrustedProxies=127.0.0.1, proxy.lan"},
                          "",
                          "",
                          "[server] TrustedProxies=127.0.0.1, proxy.lan: proxy.lan is no IP address"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebhostTest, RefusesAPortInUse) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto second = config_;
  second.server_lines.insert(second.server_lines.begin(), "Port=" + std::to_string(host_->port()));
  HostProcess other(dir_, second);
  EXPECT_FALSE(other.Start());
  EXPECT_NE(other.stderr_text().find("cannot listen"), std::string::npos) << other.stderr_text();
  ExpectStillServing();
}

// ---- TLS ----

// A self-signed certificate naming localhost and 127.0.0.1, so that a client checking it against the URL
// accepts it with the certificate itself as the only trusted one.
bool MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                     std::string_view cn) {
  const std::string cmd =
      "timeout 30 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj /CN=" +
      std::string(cn) + " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + Quoted(key) +
      " -out " + Quoted(cert);
  return RunCommand(cmd).exit_code == 0;
}

// curl verifying the server against the CA file given, never insecure.
CommandResult Curl(const std::filesystem::path& ca, const std::string& url, const std::string& extra = "") {
  return RunCommand("timeout 20 curl -sS --max-time 10 --cacert " + Quoted(ca) + " " + extra + " '" + url +
                    "'");
}

class TlsTest : public WebhostTest {
 protected:
  void SetUp() override {
    WebhostTest::SetUp();
    if (RunCommand("command -v curl && command -v openssl").exit_code != 0)
      GTEST_SKIP() << "curl or openssl missing";
    ASSERT_TRUE(MakeCertificate(dir_ / "cert.pem", dir_ / "key.pem", "localhost"));
  }

  void UseTls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    config_.server_lines.push_back("TlsCert=" + cert.string());
    config_.server_lines.push_back("TlsKey=" + key.string());
  }
};

TEST_F(TlsTest, ServesHttpsThatVerifiesAgainstTheCertificate) {
  UseTls(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(host_->url("/").starts_with("https://127.0.0.1:"));
  const auto echo = Curl(dir_ / "cert.pem", Url("/scada/Quintrel.dll/echo?tls=1"));
  ASSERT_EQ(echo.exit_code, 0) << echo.output << host_->stderr_text();
  const auto v = EchoLines(echo.output);
  EXPECT_EQ(v.at("var:HTTPS"), "on");
  EXPECT_EQ(v.at("query_string"), "tls=1");
  // The name in the URL is checked too, not only the address.
  const std::string port = std::to_string(host_->port());
  const auto file = Curl(dir_ / "cert.pem", "https://localhost:" + port + "/scada/index.html",
                         "--resolve localhost:" + port + ":127.0.0.1");
  EXPECT_EQ(file.exit_code, 0) << file.output;
  EXPECT_EQ(file.output, kIndex);
}

// The positive case above means something only if a certificate the client does not trust is refused.
TEST_F(TlsTest, ClientRefusesAnUntrustedCertificate) {
  ASSERT_TRUE(MakeCertificate(dir_ / "other.pem", dir_ / "other-key.pem", "localhost"));
  UseTls(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  const auto r = Curl(dir_ / "other.pem", Url("/scada/index.html"));
  EXPECT_EQ(r.exit_code, 60) << "curl's code for a certificate it cannot verify\n" << r.output;
  EXPECT_EQ(r.output.find(kIndex), std::string::npos);
  const auto plain = Get("http://127.0.0.1:" + std::to_string(host_->port()) + "/scada/index.html");
  EXPECT_NE(plain.status, 200) << "plain HTTP answered on the TLS port";
  // Neither refused handshake took the host down.
  const auto after = Curl(dir_ / "cert.pem", Url("/scada/index.html"));
  EXPECT_EQ(after.exit_code, 0) << after.output << host_->stderr_text();
  EXPECT_EQ(after.output, kIndex);
}

// What openssl s_client settled on with the given options: "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256", or ""
// when the handshake failed.
std::string Handshake(uint16_t port, const std::string& options) {
  const auto r = RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " " + options + " 2>&1");
  const size_t at = r.output.find("\nNew, ");
  if (at == std::string::npos) return "?? " + r.output;
  const std::string line = r.output.substr(at + 6, r.output.find('\n', at + 6) - at - 6);
  if (line.find("(NONE)") != std::string::npos) return "";
  const size_t cipher = line.find("Cipher is ");
  return line.substr(0, line.find(',')) + " " + line.substr(cipher + 10);
}

// As the nginx site: TLS 1.2 and 1.3 only, forward-secret AEAD suites only (no CBC, no CCM), and no
// renegotiation a client starts.
TEST_F(TlsTest, OffersOnlyTls12And13WithForwardSecretAeadSuites) {
  UseTls(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The old protocols need the client's security level lowered to be tried at all.
  const std::string legacy = " -cipher DEFAULT:@SECLEVEL=0";
  const std::vector<std::pair<std::string, std::string>> offers = {
      {"-tls1" + legacy, ""},
      {"-tls1_1" + legacy, ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM", ""},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", ""},
      {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", "TLSv1.3 TLS_AES_128_GCM_SHA256"},
      {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& [options, settled] : offers)
    EXPECT_EQ(Handshake(host_->port(), options), settled) << options;

  // "R" asks s_client to renegotiate; the request after it must find the connection ended.
  const auto renegotiated = RunCommand(
      "(printf 'R\\n'; sleep 2; printf 'GET /scada/index.html HTTP/1.1\\r\\nHost: h\\r\\nConnection: "
      "close\\r\\n\\r\\n'; sleep 2) | timeout 20 openssl s_client -connect 127.0.0.1:" +
      std::to_string(host_->port()) + " -tls1_2 2>&1");
  EXPECT_NE(renegotiated.output.find("RENEGOTIATING"), std::string::npos) << renegotiated.output;
  EXPECT_EQ(renegotiated.output.find(kIndex), std::string::npos) << "served after a renegotiation\n"
                                                                 << renegotiated.output;
  const auto after = Curl(dir_ / "cert.pem", Url("/scada/index.html"));
  EXPECT_EQ(after.output, kIndex) << host_->stderr_text();
}

// Every HTTPS answer, the extension's, a file and an error alike, keeps the browser to HTTPS.
TEST_F(TlsTest, EveryAnswerCarriesHsts) {
  UseTls(dir_ / "cert.pem", dir_ / "key.pem");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  for (const std::string path :
       {"/scada/index.html", "/scada/Quintrel.dll/echo", "/scada/none.html", "/scada/Quintrel.dll/error"}) {
    const auto r = Curl(dir_ / "cert.pem", Url(path), "-D -");
    ASSERT_EQ(r.exit_code, 0) << path << ": " << r.output;
    const std::string head = Lower(r.output.substr(0, r.output.find("\r\n\r\n") + 2));
    EXPECT_EQ(Count(head, "\r\nstrict-transport-security: max-age=63072000\r\n"), 1) << path << ":\n" << head;
    EXPECT_EQ(Count(head, "\r\nx-frame-options: sameorigin\r\n"), 1) << path << ":\n" << head;
  }
}

struct TlsFailure {
  std::string name;
  std::string cert;  // file names in the test folder
  std::string key;
  std::string log_part;  // "@" stands for the test folder
};

void PrintTo(const TlsFailure& c, std::ostream* os) {
  *os << c.name;
}

class TlsStartFailureTest : public TlsTest, public ::testing::WithParamInterface<TlsFailure> {};

TEST_P(TlsStartFailureTest, NamesTheFileAtFault) {
  const auto& c = GetParam();
  ASSERT_TRUE(MakeCertificate(dir_ / "other.pem", dir_ / "other-key.pem", "other"));
  WriteFile(dir_ / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  WriteFile(dir_ / "empty.pem", "");
  std::filesystem::create_directories(dir_ / "folder.pem");
  ASSERT_EQ(RunCommand("timeout 30 openssl pkey -in " + Quoted(dir_ / "key.pem") +
                       " -aes256 -passout pass:secret -out " + Quoted(dir_ / "encrypted-key.pem"))
                .exit_code,
            0);
  UseTls(dir_ / c.cert, dir_ / c.key);
  HostProcess host(dir_, config_);
  EXPECT_FALSE(host.Start());
  const std::string log = host.stderr_text();
  std::string expected = c.log_part;
  for (size_t p = expected.find('@'); p != std::string::npos; p = expected.find('@'))
    expected.replace(p, 1, dir_.path().string());
  EXPECT_NE(log.find("webhost: " + expected), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot listen"), std::string::npos) << "a TLS fault reported as an address one\n"
                                                          << log;
  EXPECT_EQ(log.find("listening"), std::string::npos) << log;
  EXPECT_EQ(Count(ReadFile(marker_), "version"), Count(ReadFile(marker_), "terminate"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsStartFailureTest,
    ::testing::Values(
        TlsFailure{"MissingCert", "no-such.pem", "key.pem",
                   "cannot read TlsCert @/no-such.pem: No such file or directory"},
        TlsFailure{"MissingKey", "cert.pem", "no-such.pem",
                   "cannot read TlsKey @/no-such.pem: No such file or directory"},
        TlsFailure{"CertIsAFolder", "folder.pem", "key.pem",
                   "cannot read TlsCert @/folder.pem: Is a directory"},
        TlsFailure{"CertNotBase64", "junk.pem", "key.pem", "TlsCert @/junk.pem: no PEM certificate ("},
        TlsFailure{"CertEmpty", "empty.pem", "key.pem", "TlsCert @/empty.pem: no PEM certificate ("},
        TlsFailure{"KeyGivenAsCert", "key.pem", "key.pem", "TlsCert @/key.pem: no PEM certificate ("},
        TlsFailure{"CertGivenAsKey", "cert.pem", "cert.pem",
                   "TlsKey @/cert.pem: no PEM private key without a passphrase ("},
        TlsFailure{"EncryptedKey", "cert.pem", "encrypted-key.pem",
                   "TlsKey @/encrypted-key.pem: no PEM private key without a passphrase ("},
        TlsFailure{"KeyOfAnotherCert", "cert.pem", "other-key.pem",
                   "TlsKey @/other-key.pem does not belong to TlsCert @/cert.pem"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
