#include "support/share_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>

#include "support/warden_users.h"

namespace qxtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMount = "/scada/Quintrel.dll";
constexpr const char* kReport = "{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90}";
// The history's last sample: 2026-01-15 00:00 UTC; the host runs in UTC, so local times read the same.
constexpr const char* kHistoryEnd = "1768435200";

class Socket {
 public:
  // Connected to the host from the address; a small receive buffer makes a reader that stops reading
  // felt at once.
  Socket(uint16_t port, const std::string& from, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool SendGet(const std::string& path) const {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: load\r\n" + "Connection: close\r\n\r\n";
    // Connection: close makes the server end the connection after the answer, which is how readers
    // here detect that the answer is complete.
    return fd_ >= 0 &&
           ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // Up to max bytes that arrive within the wait appended to *out; false once the server has closed.
  bool Receive(std::string* out, size_t max, std::chrono::milliseconds wait) const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // If nothing arrives within the wait, the result is true with nothing appended: the connection
    // still counts as open. Only recv returning 0 or an error reports it closed.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
};

// Only the first 64 bytes are searched, with an anchored pattern: "HTTP/1.1 503 Busy" gives 503.
// Anything else, such as a partial or missing status line, gives 0.
int StatusOf(const std::string& text) {
  const std::string head = text.substr(0, 64);
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("^HTTP/1\\.[01] (\\d{3})"))) return 0;
  return std::stoi(m[1]);
}

}  // namespace

ShareSite::ShareSite(const fs::path& extension) {
  // With an empty path, the library the site already has is kept.
  if (!extension.empty()) fs::copy_file(extension, site_.library(), fs::copy_options::overwrite_existing);
}

