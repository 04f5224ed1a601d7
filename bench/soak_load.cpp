// The soak's mixed load on the extension over loopback: one thread per kind of request, each with a session
// of its own where the kind needs one, for a fixed time. Every answer is sorted into an outcome ("ok" when it
// is the answer that kind expects, otherwise the HTTP status, the status code inside the answer, a connection
// error or a timeout); the counts per kind and outcome go to stdout at the end and to stderr every minute.
//   soak_load BASE_URL USER PASSWORD SECONDS
// BASE_URL is the extension's mount (http://127.0.0.1:port/scada/Quintrel.dll); USER may write analog and
// discrete values. Exits 2 on bad arguments or when the first log-in fails, 0 otherwise: judging the counts
// is the caller's business.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> g_stop{false};
std::mutex g_stop_mutex;
std::condition_variable g_stop_cv;

// Waits between requests; wakes at once when the run is over. False then.
bool Pause(milliseconds ms) {
  std::unique_lock lock(g_stop_mutex);
  return !g_stop_cv.wait_for(lock, ms, [] { return g_stop.load(); });
}

class Counts {
 public:
  void Add(const std::string& kind, const std::string& outcome) {
    if (outcome == "aborted") return;
    std::lock_guard lock(mutex_);
    ++counts_[kind][outcome];
  }
  // "kind total ok=N outcome=N ..." a line per kind.
  std::string Table() {
    std::lock_guard lock(mutex_);
    std::string out;
    long all = 0, bad = 0;
    for (const auto& [kind, outcomes] : counts_) {
      long total = 0;
      for (const auto& [outcome, n] : outcomes) total += n;
      all += total;
      char head[96];
      std::snprintf(head, sizeof head, "%-14s %8ld", kind.c_str(), total);
      out += head;
      for (const auto& [outcome, n] : outcomes) {
        out += "  " + outcome + "=" + std::to_string(n);
        if (outcome != "ok" && !kind.starts_with("bad-")) bad += n;
      }
      out += "\n";
    }
    out += "total " + std::to_string(all) + " requests, " + std::to_string(bad) +
           " not ok outside the bad-* kinds\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, long>> counts_;
};

Counts g_counts;

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Ends a long poll at once when the run is over.
int Abort(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_stop.load() ? 1 : 0;
}

struct Answer {
  CURLcode error = CURLE_OK;
  bool aborted = false;  // cut off by the end of the run: not counted
  long status = 0;
  std::string body;
  std::string headers;

  // The value of the header NAME (lower case), or empty.
  std::string Header(const std::string& name) const {
    size_t line = 0;
    while (line < headers.size()) {
      size_t end = headers.find("\r\n", line);
      if (end == std::string::npos) end = headers.size();
      const size_t colon = headers.find(':', line);
      if (colon != std::string::npos && colon < end && colon - line == name.size()) {
        std::string key = headers.substr(line, colon - line);
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) {
          size_t begin = colon + 1;
          while (begin < end && headers[begin] == ' ') ++begin;
          return headers.substr(begin, end - begin);
        }
      }
      line = end + 2;
    }
    return "";
  }
};

// One keep-alive connection per thread. libcurl sends no User-Agent, and a session belongs to the User-Agent
// it logged in with, so every request of a thread matches its log-in.
class Http {
 public:
  Http() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, Abort);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  }
  ~Http() { curl_easy_cleanup(curl_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  Answer Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return Perform(url, nullptr, headers);
  }
  Answer Post(const std::string& url, const std::string& body) { return Perform(url, &body, {}); }

 private:
  Answer Perform(const std::string& url, const std::string* body, const std::vector<std::string>& headers) {
    Answer a;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &a.headers);
    if (body) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    a.error = curl_easy_perform(curl_);
    a.aborted = a.error == CURLE_ABORTED_BY_CALLBACK && g_stop.load();
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
    return a;
  }

  CURL* curl_;
};

