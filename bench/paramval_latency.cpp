// Change-to-client latency of the "/paramval" update mode over HTTP: one thread long-polls
// "/paramval?TYPE=UPD&FROMPOINT=<topoint>" and follows topoint; the main thread writes a new value with
// "/setparamval" and measures from just before the write request until a poll answer holds that value for
// that pid. Prints the median, the 99th percentile and the spread.
//   paramval_latency BASE_URL SESSID PID [CHANGES [JITTER_MS]]
// BASE_URL is the extension's mount (http://host:port/scada/Quintrel.dll), SESSID URL-encoded from a
// log-in without a User-Agent (libcurl sends none, and a session belongs to its User-Agent), PID an
// analog passport the session may write. Before each write the program sleeps a random 0..JITTER_MS ms
// (default 100, one polling period): writes that followed the previous answer at once would all land
// just after a poll and measure a full period each time.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 10;
constexpr auto kSeenTimeout = std::chrono::seconds(20);

std::atomic<bool> g_stop{false};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Lets the poller's long poll end at once when the measurement is over.
int Abort(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_stop.load() ? 1 : 0;
}

// One keep-alive connection per thread.
class Http {
 public:
  Http() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, Abort);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);
  }
  ~Http() { curl_easy_cleanup(curl_); }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The body of a 200 answer, or nothing.
  std::optional<std::string> Get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl_) != CURLE_OK) return std::nullopt;
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return std::nullopt;
    return body_;
  }

 private:
  CURL* curl_;
  std::string body_;
};

std::optional<std::string> Attribute(const std::string& text, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + key.size();
  const size_t end = text.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(begin, end - begin);
}

// Every value the answer holds for the pid, in order; a decimal comma is read as a point.
std::vector<double> ValuesOf(const std::string& text, const std::string& pid) {
  std::vector<double> values;
  const std::string key = "pid=\"" + pid + "\" val=\"";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t begin = at + key.size();
    const size_t end = text.find('"', begin);
    if (end == std::string::npos) break;
    std::string value = text.substr(begin, end - begin);
    std::replace(value.begin(), value.end(), ',', '.');
    char* stop = nullptr;
    const double v = std::strtod(value.c_str(), &stop);
    if (stop != value.c_str()) values.push_back(v);
  }
  return values;
}

struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<double> expected;
  std::optional<Clock::time_point> seen_at;
  long answers = 0;
  long failures = 0;
};

void Poll(const std::string& base, const std::string& sessid, const std::string& pid, long topoint,
          Shared& shared) {
  Http http;
  while (!g_stop.load()) {
    const std::optional<std::string> answer =
        http.Get(base + "/paramval?TYPE=UPD&FROMPOINT=" + std::to_string(topoint) + "&SESSID=" + sessid);
    const Clock::time_point now = Clock::now();
    if (g_stop.load()) break;
    if (!answer) {
      {
        std::lock_guard lock(shared.mutex);
        ++shared.failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (const auto next = Attribute(*answer, "topoint")) topoint = std::strtol(next->c_str(), nullptr, 10);
    const std::vector<double> values = ValuesOf(*answer, pid);
    std::lock_guard lock(shared.mutex);
    ++shared.answers;
    if (shared.expected && !shared.seen_at) {
      for (double v : values) {
        if (v == *shared.expected) {
          shared.seen_at = now;
          shared.cv.notify_all();
          break;
        }
      }
    }
  }
}

double Percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank.
  const size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p * static_cast<double>(sorted.size()))));
  return sorted[std::min(rank, sorted.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: paramval_latency BASE_URL SESSID PID [CHANGES [JITTER_MS]]\n");
    return 2;
  }
  const std::string base = argv[1], sessid = argv[2], pid = argv[3];
  const int changes = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int jitter_ms = argc > 5 ? std::atoi(argv[5]) : 100;
  if (changes <= 0 || jitter_ms < 0) {
    std::fprintf(stderr, "paramval_latency: CHANGES > 0, JITTER_MS >= 0\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  long topoint = 0;
  {
    Http http;
    const auto full = http.Get(base + "/paramval?TYPE=FULL&SESSID=" + sessid);
    const auto point = full ? Attribute(*full, "topoint") : std::nullopt;
    if (!point) {
      std::fprintf(stderr, "paramval_latency: no topoint in the full answer\n");
      return 1;
    }
    topoint = std::strtol(point->c_str(), nullptr, 10);
  }

  Shared shared;
  std::thread poller(Poll, base, sessid, pid, topoint, std::ref(shared));
  Http writer;
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> jitter(0, std::max(jitter_ms * 1000 - 1, 0));
  std::vector<double> latencies_ms;
  int lost = 0, refused = 0;
  for (int i = 0; i < kWarmUp + changes; ++i) {
    if (jitter_ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(jitter(random)));
    // Whole numbers far from the simulated range, exact in the store's single precision.
    const double value = 10000 + i;
    {
      std::lock_guard lock(shared.mutex);
      shared.expected = value;
      shared.seen_at.reset();
    }
    const Clock::time_point start = Clock::now();
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", value);
    const auto answer = writer.Get(base + "/setparamval?SESSID=" + sessid + "&PID=" + pid + "&VAL=" + number);
    if (!answer || Attribute(*answer, "val") != "0") {
      ++refused;
      if (refused == 1)
        std::fprintf(stderr, "paramval_latency: write refused: %s\n", answer ? answer->c_str() : "");
      continue;
    }
    std::unique_lock lock(shared.mutex);
    if (!shared.cv.wait_for(lock, kSeenTimeout, [&] { return shared.seen_at.has_value(); })) {
      ++lost;
      continue;
    }
    if (i >= kWarmUp)
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(*shared.seen_at - start).count());
  }
  g_stop = true;
  poller.join();

  long answers = 0, failures = 0;
  {
    std::lock_guard lock(shared.mutex);
    answers = shared.answers;
    failures = shared.failures;
  }
  std::printf("changes %d (after %d warm-up), measured %zu, not seen within %llds %d, writes refused %d\n",
              changes, kWarmUp, latencies_ms.size(), static_cast<long long>(kSeenTimeout.count()), lost,
              refused);
  std::printf("long-poll answers %ld, failed polls %ld, jitter before each write 0..%d ms\n", answers,
              failures, jitter_ms);
  if (latencies_ms.empty()) return 1;
  std::vector<double> sorted = latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : sorted) sum += v;
  std::printf("latency ms: median %.2f  p99 %.2f  min %.2f  mean %.2f  max %.2f\n", Percentile(sorted, 0.5),
              Percentile(sorted, 0.99), sorted.front(), sum / static_cast<double>(sorted.size()),
              sorted.back());
  curl_global_cleanup();
  return lost || refused ? 1 : 0;
}