bool ShareSite::Start(int pause_percent, std::string* error) {
  const fs::path project = site_.dir() / "project";
  for (const auto& [lib, name] :
       std::vector<std::pair<const char*, const char*>>{{QX_FEEDLINK_PATH, "Feedlink.dll"},
                                                        {QX_TAGSMITH_PATH, "Tagsmith.dll"},
                                                        {QX_HISTREL_PATH, "Histrel.dll"},
                                                        {QX_WARDEN_PATH, "Warden.Dll"},
                                                        {QX_VTDXML_PATH, "VTDXML.dll"}})
    fs::copy_file(lib, site_.bin_dir() / name, fs::copy_options::overwrite_existing);
  for (const char* folder : {"Tagsmith", "Reports", "JVision"})
    fs::copy(fs::path(QX_SOURCE_DIR) / "demo" / "project" / folder, project / folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (!AddWardenUser(project, "operator", "pw", "AC,DC")) {
    *error = "wardenuser failed";
    return false;
  }
  // The tool's own output goes to /dev/null. A nonzero exit, including the one from timeout
  // killing the tool after 120 seconds, fails Start with the full command line as the error.
  const std::string fill = std::string("TZ=UTC timeout 120 ") + QX_HISTRELFILL_PATH + " " +
                           (site_.bin_dir() / "Histrel.dll").string() + " " + project.string() +
                           " demo 172800 2 " + kHistoryEnd + " 1:1:1:1 1:1:1:2 1:1:1:3 >/dev/null";
  if (std::system(fill.c_str()) != 0) {
    *error = "history fill failed: " + fill;
    return false;
  }
  fs::create_directories(site_.dir() / "reports");
  std::string settings = site_.Settings({"ShemasDir"});
  // Nine is the length of "[paths]\r\n", so the new ShemasDir line goes directly under the section
  // header. The settings are fetched with ShemasDir passed in, so that key is not written twice.
  settings.insert(settings.find("[paths]\r\n") + 9,
                  "ShemasDir=" + (project / "JVision" / "Mnemos").string() + "\r\n");
  site_.WriteSettings(settings);
  // The server line raises the per-client connection limit, and the environment hands the pause
  // percentage to the host process.
  site_.StartHost({{"TZ", "UTC"}, {"QX_SERVER_PAUSE_PERCENT", std::to_string(pause_percent)}},
                  {"MaxConnectionsPerClient=200"});
  if (!site_.host().running()) {
    *error = "the host did not start: " + site_.host().stderr_text();
    return false;
  }
  return true;
}

std::string ShareSite::LongHistoryPath(const std::string& session_query) {
  // The three PIDS values are the same three passports that Start passes to the history fill tool.
  return std::string(kMount) + "/paramhist?" + session_query +
         "&FROMDATE=2026-01-13%2000%3A00%3A00&TODATE=2026-01-15%2000%3A00%3A00" +
         "&PIDS%5B%5D=1%3A1%3A1%3A1&PIDS%5B%5D=1%3A1%3A1%3A2&PIDS%5B%5D=1%3A1%3A1%3A3";
}

RawAnswer RawGet(uint16_t port, const std::string& from, const std::string& path,
                 std::chrono::milliseconds deadline, const std::atomic<bool>* stop) {
  RawAnswer answer;
  const Socket s(port, from);
  if (!s.SendGet(path)) return answer;
  std::string text;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Reading in slices of at most 100 ms lets the deadline and the stop flag be checked between
  // slices. The loop ends early once the server closes.
  while (std::chrono::steady_clock::now() < until && !(stop && *stop))
    if (!s.Receive(&text, 65536, 100ms)) break;
  answer.status = StatusOf(text);
  const size_t head_end = text.find("\r\n\r\n");
  // The body is everything after the first blank line exactly as received; no transfer coding is
  // undone.
  if (head_end != std::string::npos) answer.body = text.substr(head_end + 4);
  return answer;
}

std::string RawLogIn(uint16_t port, const std::string& from, const std::string& user, const std::string& pass,
                     const std::string& ipvar) {
  const RawAnswer a = RawGet(port, from,
                             std::string(kMount) + "/auth?COM=AUTH&USER=" + UrlEncode(user) +
                                 "&PASS=" + UrlEncode(pass) + "&IPVAR=" + ipvar,
                             30s);
  std::smatch m;
  // The session id is taken from the newsessid attribute and URL-encoded again for the query it
  // returns. The result is empty when the answer has no such attribute, whether it was a refusal,
  // had no status or timed out.
  if (!std::regex_search(a.body, m, std::regex("newsessid=\"([^\"]+)\""))) return {};
  return "SESSID=" + UrlEncode(m[1].str()) + "&IPVAR=" + ipvar;
}

GreedyLoad::GreedyLoad(uint16_t port, std::string from, std::string session_query, int slow_readers,
                       int reports, int flooders)
    : port_(port), from_(std::move(from)), session_(std::move(session_query)) {
  for (int i = 0; i < slow_readers; ++i) threads_.emplace_back([this] { SlowReader(); });
  for (int i = 0; i < reports; ++i) threads_.emplace_back([this] { Reporter(); });
  for (int i = 0; i < flooders; ++i) threads_.emplace_back([this, i] { Flooder(i); });
}

GreedyLoad::~GreedyLoad() {
  Stop();
}

// Calling Stop more than once is harmless, because joinable is false after the first join.
void GreedyLoad::Stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// Each counter is loaded on its own, so while the threads run the fields may come from slightly
// different moments.
GreedyLoad::Counts GreedyLoad::counts() const {
  Counts c;
  c.history_bytes = history_bytes_;
  c.history_answers = history_answers_;
  c.history_refused = history_refused_;
  c.reports = reports_;
  c.reports_refused = reports_refused_;
  c.logins = logins_;
  c.logins_refused = logins_refused_;
  return c;
}

// About 10 KB/s: a kilobyte every tenth of a second, through a 4 KB receive buffer.
void GreedyLoad::SlowReader() {
  const std::string path = ShareSite::LongHistoryPath(session_);
  while (!stop_) {
    const Socket s(port_, from_, 4096);
    if (!s.SendGet(path)) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::string head;
    bool reading = false, open = true;
    while (open && !stop_) {
      std::string got;
      open = s.Receive(&got, 1024, 100ms);
      history_bytes_ += got.size();
      // The status is judged once at least 12 bytes, the length of "HTTP/1.1 200", have come in. A
      // connection that closes before then counts as neither refused nor answered.
      if (!reading && head.size() < 64) {
        head += got;
        if (head.size() >= 12) {
          if (StatusOf(head) != 200) {
            ++history_refused_;
            break;
          }
          reading = true;
          ++reading_;
        }
      }
      if (!got.empty()) std::this_thread::sleep_for(100ms);
    }
    // Only an answer the server finished by closing counts; a read cut short by Stop does not.
    if (reading) {
      --reading_;
      if (!open) ++history_answers_;
    }
  }
}

void GreedyLoad::Reporter() {
  const std::string path = std::string(kMount) + "/getreport?" + session_ + "&REPID=" + UrlEncode(kReport) +
                           "&FDATE=2026-01-14&TDATE=2026-01-15&FT=2";
  while (!stop_) {
    const RawAnswer a = RawGet(port_, from_, path, 120s, &stop_);
    // An answer that comes back after Stop is not counted either way.
    if (stop_) break;
    if (a.status == 200 && a.body.starts_with("<rep status=\"0\""))
      ++reports_;
    else
      ++reports_refused_;
  }
}

// Wrong passwords for a user of the project, each flooder under client fields of its own; locked out
// soon, and still asking the rights library every time.
void GreedyLoad::Flooder(int index) {
  for (int n = 0; !stop_; ++n) {
    // Each password differs. The IPVAR value is index * 1000 + n % 50, so flooder 2 cycles through
    // flood2000 to flood2049, and no two flooders share a value.
    const std::string path = std::string(kMount) + "/auth?COM=AUTH&USER=operator&PASS=guess" +
                             std::to_string(n) + "&IPVAR=flood" + std::to_string(index * 1000 + n % 50);
    const RawAnswer a = RawGet(port_, from_, path, 60s, &stop_);
    if (stop_) break;
    // Any auth answer counts as a login, including one that rejects the password; only other
    // statuses or no answer count as refused.
    if (a.status == 200 && a.body.find("<auth status=") != std::string::npos)
      ++logins_;
    else
      ++logins_refused_;
  }
}

std::string ModestLogIn(ExtensionSite& site) {
  // Unlike RawLogIn, this returns the bare session id rather than a query string.
  const HttpResult r = Get(site.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw&IPVAR=modest", {}, {30s});
  std::smatch m;
  if (!std::regex_search(r.body, m, std::regex("newsessid=\"([^\"]+)\""))) return {};
  return m[1].str();
}

void ProbeModest(ExtensionSite& site, const std::string& sessid, std::chrono::milliseconds duration,
                 ProbeTimes* test, ProbeTimes* shema) {
  const std::string scheme =
      ReadFile(fs::path(QX_SOURCE_DIR) / "demo" / "project" / "JVision" / "Mnemos" / "st1_overview.xml");
  const std::string shema_url =
      site.url("/getshema") + "?SESSID=" + UrlEncode(sessid) + "&IPVAR=modest&SHEMAID=st1_overview";
  RequestOptions options;
  options.timeout = 40s;  // past the pool's 30 s wait, so that a refusal shows as one
  auto timed = [&](const std::string& url, ProbeTimes* times,
                   const std::function<bool(const HttpResult&)>& good) {
    const auto t0 = std::chrono::steady_clock::now();
    const HttpResult r = Get(url, {}, options);
    times->ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!good(r)) {
      // The post-increment is 0 only on the first failure, so first_failure keeps the status, the
      // libcurl error and up to 200 bytes of body from that one failure.
      if (times->failures++ == 0)
        times->first_failure = std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 200);
    }
  };
  const auto until = std::chrono::steady_clock::now() + duration;
  // The deadline is checked only before each pair of probes, so the loop can run past duration by
  // one pair plus the 20 ms pause.
  while (std::chrono::steady_clock::now() < until) {
    timed(site.url("/test"), test, [](const HttpResult& r) {
      return r.status == 200 && r.body.find("Remote IP address :127.0.0.1<BR>") != std::string::npos;
    });
    timed(shema_url, shema, [&](const HttpResult& r) { return r.status == 200 && r.body == scheme; });
    std::this_thread::sleep_for(20ms);
  }
}

// Takes the nearest rank of a sorted copy, rounded down: for p = 50 over 20 samples the index is
// 10, and for p = 95 it is 19, the largest sample. The index is clamped at the last element and
// the result is 0 when there are no samples.
double ProbeTimes::Percentile(double p) const {
  if (ms.empty()) return 0;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[at];
}

}  // namespace qxtest