std::string UrlEncode(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> Attribute(const std::string& text, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + key.size();
  const size_t end = text.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(begin, end - begin);
}

// The transport's part of an outcome; empty when an HTTP answer came.
std::string TransportOutcome(const Answer& a) {
  if (a.aborted) return "aborted";
  if (a.error == CURLE_OPERATION_TIMEDOUT) return "timeout";
  if (a.error == CURLE_COULDNT_CONNECT) return "connect-error";
  if (a.error != CURLE_OK) return "curl-" + std::to_string(static_cast<int>(a.error));
  return "";
}

// "ok" when the answer is a 200 whose first ATTR is "0", else what it was.
std::string XmlOutcome(const Answer& a, const std::string& attr = "status") {
  if (std::string t = TransportOutcome(a); !t.empty()) return t;
  if (a.status != 200) return "http" + std::to_string(a.status);
  const std::optional<std::string> status = Attribute(a.body, attr);
  if (!status) return a.body.empty() ? "empty" : "no-" + attr;
  return *status == "0" ? "ok" : attr + *status;
}

std::string UtcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Options {
  std::string base, user, password;
};

// A thread's session: logs in on first use and again when the extension no longer knows it.
class Session {
 public:
  Session(const Options& o, Http& http, std::string ip_var)
      : o_(o), http_(http), ip_var_(std::move(ip_var)) {}

  // The SESSID and IPVAR fields, URL-encoded; empty when the log-in failed (counted as "session-login").
  std::string Fields() {
    if (sessid_.empty()) {
      const Answer a = http_.Get(o_.base + "/auth?COM=AUTH&USER=" + UrlEncode(o_.user) +
                                 "&PASS=" + UrlEncode(o_.password) + "&IPVAR=" + ip_var_);
      const std::string outcome = XmlOutcome(a);
      g_counts.Add("session-login", outcome);
      if (outcome != "ok") return "";
      sessid_ = Attribute(a.body, "newsessid").value_or("");
      if (sessid_.empty()) return "";
    }
    return "SESSID=" + UrlEncode(sessid_) + "&IPVAR=" + ip_var_;
  }
  // After an answer that says the session is unknown (status 2, or 401 for schemes): the next request logs in
  // again. Actions that do not touch the session let it expire while it is in use.
  void Check(const std::string& outcome) {
    if (outcome == "status2" || outcome == "val2" || outcome == "http401") sessid_.clear();
  }

 private:
  const Options& o_;
  Http& http_;
  std::string ip_var_;
  std::string sessid_;
};

// Runs BODY until the run is over, pausing PAUSE between rounds.
void Loop(milliseconds pause, const std::function<void()>& body) {
  do body();
  while (Pause(pause));
}

void LogIns(const Options& o) {
  Http http;
  long round = 0;
  std::string last;
  Loop(milliseconds(500), [&] {
    // Rotating IPVARs keep each address variant below the extension's cap on sessions.
    const std::string ip_var = "login" + std::to_string(round % 100);
    Answer a = http.Get(o.base + "/auth?COM=AUTH&USER=" + UrlEncode(o.user) +
                        "&PASS=" + UrlEncode(o.password) + "&IPVAR=" + ip_var);
    std::string outcome = XmlOutcome(a);
    g_counts.Add("login", outcome);
    if (outcome == "ok") last = Attribute(a.body, "newsessid").value_or("");
    if (round % 3 == 0 && !last.empty()) {
      a = http.Get(o.base + "/auth?COM=RESTORE&SESSID=" + UrlEncode(last) + "&IPVAR=" + ip_var);
      g_counts.Add("restore", XmlOutcome(a));
    }
    // A wrong password: refused (1), then locked out (3) once the failures pass the limit.
    if (round % 10 == 0) {
      a = http.Get(o.base + "/auth?COM=AUTH&USER=" + UrlEncode(o.user) + "&PASS=wrong&IPVAR=wrongpw");
      const std::string status = XmlOutcome(a);
      g_counts.Add("login-wrong", status == "status1" || status == "status3" ? "ok" : status);
    }
    ++round;
  });
}

void FullPolls(const Options& o) {
  Http http;
  Session s(o, http, "full");
  Loop(milliseconds(50), [&] {
    const std::string f = s.Fields();
    if (f.empty()) return;
    const std::string outcome = XmlOutcome(http.Get(o.base + "/paramval?TYPE=FULL&" + f));
    g_counts.Add("paramval-full", outcome);
    s.Check(outcome);
  });
}

// The change journal's last number as the update answers gave it: how many changes the run made.
std::atomic<long> g_last_topoint{0};

// Long polls that follow topoint, as a page does.
void UpdatePolls(const Options& o, int index) {
  Http http;
  Session s(o, http, "upd" + std::to_string(index));
  long topoint = 0;
  Loop(milliseconds(0), [&] {
    const std::string f = s.Fields();
    if (f.empty()) {
      Pause(milliseconds(500));
      return;
    }
    const Answer a = http.Get(o.base + "/paramval?TYPE=UPD&FROMPOINT=" + std::to_string(topoint) + "&" + f);
    if (g_stop.load()) return;
    const std::string outcome = XmlOutcome(a);
    g_counts.Add("paramval-upd", outcome);
    s.Check(outcome);
    if (outcome == "ok") {
      if (const auto next = Attribute(a.body, "topoint")) {
        topoint = std::strtol(next->c_str(), nullptr, 10);
        g_last_topoint = topoint;
      }
    } else {
      Pause(milliseconds(200));
    }
  });
}

void Writes(const Options& o) {
  Http http;
  Session s(o, http, "write");
  std::mt19937 random(7);
  long round = 0;
  Loop(milliseconds(100), [&] {
    const std::string f = s.Fields();
    if (f.empty()) return;
    std::string query;
    if (round % 2 == 0) {
      char value[32];
      std::snprintf(value, sizeof value, "%.3f", 0.2 + (random() % 1000) / 1000.0);
      query = "PID=1:1:1:1&VAL=" + std::string(value);
    } else {
      query = "PID=1:2:1:6&VAL=" + std::to_string(round / 2 % 2);
    }
    const std::string outcome = XmlOutcome(http.Get(o.base + "/setparamval?" + query + "&" + f), "val");
    g_counts.Add("setparamval", outcome);
    s.Check(outcome);
    ++round;
  });
}

void Schemes(const Options& o) {
  // The user may open all but st2_overview: that one is refused with the "no access" scheme.
  static const char* const kIds[] = {"st1_overview", "st1_pumps", "st1_valves", "st2_overview", "alarms"};
  Http http;
  Session s(o, http, "shema");
  struct Validator {
    std::string etag, modified;
  };
  std::map<std::string, Validator> validators;
  long round = 0;
  Loop(milliseconds(100), [&] {
    const std::string f = s.Fields();
    if (f.empty()) return;
    const std::string id = kIds[round % std::size(kIds)];
    const bool denied = id == "st2_overview";
    // Every other fetch of a permitted scheme revalidates what the last one gave.
    Validator& v = validators[id];
    const bool revalidate = !denied && (round / std::size(kIds)) % 2 == 1 && !v.etag.empty();
    std::vector<std::string> headers;
    if (revalidate) headers = {"If-None-Match: " + v.etag, "If-Modified-Since: " + v.modified};
    const Answer a = http.Get(o.base + "/getshema?" + f + "&SHEMAID=" + id, headers);
    std::string outcome = TransportOutcome(a);
    const long expected = denied ? 403 : revalidate ? 304 : 200;
    if (outcome.empty())
      outcome = a.status == expected && (expected == 304 || !a.body.empty())
                    ? "ok"
                    : "http" + std::to_string(a.status);
    if (a.status == 200) v = {a.Header("etag"), a.Header("last-modified")};
    g_counts.Add(denied ? "getshema-403" : revalidate ? "getshema-304" : "getshema", outcome);
    s.Check(outcome);
    ++round;
  });
}

void History(const Options& o) {
  Http http;
  Session s(o, http, "hist");
  Loop(milliseconds(200), [&] {
    const std::string f = s.Fields();
    if (f.empty()) return;
    const std::time_t now = std::time(nullptr);
    const std::string url = o.base + "/paramhist?" + f + "&FROMDATE=" + UrlEncode(UtcText(now - 6 * 3600)) +
                            "&TODATE=" + UrlEncode(UtcText(now)) + "&PIDS[]=1:1:1:1&PIDS[]=1:1:1:2";
    const std::string outcome = XmlOutcome(http.Get(url));
    g_counts.Add("paramhist", outcome);
    s.Check(outcome);
  });
}

// The events come through the Firebird server that the soak stops twice: errors while it is down are the
// point, so they are counted like any other outcome.
// The spans of the run in which the event list failed, in UTC clock time, for the report.
std::mutex g_spans_mutex;
std::string g_event_spans;
Clock::time_point g_start;

std::string ClockText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

void Events(const Options& o) {
  Http http;
  Session s(o, http, "events");
  std::optional<std::string> failing_since;
  long failures = 0;
  auto close_span = [&] {
    char line[128];
    std::snprintf(line, sizeof line, "eventlist failing from %s to %s UTC (%ld answers)\n",
                  failing_since->c_str(), ClockText().c_str(), failures);
    std::lock_guard lock(g_spans_mutex);
    g_event_spans += line;
    failing_since.reset();
    failures = 0;
  };
  Loop(milliseconds(200), [&] {
    const std::string f = s.Fields();
    if (f.empty()) return;
    const std::time_t now = std::time(nullptr);
    const std::string url = o.base + "/eventlist?" + f + "&FROMDATE=" + UrlEncode(UtcText(now - 86400)) +
                            "&TODATE=" + UrlEncode(UtcText(now));
    const std::string outcome = XmlOutcome(http.Get(url));
    g_counts.Add("eventlist", outcome);
    s.Check(outcome);
    if (outcome == "aborted") return;
    if (outcome != "ok") {
      if (!failing_since) failing_since = ClockText();
      ++failures;
    } else if (failing_since) {
      close_span();
    }
  });
  if (failing_since) close_span();
}

void Pages(const Options& o) {
  Http http;
  Loop(milliseconds(200), [&] {
    const Answer a = http.Get(o.base + "/ShowPage?mnemo/pumps.htm");
    std::string outcome = TransportOutcome(a);
    if (outcome.empty()) {
      if (a.status != 200)
        outcome = "http" + std::to_string(a.status);
      else
        outcome = a.body.find("<#") == std::string::npos && a.body.find("</html>") != std::string::npos
                      ? "ok"
                      : "unfilled";
    }
    g_counts.Add("showpage", outcome);
  });
}

// Slow by nature (the report server's pauses); a report every few seconds.
void Reports(const Options& o) {
  Http http;
  Session s(o, http, "report");
  long round = 0;
  Loop(milliseconds(3000), [&] {
    const std::string f = s.Fields();
    if (f.empty()) return;
    const std::string url = o.base + "/getreport?" + f +
                            "&REPID=" + UrlEncode("{6F1D2C3A-9B8E-4A7D-8C61-2E5F4B3A1D90}") + "&FNAME=soak" +
                            std::to_string(round++ % 4) + ".html&FDATE=2020-01-01&TDATE=2100-01-01&FT=0";
    const std::string outcome = XmlOutcome(http.Get(url));
    g_counts.Add("getreport", outcome);
    s.Check(outcome);
  });
}

// Sends TEXT on a fresh connection and reads to the end: the status line's code, or "closed".
std::string Raw(const std::string& host, int port, const std::string& text, bool read_answer = true) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket-error";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string outcome;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    outcome = "connect-error";
  } else {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (!read_answer) {
      outcome = "ok";
    } else {
      std::string answer;
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        outcome = "timeout";
      else if (answer.starts_with("HTTP/1.") && answer.size() >= 12)
        outcome = "http" + answer.substr(9, 3);
      else
        outcome = "closed";
    }
  }
  close(fd);
  return outcome;
}

