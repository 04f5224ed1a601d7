/*
 * Runs one HTTP exchange per call on a fresh libcurl easy handle, whose body and header callbacks
 * both fill the same HttpResult; a failed transfer comes back as status 0 with libcurl's message.
 * Get and Post only fill in the method, and Post also adds a Content-Type line. RawRequest skips
 * libcurl and writes bytes as they are to a loopback TCP socket, keeping whatever comes back.
 * EchoLines splits the echo extension's body into name/value pairs.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace qxtest {

// Every byte, letters and digits included, becomes % and two upper-case hex digits: "a b" gives
// "%61%20%62", which is why three times the input size is reserved.
std::string UrlEncode(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 out of std::tolower's undefined negative
  // range.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct FdCloser {
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd); }
  int fd;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// If appending throws, returning 0 instead of size * count makes libcurl abort the transfer with a
// write error.
size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<HttpResult*>(user)->body.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

// libcurl calls this once per header line, including the status line and the final blank line.
// Lines without a colon are dropped, and names are trimmed and lower-cased so that header() can
// match a name in any case.
size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    auto* result = static_cast<HttpResult*>(user);
    const std::string_view line(data, size * count);
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    if (line.starts_with("HTTP/")) result->headers.clear();
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      result->headers.emplace(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    return size * count;
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string HttpResult::header(std::string_view name) const {
  // lower_bound, not find: with repeated headers the first one received is wanted.
  const std::string key = Lower(name);
  const auto it = headers.lower_bound(key);
  return it == headers.end() || it->first != key ? std::string() : it->second;
}

HttpResult Request(std::string_view method, const std::string& url, std::string_view body,
                   const Headers& headers, const RequestOptions& options) {
  // libcurl's global init must run before the first easy handle is made and is not thread-safe, so
  // call_once runs it once, in the process's first Request.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = "curl_easy_init failed";
    return result;
  }
  CURL* c = curl.get();
  const std::string method_text(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when several threads
  // make requests. The same timeout bounds both the connect and the whole transfer.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, options.path_as_is ? 1L : 0L);
  // The "host!" prefix tells libcurl the value is an address or host name, not an interface name.
  // An empty from leaves libcurl's own choice.
  const std::string from = "host!" + options.from;
  if (!options.from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, from.c_str());
  if (options.insecure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // HEAD sets NOBODY so no body is awaited, and a plain GET keeps libcurl's default. Any other
  // method, or a GET with a body, is sent as a custom verb with the body and its explicit size, so
  // NUL bytes in the body are sent too.
  if (method_text == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method_text != "GET" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  const std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  // The error buffer's message is preferred to the generic text for the code. Status is set to 0
  // even if a status line had already been parsed.
  if (rc != CURLE_OK) {
    result.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
    result.status = 0;
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.content_type = result.header("content-type");
  return result;
}

HttpResult Get(const std::string& url, const Headers& headers, const RequestOptions& options) {
  return Request("GET", url, {}, headers, options);
}

HttpResult Post(const std::string& url, std::string_view body, std::string_view content_type,
                const Headers& headers, const RequestOptions& options) {
  Headers all = headers;
  all.emplace_back("Content-Type", std::string(content_type));
  return Request("POST", url, body, all, options);
}

// Reads the three characters after the first space: in "HTTP/1.1 404 Not Found" the space is at
// index 8, which yields 404. A short or non-digit code gives 0.
int RawResult::status() const {
  if (!text.starts_with("HTTP/")) return 0;
  const size_t space = text.find(' ');
  if (space == std::string::npos || space + 4 > text.size()) return 0;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

// A socket or connect failure returns an empty result with closed false; the FdCloser closes the
// descriptor on every return path.
RawResult RawRequest(uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  const FdCloser closer(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return result;
  const auto until = Clock::now() + timeout;
  // This is the time left on the single deadline shared by sending and reading, clamped at 0,
  // because a negative poll timeout would wait forever.
  const auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  };
  for (size_t sent = 0; sent < bytes.size();) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining()) <= 0) return result;
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // The server may answer and close before it has read everything (431, 413); read what it said.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout leaves closed false, while recv returning 0 or an error sets it, so a reset
    // connection also counts as closed.
    const int ready = ::poll(&p, 1, remaining());
    if (ready <= 0) return result;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      result.closed = true;
      return result;
    }
    result.text.append(buf, static_cast<size_t>(n));
  }
}

// Splits on newlines and then on each line's first "=": "a=1\nb\n" gives a -> "1" and b -> "". A
// trailing newline adds no entry, carriage returns are kept, and emplace keeps the first value of
// a repeated name.
std::map<std::string, std::string> EchoLines(const std::string& body) {
  std::map<std::string, std::string> lines;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(pos, end - pos);
    const size_t eq = line.find('=');
    lines.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    pos = end + 1;
  }
  return lines;
}

}  // namespace qxtest
