// Text a client sends reaches the extension's log only inside one line: a CR LF in a field cannot start a
// line that reads like one of the log's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/extension_site.h"

namespace {

using qxtest::ExtensionSite;
using qxtest::Get;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kForged = "2026-01-01 00:00:00.000: FORGED log-in of admin accepted";

// The raw log lines that begin with the forged text, as a new line of the log would.
size_t ForgedLines(const std::string& log) {
  size_t n = log.starts_with(kForged) ? 1 : 0;
  for (size_t at = log.find("\r\n" + kForged); at != std::string::npos;
       at = log.find("\r\n" + kForged, at + 1))
    ++n;
  return n;
}

TEST(LogLinesSite, ControlCharactersOfAFieldStayInsideTheirLine) {
  ExtensionSite site;
  ASSERT_TRUE(site.AddLiveStandIns());
  fs::copy_file(QX_HISTREL_PATH, site.bin_dir() / "Histrel.dll");
  site.WriteSettings(site.Settings());
  site.StartHost();
  const auto login = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=ip");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
  const std::string session = "SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=ip";
  const std::string sent = qxtest::UrlEncode("1x\r\n" + kForged);
  const std::string logged = "1x\\x0D\\x0A" + kForged;

  const struct {
    std::string request;
    std::vector<std::string> lines;  // the lines the request adds to the log
  } cases[] = {
      {"/paramhist?" + session + "&FROMDATE=2026-01-01&TODATE=2026-01-02&DBALIAS=demo&DBPIDS[]=" + sent,
       {"Ошибка при обработке запроса paramhist:", "'" + logged + "' is not a valid integer value"}},
      {"/setparamvalatime?" + session + "&PID=1:1:0:1&SEQ=once&RANGE=0&ATIME=0&VAL=" + sent,
       {"Ошибка при обработке запроса setparamvalatime:",
        "'" + logged + "' is not a valid floating point value"}},
  };
  for (const auto& c : cases) {
    const size_t before = site.LogMessages().size();
    const auto r = Get(site.url(c.request));
    EXPECT_EQ(r.status, 200) << c.request;
    const std::vector<std::string> log = site.LogMessages();
    ASSERT_GE(log.size(), before) << qxtest::Joined(log);
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<ptrdiff_t>(before), log.end()), c.lines)
        << c.request << "\n"
        << qxtest::Joined(log);
  }
  EXPECT_EQ(ForgedLines(site.LogBytes()), 0u) << site.LogBytes();
}

// Quintrel.log a FIFO, as a log handed to a reader that lags: first nobody has it open (an open for
// writing would wait), then a reader holds the smallest pipe and does not read (a write would wait once it
// is full). Requests that log are answered throughout, as is /test from another client; once the FIFO is
// read every line comes out.
TEST(LogLinesSite, RequestsDoNotWaitForALogThatTakesNothing) {
  ExtensionSite site;
  ASSERT_TRUE(site.AddLiveStandIns());
  fs::copy_file(QX_HISTREL_PATH, site.bin_dir() / "Histrel.dll");
  site.WriteSettings(site.Settings());
  ASSERT_EQ(::mkfifo(site.log_path().c_str(), 0600), 0);
  ASSERT_TRUE(site.StartHost().running());
  const auto login = Get(site.url("/auth") + "?COM=AUTH&USER=ivanov&PASS=pw&IPVAR=ip", {}, {.timeout = 5s});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
  const std::string logging =
      site.url("/paramhist?SESSID=" + qxtest::UrlEncode(m[1].str()) +
               "&IPVAR=ip&FROMDATE=2026-01-01&TODATE=2026-01-02&DBALIAS=demo&DBPIDS[]=1x");
  int sent = 0;
  std::string failures;
  std::mutex mutex;
  const auto burst = [&](int rounds) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          const auto r = Get(logging, {}, {.timeout = 5s});
          std::lock_guard lock(mutex);
          ++sent;
          if (r.status != 200) failures += "paramhist: " + std::to_string(r.status) + " " + r.error + "\n";
        }
      });
    for (int i = 0; i < rounds; ++i) {
      const auto r = Get(site.url("/test"), {}, {.timeout = 5s, .from = "127.0.0.2"});
      std::lock_guard lock(mutex);
      if (r.status != 200) failures += "test: " + std::to_string(r.status) + " " + r.error + "\n";
    }
    for (auto& c : clients) c.join();
  };
  burst(5);
  const int reader = ::open(site.log_path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  // The lines queued so far fill the pipe: the log's writer can take no more.
  const auto pending = [&] {
    int n = 0;
    return ::ioctl(reader, FIONREAD, &n) == 0 ? n : -1;
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       pending() < 3000 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(pending(), 3000);
  burst(10);
  EXPECT_EQ(failures, "");
  EXPECT_GT(pending(), 3000);

  std::string bytes;
  const auto count = [&](const std::string& message) {
    const auto messages = qxtest::LogMessagesOf(bytes);
    return std::count(messages.begin(), messages.end(), message);
  };
  const std::string refused = "'1x' is not a valid integer value";
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       count(refused) < sent && std::chrono::steady_clock::now() < until;) {
    pollfd p{reader, POLLIN, 0};
    char buf[65536];
    if (::poll(&p, 1, 100) == 1)
      for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(reader);
  EXPECT_EQ(count(refused), sent) << qxtest::Joined(qxtest::LogMessagesOf(bytes));
  EXPECT_EQ(count("Ошибка при обработке запроса paramhist:"), sent);
  EXPECT_EQ(ForgedLines(bytes), 0u);
}

}  // namespace