// Requests no client should send. Each kind is counted by what came back; a bad request is "ok" when the
// answer is the refusal expected of it.
void BadRequests(const Options& o) {
  Http http;
  Session s(o, http, "bad");
  const std::string prefix = "http://";
  const std::string hostport = o.base.substr(prefix.size(), o.base.find('/', prefix.size()) - prefix.size());
  const std::string host = hostport.substr(0, hostport.find(':'));
  const int port = std::atoi(hostport.substr(hostport.find(':') + 1).c_str());
  const std::string mount = o.base.substr(prefix.size() + hostport.size());
  const std::string big_field(64 * 1024, 'A');
  const std::string big_body(2 * 1024 * 1024, 'B');
  long round = 0;
  auto http_is = [](const Answer& a, long status) {
    std::string t = TransportOutcome(a);
    if (!t.empty()) return t;
    return a.status == status ? std::string("ok") : "http" + std::to_string(a.status);
  };
  Loop(milliseconds(50), [&] {
    switch (round++ % 9) {
      case 0:
        g_counts.Add("bad-action", http_is(http.Get(o.base + "/nosuchaction?x=1"), 404));
        break;
      case 1: {
        const std::string outcome = XmlOutcome(http.Get(o.base + "/paramval?TYPE=FULL&SESSID=bm9wZQ=="));
        g_counts.Add("bad-sessid", outcome == "status2" ? "ok" : outcome);
        break;
      }
      case 2: {
        const std::string f = s.Fields();
        if (f.empty()) break;
        // Broken escapes, an empty name, a field without "=", a date that is no date.
        const Answer a =
            http.Get(o.base + "/eventlist?" + f + "&FROMDATE=%ZZ%&TODATE=%3Cx%3E&=&FILTER[]=((&SORT");
        g_counts.Add("bad-fields", XmlOutcome(a));
        break;
      }
      case 3: {
        const std::string f = s.Fields();
        if (f.empty()) break;
        const Answer a = http.Get(o.base + "/setparamval?" + f + "&PID=9:9:9:9:9&VAL=abc");
        const std::string outcome = XmlOutcome(a, "val");
        g_counts.Add("bad-write", outcome == "val-1" || outcome == "val255" ? "ok" : outcome);
        break;
      }
      case 4: {
        const std::string outcome = Raw(host, port,
                                        "GET " + mount + "/paramval?TYPE=FULL&X=" + big_field +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        g_counts.Add("bad-oversize-url", outcome == "http414" || outcome == "http431" ? "ok" : outcome);
        break;
      }
      case 5: {
        const Answer a = http.Post(o.base + "/paramval", big_body);
        g_counts.Add("bad-oversize-body", http_is(a, 413));
        break;
      }
      case 6: {
        const std::string outcome = Raw(host, port, "\x01\x02 NOT HTTP AT ALL\r\n\r\n");
        g_counts.Add("bad-garbage", outcome == "http400" ? "ok" : outcome);
      } break;
      case 7:
        // A client that goes away in the middle of its headers.
        g_counts.Add(
            "bad-truncated",
            Raw(host, port, "GET " + mount + "/paramval?TYPE=FULL HTTP/1.1\r\nHost: x\r\nX-Half: ", false));
        break;
      case 8: {
        // Out of the site: an empty page.
        const Answer a = http.Get(o.base + "/ShowPage?../../../etc/passwd");
        std::string outcome = TransportOutcome(a);
        if (outcome.empty())
          outcome =
              a.status == 200 && a.body.empty() ? "ok" : "http" + std::to_string(a.status) + "-with-body";
        g_counts.Add("bad-page-path", outcome);
        break;
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: soak_load BASE_URL USER PASSWORD SECONDS\n");
    return 2;
  }
  const Options o{argv[1], argv[2], argv[3]};
  const long seconds = std::strtol(argv[4], nullptr, 10);
  if (seconds <= 0) {
    std::fprintf(stderr, "soak_load: SECONDS must be positive\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  {
    Http http;
    Session probe(o, http, "probe");
    if (probe.Fields().empty()) {
      std::fprintf(stderr, "soak_load: the first log-in failed\n");
      return 2;
    }
  }
  g_start = Clock::now();
  std::vector<std::thread> threads;
  threads.emplace_back(LogIns, std::cref(o));
  threads.emplace_back(FullPolls, std::cref(o));
  threads.emplace_back(UpdatePolls, std::cref(o), 1);
  threads.emplace_back(UpdatePolls, std::cref(o), 2);
  threads.emplace_back(Writes, std::cref(o));
  threads.emplace_back(Schemes, std::cref(o));
  threads.emplace_back(History, std::cref(o));
  threads.emplace_back(Events, std::cref(o));
  threads.emplace_back(Pages, std::cref(o));
  threads.emplace_back(Reports, std::cref(o));
  threads.emplace_back(BadRequests, std::cref(o));

  const Clock::time_point start = g_start;
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  for (long minute = 1;; ++minute) {
    const Clock::time_point next = std::min(end, start + std::chrono::minutes(minute));
    {
      std::unique_lock lock(g_stop_mutex);
      g_stop_cv.wait_until(lock, next, [] { return g_stop.load(); });
    }
    if (next >= end) break;
    std::fprintf(stderr, "soak_load: after %ld min\n%s", minute, g_counts.Table().c_str());
  }
  {
    std::lock_guard lock(g_stop_mutex);
    g_stop = true;
  }
  g_stop_cv.notify_all();
  for (auto& t : threads) t.join();
  std::printf("%s%s", g_counts.Table().c_str(), g_event_spans.c_str());
  std::printf("change journal at number %ld\n", g_last_topoint.load());
  curl_global_cleanup();
  return 0;
}
