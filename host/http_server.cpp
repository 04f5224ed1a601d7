#include "http_server.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "ini_file.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "rtl/linelog.h"

namespace webhost {

namespace {

constexpr size_t kLogQueueBytes = 1024 * 1024;
// How long a stopping host lets stderr take the lines still queued.
constexpr std::chrono::milliseconds kLogDrain{1000};

std::string DroppedLines(uint64_t count) {
  return "webhost: " + std::to_string(count) + " lines dropped\n";
}

}  // namespace

// Lines carry a client's text (paths, methods, addresses, what libmicrohttpd quotes of a request): its
// control bytes are escaped, so that a CR LF in it cannot start a line of its own.
// A reader of stderr that stalls (a pipe nobody reads, a lagging journal) holds up no caller: what stderr
// does not take at once waits in the log's queue, up to its bound.
void Log(std::string_view line) {
  static rtl::TLineLog log(rtl::WriteToStderr, DroppedLines, kLogQueueBytes, kLogDrain);
  std::string text = "webhost: ";
  text.append(rtl::EscapeControlChars(line));
  text.push_back('\n');
  log.Write({}, std::move(text));
}

namespace {

// Answers up to this size are sent whole, with their length; a longer one is sent as it is written,
// with at most this much of it held here while the client reads.
constexpr size_t kAnswerBuffer = 1024 * 1024;
constexpr size_t kSendBlock = 256 * 1024;
// The library's connection threads run only the host's own code, never an extension's (that runs on the
// connection's CallThread), so a small stack does; a thousand idle connections then reserve little.
constexpr size_t kConnectionStack = 512 * 1024;
// TLS 1.2 and 1.3 with forward-secret AEAD suites only, as the nginx site offers. TLS 1.3 has no
// renegotiation; GnuTLS ends a TLS 1.2 connection whose client starts one.
constexpr const char* kTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA";
// A browser that has seen one HTTPS answer keeps to HTTPS for two years, as with the nginx site.
constexpr const char* kHsts = "max-age=63072000";

using Clock = std::chrono::steady_clock;

}  // namespace

// The answer an extension writes, shared by the extension's thread (writing), the connection's thread
// (sending) and the response that sends it.
struct Answer {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;     // written; bytes before sent are already handed to the connection
  size_t sent = 0;       //
  uint64_t written = 0;  // every body byte the extension wrote, kept or not
  bool discard = false;  // an answer without a body (HEAD, 304): bytes are counted, not kept
  bool streaming = false;
  bool done = false;     // the extension returned
  bool aborted = false;  // the client is gone or stopped reading
  uint32_t result = 0;
  uint64_t handed = 0;  // body bytes handed to the connection
  // What the client took while the extension waited for room in the buffer, and how far it has fallen
  // behind the answer's rate floor meanwhile.
  Clock::duration waited{};
  uint64_t taken_while_waiting = 0;
  Clock::duration behind{};

  size_t pending() const { return bytes.size() - sent; }
};

// The thread that runs the extension calls of one connection, one at a time, so that an answer can be
// sent while the extension writes it. It lives as long as the connection: keep-alive requests reuse it
// instead of each starting a thread.
class CallThread {
 public:
  CallThread() : thread_([this] { Run(); }) {}
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  ~CallThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The previous call has ended (its answer is done) before the next is posted.
  void Post(std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      call_ = std::move(call);
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || call_; });
      if (!call_) return;
      auto call = std::move(call_);
      call_ = nullptr;
      lock.unlock();
      call();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> call_;  // guarded by mutex_
  bool stopping_ = false;       // guarded by mutex_
  std::thread thread_;
};

// What the host keeps per connection, from its opening to its closing.
struct ConnectionContext {
  std::unique_ptr<CallThread> calls;  // made at the connection's first extension call
};

struct Request {
  HttpServer* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::string raw_uri;
  bool begun = false;
  bool answered = false;
  const ExtensionModule* module = nullptr;
  const StaticSite* site = nullptr;
  std::string site_rest;
  std::string method;
  std::string version;
  std::string raw_path;
  std::string query;
  std::string path_info;
  std::string script_name;
  std::string content_type;
  std::string body;
  uint64_t received = 0;
  bool too_large = false;
  // The answer as the extension builds it; status and headers are set before any body byte.
  bool headers_set = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Answer> answer;  // set while the extension is called
  qx_ecb ecb{};

  // The extension's call may still be writing a streamed answer: it is told the client is gone and
  // waited for, as it uses this request.
  ~Request() {
    if (!answer) return;
    std::unique_lock lock(answer->mutex);
    if (!answer->done) answer->aborted = true;
    answer->changed.notify_all();
    answer->changed.wait(lock, [this] { return answer->done; });
  }
};

namespace {

constexpr unsigned kContentTooLarge = 413;

struct ResponseDeleter {
  void operator()(MHD_Response* r) const noexcept { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whole file; false with "cannot read TlsCert /etc/x.pem: No such file or directory" otherwise.
bool ReadTlsFile(std::string_view setting, const std::string& path, std::string* out, std::string* error) {
  const auto fail = [&](int err) {
    *error = "cannot read " + std::string(setting) + " " + path + ": " + std::strerror(err);
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
  }
  ::close(fd);
  return true;
}

struct CrtListDeleter {
  unsigned count = 0;
  void operator()(gnutls_x509_crt_t* list) const noexcept {
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
  }
};
struct PrivKeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const noexcept { gnutls_x509_privkey_deinit(key); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const noexcept {
    gnutls_certificate_free_credentials(c);
  }
};

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// The library that will serve TLS judges the files first: the daemon only says that TLS failed, not
// which file is at fault, and its failure would read like an address that cannot be bound.
bool CheckTlsFiles(const HostConfig& config, const std::string& cert, const std::string& key,
                   std::string* error) {
  const gnutls_datum_t cert_data = Datum(cert);
  const gnutls_datum_t key_data = Datum(key);
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  int rc = gnutls_x509_crt_list_import2(&list, &count, &cert_data, GNUTLS_X509_FMT_PEM, 0);
  const std::unique_ptr<gnutls_x509_crt_t, CrtListDeleter> certs(rc < 0 ? nullptr : list,
                                                                 CrtListDeleter{count});
  if (rc < 0 || count == 0) {
    *error = "TlsCert " + config.tls_cert + ": no PEM certificate (" +
             (rc < 0 ? gnutls_strerror(rc) : "the file holds none") + ")";
    return false;
  }
  gnutls_x509_privkey_t raw_key = nullptr;
  if (gnutls_x509_privkey_init(&raw_key) < 0) {
    *error = "TlsKey " + config.tls_key + ": out of memory";
    return false;
  }
  const std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivKeyDeleter> private_key(raw_key);
  rc = gnutls_x509_privkey_import2(raw_key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) {
    *error = "TlsKey " + config.tls_key + ": no PEM private key without a passphrase (" +
             gnutls_strerror(rc) + ")";
    return false;
  }
  gnutls_certificate_credentials_t raw_credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw_credentials) < 0) {
    *error = "TlsCert: out of memory";
    return false;
  }
  const std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>
      credentials(raw_credentials);
  rc = gnutls_certificate_set_x509_key_mem(raw_credentials, &cert_data, &key_data, GNUTLS_X509_FMT_PEM);
  if (rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    *error = "TlsKey " + config.tls_key + " does not belong to TlsCert " + config.tls_cert;
    return false;
  }
  if (rc < 0) {
    *error = "TlsCert " + config.tls_cert + " with TlsKey " + config.tls_key + ": " + gnutls_strerror(rc);
    return false;
  }
  return true;
}

std::string HostAndPort(const sockaddr* sa, socklen_t len, bool want_port) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  std::string_view h = host;
  // An IPv4 peer on an IPv6 socket is reported as the IPv4 address it is.
  if (h.starts_with("::ffff:") && h.find('.') != std::string_view::npos) h.remove_prefix(7);
  return std::string(want_port ? std::string_view(port) : h);
}

socklen_t AddrLen(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool CopyOut(std::string_view value, char* buf, uint32_t* size) {
  const uint64_t need = uint64_t{value.size()} + 1;
  if (need > UINT32_MAX) return false;
  if (buf == nullptr || *size < need) {
    *size = static_cast<uint32_t>(need);
    return false;
  }
  std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  *size = static_cast<uint32_t>(need);
  return true;
}

struct HeaderSearch {
  std::string_view wanted;  // "USER_AGENT" for HTTP_USER_AGENT
  const char* value = nullptr;
};

MHD_Result MatchCgiHeaderName(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* search = static_cast<HeaderSearch*>(cls);
  const std::string_view name = key;
  if (name.size() != search->wanted.size()) return MHD_YES;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c =
        name[i] == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    if (c != search->wanted[i]) return MHD_YES;
  }
  search->value = value;
  return MHD_NO;
}

const char* HeaderValue(MHD_Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

// The last line of a header field, the one whose last entry ends its list.
MHD_Result KeepLastForwardedLine(void* cls, MHD_ValueKind, const char* key, const char* value) {
  if (key != nullptr && EqualsIgnoreCase(key, "X-Forwarded-For")) *static_cast<const char**>(cls) = value;
  return MHD_YES;
}

// The client a trusted proxy names: the last X-Forwarded-For entry, the one the proxy itself added (those
// before it are the client's own claims). Lines of the field are one list, so a proxy that adds a line of
// its own is read as rightly as one that appends to the client's. nullopt when the peer is no trusted
// proxy or the entry is no address.
std::optional<std::string> ForwardedClient(MHD_Connection* c, const HostConfig& config,
                                           const std::string& peer) {
  if (std::find(config.trusted_proxies.begin(), config.trusted_proxies.end(), peer) ==
      config.trusted_proxies.end())
    return std::nullopt;
  const char* forwarded = nullptr;
  MHD_get_connection_values(c, MHD_HEADER_KIND, &KeepLastForwardedLine, &forwarded);
  if (forwarded == nullptr) return std::nullopt;
  std::string_view list = forwarded;
  const size_t comma = list.rfind(',');
  if (comma != std::string_view::npos) list.remove_prefix(comma + 1);
  return CanonicalAddress(Trim(list));
}

// The variables an extension may ask for; nullopt for names the host does not know.
std::optional<std::string> ServerVariable(const Request& r, const HostConfig& config, uint16_t port,
                                          std::string_view name) {
  if (name == "REQUEST_METHOD") return r.method;
  if (name == "URL") return r.raw_path;
  if (name == "PATH_INFO") return r.path_info;
  if (name == "QUERY_STRING") return r.query;
  if (name == "SCRIPT_NAME") return r.script_name;
  if (name == "SERVER_PROTOCOL") return r.version;
  if (name == "SERVER_PORT") return std::to_string(port);
  if (name == "HTTPS") return std::string(config.tls_cert.empty() ? "off" : "on");
  if (name == "CONTENT_TYPE") return r.content_type;
  if (name == "CONTENT_LENGTH") return std::to_string(r.body.size());
  // As many connections as the daemon accepts at once: an extension sizes what waits on them by it.
  if (name == "SERVER_CONNECTION_LIMIT")
    return std::to_string(std::min(config.max_connections, config.threads));
  if (name == "REMOTE_ADDR" || name == "REMOTE_HOST" || name == "REMOTE_PORT") {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return std::string();
    const std::string peer =
        HostAndPort(info->client_addr, AddrLen(info->client_addr), name == "REMOTE_PORT");
    if (name == "REMOTE_PORT") return peer;
    return ForwardedClient(r.connection, config, peer).value_or(peer);
  }
  if (name == "SERVER_NAME") {
    const char* host = HeaderValue(r.connection, MHD_HTTP_HEADER_HOST);
    if (host == nullptr || *host == '\0') return config.listen;
    std::string_view h = host;
    const size_t bracket = h.rfind(']');
    const size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
      h = h.substr(0, colon);
    return std::string(h);
  }
  if (name.starts_with("HTTP_") && name.size() > 5) {
    HeaderSearch search{name.substr(5)};
    MHD_get_connection_values(r.connection, MHD_HEADER_KIND, &MatchCgiHeaderName, &search);
    if (search.value != nullptr) return std::string(search.value);
  }
  return std::nullopt;
}

int GetServerVariable(void* conn, const char* name, char* buf, uint32_t* size) noexcept {
  if (conn == nullptr || name == nullptr || size == nullptr) return 0;
  try {
    auto& r = *static_cast<Request*>(conn);
    const auto value = ServerVariable(r, r.server->config(), r.server->port(), name);
    if (!value) {
      *size = 0;
      return 0;
    }
    return CopyOut(*value, buf, size) ? 1 : 0;
  } catch (...) {
    *size = 0;
    return 0;
  }
}

int GetHeader(void* conn, const char* name, char* buf, uint32_t* size) noexcept {
  if (conn == nullptr || name == nullptr || size == nullptr) return 0;
  const char* value = HeaderValue(static_cast<Request*>(conn)->connection, name);
  if (value == nullptr) {
    *size = 0;
    return 0;
  }
  return CopyOut(value, buf, size) ? 1 : 0;
}

// The bytes the client has taken: those it acknowledged on a TCP connection, so that what the socket
// and the library still hold for it count for nothing; else those handed to the connection.
uint64_t ClientProgress(const Request& r, const Answer& a) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  tcp_info tcp{};
  socklen_t len = sizeof tcp;
  if (info != nullptr && ::getsockopt(info->connect_fd, IPPROTO_TCP, TCP_INFO, &tcp, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof tcp.tcpi_bytes_acked)
    return tcp.tcpi_bytes_acked;
  return a.handed;
}

// The answer's lock is not held while the line is logged.
void LogUnlocked(std::unique_lock<std::mutex>& lock, std::string_view line) {
  lock.unlock();
  Log(line);
  lock.lock();
}

// Waits, with a.mutex held by lock, until the client has made room in the full buffer; false, with the
// reason logged, when it took nothing for the idle timeout or fell behind the answer's rate floor by more
// than the grace. Time ahead of the floor is not banked: a client that read the first part fast (into a
// proxy's buffer, say) is judged on how it reads now.
bool WaitForRoom(Request& r, std::unique_lock<std::mutex>& lock) {
  Answer& a = *r.answer;
  const HostConfig& config = r.server->config();
  const auto patience = std::chrono::seconds(config.timeout_seconds);
  const auto grace = std::chrono::seconds(config.answer_grace_seconds);
  const uint32_t floor = config.min_answer_bytes_per_second;
  const auto start = Clock::now();
  auto last = start;
  uint64_t mark = ClientProgress(r, a);
  // Brings the account up to now: the time waited is owed, the bytes taken pay at the floor rate.
  const auto settle = [&] {
    const auto now = Clock::now();
    const uint64_t progress = ClientProgress(r, a);
    const uint64_t took = progress - mark;
    a.waited += now - last;
    a.taken_while_waiting += took;
    if (floor != 0) {
      const auto paid = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(took) / floor));
      a.behind = std::max(Clock::duration::zero(), a.behind + (now - last) - paid);
    }
    last = now;
    mark = progress;
    return now;
  };
  for (;;) {
    const auto now = settle();
    if (floor != 0 && a.behind >= grace) {
      LogUnlocked(lock,
                  r.method + " " + r.raw_path + ": the client took " + std::to_string(a.taken_while_waiting) +
                      " bytes in " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(a.waited).count()) +
                      " s, below MinAnswerBytesPerSecond=" + std::to_string(floor) +
                      "; the answer is cut short");
      return false;
    }
    if (now >= start + patience) {
      LogUnlocked(lock, r.method + " " + r.raw_path + ": the client took nothing for " +
                            std::to_string(patience.count()) + " s; the answer is cut short");
      return false;
    }
    auto until = start + patience;
    if (floor != 0) until = std::min(until, now + (grace - a.behind));
    // Woken at the floor's deadline, the client's progress since is counted before judging it.
    if (a.changed.wait_until(lock, until, [&] { return a.aborted || a.pending() < kAnswerBuffer; })) {
      settle();
      return true;
    }
  }
}

bool PeerHungUp(const Request& r) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  pollfd p{info->connect_fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Keeps up to kAnswerBuffer bytes; past that the answer is streamed, and the call waits while the buffer
// is full. A client that takes no bytes for the idle timeout, or that falls behind the answer's rate floor
// by more than its grace while the call waits, is disconnected and fails the call, so that the
// extension's thread is not held by it. Only the time the call waits counts: an extension that is slow
// to write is no fault of the client's.
int WriteClient(void* conn, const void* buf, uint32_t size) noexcept {
  if (conn == nullptr || (buf == nullptr && size != 0)) return 0;
  try {
    auto& r = *static_cast<Request*>(conn);
    Answer& a = *r.answer;
    std::string_view rest(static_cast<const char*>(buf), size);
    std::unique_lock lock(a.mutex);
    if (a.aborted) return 0;
    // A write of nothing asks whether the client is still there: one that has closed its side has gone.
    if (size == 0) return PeerHungUp(r) ? 0 : 1;
    a.written += size;
    if (a.discard) return 1;
    if (!a.streaming) {
      const size_t n = std::min(rest.size(), kAnswerBuffer - a.bytes.size());
      a.bytes.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (rest.empty()) return 1;
      a.streaming = true;
      a.changed.notify_all();
    }
    while (!rest.empty()) {
      if (a.pending() >= kAnswerBuffer && !WaitForRoom(r, lock)) {
        a.aborted = true;
        a.changed.notify_all();
        r.server->Disconnect(r.connection);
      }
      if (a.aborted) return 0;
      const size_t n = std::min(rest.size(), kAnswerBuffer - a.pending());
      a.bytes.append(rest.substr(0, n));
      rest.remove_prefix(n);
      a.changed.notify_all();
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// The connection's side of a streamed answer. In thread-per-connection mode the library lets this wait.
ssize_t ReadAnswer(void* cls, uint64_t, char* buf, size_t max) noexcept {
  Answer& a = **static_cast<std::shared_ptr<Answer>*>(cls);
  std::unique_lock lock(a.mutex);
  a.changed.wait(lock, [&] { return a.aborted || a.done || a.pending() > 0; });
  if (a.aborted) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (a.pending() == 0) return MHD_CONTENT_READER_END_OF_STREAM;
  const size_t n = std::min(max, a.pending());
  std::memcpy(buf, a.bytes.data() + a.sent, n);
  a.sent += n;
  a.handed += n;
  // Moving the rest to the front at most once per half buffer keeps the copying linear.
  if (a.sent == a.bytes.size() || a.sent >= kAnswerBuffer / 2) {
    a.bytes.erase(0, a.sent);
    a.sent = 0;
  }
  a.changed.notify_all();
  return static_cast<ssize_t>(n);
}

void ReleaseAnswer(void* cls) noexcept {
  std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(cls));
  Answer& a = **held;
  {
    std::lock_guard lock(a.mutex);
    if (!a.done) a.aborted = true;
  }
  a.changed.notify_all();
}

// Nothing to read: the body of an answer that has none.
ssize_t ReadNothing(void*, uint64_t, char*, size_t) noexcept {
  return MHD_CONTENT_READER_END_OF_STREAM;
}

int SendHeaders(void* conn, int status, const char* headers) noexcept {
  if (conn == nullptr) return 0;
  auto& r = *static_cast<Request*>(conn);
  try {
    std::lock_guard lock(r.answer->mutex);
    // 1xx answers are no final answer and MHD sends them itself; above 599 is no HTTP status.
    if (r.headers_set || r.answer->written != 0 || status < 200 || status > 599) return 0;
    std::vector<std::pair<std::string, std::string>> parsed;
    std::string_view text = headers != nullptr ? headers : "";
    while (!text.empty()) {
      const size_t eol = text.find('\n');
      const std::string_view line = Trim(text.substr(0, eol));
      text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      parsed.emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
    }
    r.headers = std::move(parsed);
    r.status = status;
    r.headers_set = true;
    if (status == MHD_HTTP_NOT_MODIFIED) r.answer->discard = true;
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

HttpServer::HttpServer(const HostConfig& config, std::vector<ExtensionMount> extensions,
                       std::vector<SiteMount> sites)
    : config_(config),
      extensions_(std::move(extensions)),
      sites_(std::move(sites)),
      guard_({.per_client = config.max_connections_per_client,
              .total = std::min(config.max_connections, config.threads),
              .idle = std::chrono::seconds(config.idle_timeout_seconds),
              .head = std::chrono::seconds(config.head_timeout_seconds),
              .head_grace = std::chrono::seconds(config.head_grace_seconds),
              .min_head_rate = config.min_head_bytes_per_second,
              .body = std::chrono::seconds(config.body_timeout_seconds),
              .min_body_rate = config.min_body_bytes_per_second},
             config.trusted_proxies) {
  const auto longer = [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); };
  std::stable_sort(extensions_.begin(), extensions_.end(), longer);
  std::stable_sort(sites_.begin(), sites_.end(), longer);
}

HttpServer::~HttpServer() {
  Stop();
}

bool HttpServer::Start(std::string* error) {
  const bool tls = !config_.tls_cert.empty();
  if (tls && (!ReadTlsFile("TlsCert", config_.tls_cert, &tls_cert_, error) ||
              !ReadTlsFile("TlsKey", config_.tls_key, &tls_key_, error) ||
              !CheckTlsFiles(config_, tls_cert_, tls_key_, error)))
    return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(config_.port);
  if (const int rc = getaddrinfo(config_.listen.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    *error = "cannot resolve Listen=" + config_.listen + ": " + gai_strerror(rc);
    return false;
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> addr(found);

  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG | MHD_USE_ITC;
  if (addr->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (tls) flags |= MHD_USE_TLS;
  const unsigned connection_limit =
      ConnectionGuard::ServerLimit(std::min(config_.max_connections, config_.threads));
  const auto logger = +[](void*, const char* fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string_view line = text;
    while (line.ends_with('\n')) line.remove_suffix(1);
    Log(std::string("mhd: ").append(line));
  };
  // Strict mode makes MHD refuse HTTP/1.1 without Host and folded header lines. The TLS options come last
  // so that without TLS the list simply ends before them.
  daemon_.reset(MHD_start_daemon(
      flags, config_.port, &HttpServer::OnAccept, this, &HttpServer::OnAccess, this,
      MHD_OPTION_EXTERNAL_LOGGER, logger, nullptr, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_SOCK_ADDR,
      addr->ai_addr, MHD_OPTION_CONNECTION_LIMIT, connection_limit, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(config_.max_header_bytes), MHD_OPTION_THREAD_STACK_SIZE, kConnectionStack,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(config_.timeout_seconds),
      MHD_OPTION_URI_LOG_CALLBACK, &HttpServer::OnUri, this, MHD_OPTION_NOTIFY_COMPLETED,
      &HttpServer::OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::OnConnection, this,
      tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, tls_cert_.c_str(), MHD_OPTION_HTTPS_MEM_KEY,
      tls_key_.c_str(), MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities, MHD_OPTION_END));
  if (!daemon_) {
    *error = "cannot listen on " + config_.listen + ":" + port_text;
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_.get(), MHD_DAEMON_INFO_LISTEN_FD);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (info == nullptr || getsockname(info->listen_fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    *error = "cannot read the bound port";
    daemon_.reset();
    return false;
  }
  port_.store(static_cast<uint16_t>(std::stoi(HostAndPort(reinterpret_cast<sockaddr*>(&bound), len, true))),
              std::memory_order_release);
  return true;
}

void HttpServer::Stop() {
  if (!daemon_) return;
  stopping_ = true;
  const MHD_socket listen_fd = MHD_quiesce_daemon(daemon_.get());
  {
    // Stopping the daemon shuts every connection down, so requests still being answered are waited for
    // first; the idle timeout bounds the wait for a client that stopped sending.
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, std::chrono::seconds(config_.timeout_seconds), [this] { return in_flight_ == 0; });
  }
  daemon_.reset();
  if (listen_fd != MHD_INVALID_SOCKET) ::close(listen_fd);
}

MHD_Result HttpServer::OnAccept(void* cls, const sockaddr* addr, socklen_t) noexcept {
  try {
    const auto peer = CanonicalAddress(HostAndPort(addr, AddrLen(addr), false));
    return static_cast<HttpServer*>(cls)->guard_.Admit(peer.value_or("")) ? MHD_YES : MHD_NO;
  } catch (...) {
    return MHD_NO;
  }
}

// Called on the accepting thread, as OnAccept is, so that the count a later OnAccept reads includes
// every connection accepted before it.
void HttpServer::OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code) noexcept {
  auto& guard = static_cast<HttpServer*>(cls)->guard_;
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    guard.Closed(connection);
    const std::unique_ptr<ConnectionContext> context(static_cast<ConnectionContext*>(*socket_context));
    *socket_context = nullptr;
    return;
  }
  try {
    *socket_context = std::make_unique<ConnectionContext>().release();
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string address =
        peer != nullptr && peer->client_addr != nullptr
            ? CanonicalAddress(HostAndPort(peer->client_addr, AddrLen(peer->client_addr), false)).value_or("")
            : "";
    guard.Opened(connection, fd != nullptr ? fd->connect_fd : -1, address);
  } catch (...) {
  }
}

void* HttpServer::OnUri(void* cls, const char* uri, MHD_Connection* connection) noexcept {
  auto* server = static_cast<HttpServer*>(cls);
  try {
    auto r = std::make_unique<Request>();
    r->server = server;
    r->connection = connection;
    r->raw_uri = uri != nullptr ? uri : "";
    server->guard_.RequestBegun(connection);
    {
      std::lock_guard lock(server->mutex_);
      ++server->in_flight_;
    }
    return r.release();  // owned by MHD's request context until OnCompleted
  } catch (...) {
    return nullptr;
  }
}

void HttpServer::OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                             MHD_RequestTerminationCode) noexcept {
  std::unique_ptr<Request> r(static_cast<Request*>(*con_cls));
  *con_cls = nullptr;
  if (!r) return;
  r.reset();
  auto* server = static_cast<HttpServer*>(cls);
  server->guard_.RequestDone(connection);
  {
    std::lock_guard lock(server->mutex_);
    --server->in_flight_;
  }
  server->idle_.notify_all();
}

MHD_Result HttpServer::OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, size_t* upload_data_size,
                                void** con_cls) noexcept {
  auto* server = static_cast<HttpServer*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  if (r == nullptr) return MHD_NO;
  try {
    if (!r->begun) {
      r->begun = true;
      r->connection = connection;
      return server->Begin(*r, url, method, version);
    }
    if (*upload_data_size != 0) {
      const size_t n = *upload_data_size;
      *upload_data_size = 0;
      r->received += n;
      server->guard_.BodyBytes(connection, n);
      if (r->answered) return MHD_YES;
      const uint64_t limit = server->config_.max_body_bytes;
      if (r->received > limit) {
        r->too_large = true;
        std::string().swap(r->body);
      } else if (r->module != nullptr) {
        r->body.append(upload_data, n);
      }
      // A modest overrun is drained so that the client reads its 413; past twice the limit it is
      // not worth reading on, and the connection is dropped.
      return r->received > 2 * limit + 65536 ? MHD_NO : MHD_YES;
    }
    if (r->answered) return MHD_YES;
    server->guard_.Answering(connection);
    if (r->too_large) return server->Refuse(*r, kContentTooLarge, "413 Content Too Large\n");
    if (r->module != nullptr) return server->CallExtension(*r);
    if (r->site != nullptr) return server->ServeStatic(*r, *r->site, r->site_rest);
    return server->QueueText(*r, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
  } catch (const std::exception& e) {
    Log(std::string("request failed: ").append(e.what()));
    return MHD_NO;
  } catch (...) {
    return MHD_NO;
  }
}

// What libmicrohttpd lets through but a server must not accept: field names that are no tokens, a second
// Host or Content-Length (which one would win is anybody's guess), codings it cannot undo.
std::optional<unsigned> HttpServer::CheckHeaders(const Request& r) const {
  struct Tally {
    int host = 0;
    int length = 0;
    int coding = 0;
    bool bad_name = false;
    bool bad_coding = false;
    bool folded = false;
  } tally;
  const auto count = +[](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                         size_t) -> MHD_Result {
    auto& t = *static_cast<Tally*>(cls);
    const std::string_view name(key, key_size);
    // libmicrohttpd parses the head in place and joins a folded line onto the field's name, which it
    // moves elsewhere for that: a field whose value does not follow its own colon in the line was folded.
    const auto name_end = reinterpret_cast<uintptr_t>(key) + key_size + 1;
    const auto value_at = reinterpret_cast<uintptr_t>(value);
    if (value == nullptr || value_at < name_end || value_at - name_end > 64 * 1024) {
      t.folded = true;
    } else {
      for (const char* p = key + key_size + 1; p < value; ++p)
        t.folded = t.folded || (*p != ' ' && *p != '\t');
    }
    static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
    t.bad_name = t.bad_name || name.empty();
    for (const char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && kTokenPunct.find(c) == std::string_view::npos)
        t.bad_name = true;
    }
    if (EqualsIgnoreCase(name, MHD_HTTP_HEADER_HOST)) ++t.host;
    if (EqualsIgnoreCase(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++t.length;
    if (EqualsIgnoreCase(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
      ++t.coding;
      if (!EqualsIgnoreCase(value, "chunked")) t.bad_coding = true;
    }
    return MHD_YES;
  };
  MHD_get_connection_values_n(r.connection, MHD_HEADER_KIND, count, &tally);
  // With both a length and a coding, a proxy in front may have framed the body otherwise than we do.
  if (tally.bad_name || tally.folded || tally.host > 1 || tally.length > 1 ||
      (tally.length > 0 && tally.coding > 0))
    return MHD_HTTP_BAD_REQUEST;
  if (tally.bad_coding) return MHD_HTTP_NOT_IMPLEMENTED;
  // A decoded NUL would cut the path short behind our back.
  for (size_t p = r.raw_path.find('%'); p != std::string::npos; p = r.raw_path.find('%', p + 1)) {
    if (r.raw_path.compare(p, 3, "%00") == 0) return MHD_HTTP_BAD_REQUEST;
  }
  return std::nullopt;
}

// Routes the request once its headers are in. Answers are queued only after the body, so that the
// connection can be kept alive; only refusals go out before it.
MHD_Result HttpServer::Begin(Request& r, const char* url, const char* method, const char* version) {
  guard_.HeadDone(r.connection);
  r.method = method;
  r.version = version;
  const size_t q = r.raw_uri.find('?');
  r.raw_path = r.raw_uri.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.raw_uri.substr(q + 1);
  if (const auto status = CheckHeaders(r)) {
    return Refuse(r, *status,
                  *status == MHD_HTTP_BAD_REQUEST ? "400 Bad Request\n" : "501 Not Implemented\n");
  }
  // Refused before the body is read, so a client waiting on "Expect: 100-continue" sends nothing.
  if (const char* length = HeaderValue(r.connection, MHD_HTTP_HEADER_CONTENT_LENGTH); length != nullptr) {
    uint64_t declared = 0;
    const char* end = length + std::strlen(length);
    const auto [ptr, ec] = std::from_chars(length, end, declared);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > config_.max_body_bytes))
      return Refuse(r, kContentTooLarge, "413 Content Too Large\n");
  }
  const std::string_view path = url;
  std::string_view rest;
  for (const auto& m : extensions_) {
    if (!MatchMount(path, m.prefix, &rest)) continue;
    r.module = m.module;
    r.path_info = rest;
    r.script_name = m.prefix;
    const char* type = HeaderValue(r.connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    r.content_type = type != nullptr ? type : "";
    return MHD_YES;
  }
  for (const auto& m : sites_) {
    if (!MatchMount(path, m.prefix, &rest)) continue;
    r.site = &m.site;
    r.site_rest = rest;
    return MHD_YES;
  }
  return MHD_YES;
}

namespace {

// libmicrohttpd 0.9.75 gives every answer of known size a Content-Length, a 304 too, where it would
// contradict the 200's; only an answer of unknown length without chunks goes out without one, and the
// connection ends after it.
MHD_Response* NotModifiedResponse() {
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kSendBlock, &ReadNothing, nullptr, nullptr);
  if (response) MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
  return response;
}

}  // namespace

// The validators a browser revalidates with, and for one user's pages a word to shared caches.
void HttpServer::AddStaticHeaders(MHD_Response* response, const StaticSite::File& file,
                                  const StaticSite& site, std::string_view rest) const {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.content_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, rtl::HttpDate(file.modified).c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, file.etag.c_str());
  for (const auto& m : sites_) {
    if (&m.site != &site) continue;
    // The path as the request named it, below its mount.
    std::string path = m.prefix;
    path += rest;
    if (UnderAnyPrefix(path, config_.private_paths))
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "private");
  }
}

MHD_Result HttpServer::ServeStatic(Request& r, const StaticSite& site, std::string_view rest) {
  if (r.method != MHD_HTTP_METHOD_GET && r.method != MHD_HTTP_METHOD_HEAD) {
    ResponsePtr response(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
    if (!response) return MHD_NO;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return Queue(r, MHD_HTTP_METHOD_NOT_ALLOWED, response.get());
  }
  StaticSite::File file;
  switch (site.Resolve(rest, &file)) {
    case StaticSite::Outcome::kNotFound:
      return QueueText(r, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    case StaticSite::Outcome::kForbidden:
      return QueueText(r, MHD_HTTP_FORBIDDEN, "403 Forbidden\n");
    case StaticSite::Outcome::kFound:
      break;
  }
  const bool not_modified = NotModified(file, HeaderValue(r.connection, MHD_HTTP_HEADER_IF_NONE_MATCH),
                                        HeaderValue(r.connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE));
  ResponsePtr response(not_modified ? NotModifiedResponse()
                                    : MHD_create_response_from_fd64(file.size, file.fd.get()));
  if (!response) return QueueText(r, MHD_HTTP_INTERNAL_SERVER_ERROR, "500 Internal Server Error\n");
  if (!not_modified) file.fd.release();  // the response closes it
  AddStaticHeaders(response.get(), file, site, rest);
  return Queue(r, not_modified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response.get());
}

MHD_Result HttpServer::CallExtension(Request& r) {
  qx_ecb& ecb = r.ecb;
  ecb.size = sizeof ecb;
  ecb.abi_version = QX_ABI_VERSION;
  ecb.conn = &r;
  ecb.method = r.method.c_str();
  ecb.path_info = r.path_info.c_str();
  ecb.query_string = r.query.c_str();
  ecb.content_type = r.content_type.c_str();
  ecb.content_length = r.body.size();
  ecb.data = reinterpret_cast<const unsigned char*>(r.body.data());
  ecb.get_server_variable = &GetServerVariable;
  ecb.get_header = &GetHeader;
  ecb.write_client = &WriteClient;
  ecb.send_headers = &SendHeaders;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* context = info != nullptr ? static_cast<ConnectionContext*>(info->socket_context) : nullptr;
  if (context == nullptr) return MHD_NO;
  if (!context->calls) context->calls = std::make_unique<CallThread>();
  auto answer = std::make_shared<Answer>();
  Answer& a = *answer;
  a.discard = r.method == MHD_HTTP_METHOD_HEAD;
  std::function<void()> call = [&r, answer] {
    const uint32_t result = r.module->HttpExtensionProc(&r.ecb);
    // After done the request may be gone; only the answer is touched.
    {
      std::lock_guard lock(answer->mutex);
      answer->result = result;
      answer->done = true;
    }
    answer->changed.notify_all();
  };
  r.answer = answer;
  context->calls->Post(std::move(call));
  std::unique_lock lock(a.mutex);
  a.changed.wait(lock, [&] { return a.done || a.streaming; });
  const bool streaming = a.streaming;
  lock.unlock();

  ResponsePtr response;
  if (streaming) {
    // The length is not known yet: chunked for HTTP/1.1, ended by closing for HTTP/1.0.
    auto held = std::make_unique<std::shared_ptr<Answer>>(r.answer);
    response.reset(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kSendBlock, &ReadAnswer, held.get(),
                                                     &ReleaseAnswer));
    if (!response) return MHD_NO;
    held.release();
  } else if (a.result == QX_STATUS_ERROR && !r.headers_set && a.written == 0) {
    Log(r.method + " " + r.raw_path + ": the extension failed without an answer");
    return QueueText(r, MHD_HTTP_INTERNAL_SERVER_ERROR, "500 Internal Server Error\n");
  } else if (r.status == MHD_HTTP_NOT_MODIFIED) {
    response.reset(NotModifiedResponse());
    if (!response) return MHD_NO;
  } else if (a.discard) {
    // HEAD: the length the body would have had, without keeping it.
    response.reset(MHD_create_response_from_callback(a.written, kSendBlock, &ReadNothing, nullptr, nullptr));
    if (!response) return MHD_NO;
  } else {
    // The answer's bytes are handed over, not copied: the library frees them with the response.
    auto body = std::make_unique<std::string>(std::move(a.bytes));
    response.reset(MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(),
        [](void* cls) { std::unique_ptr<std::string>(static_cast<std::string*>(cls)); }, body.get()));
    if (!response) return MHD_NO;
    body.release();
  }
  for (const auto& [name, value] : r.headers) {
    // MHD frames the body itself; a second length or coding header would contradict it.
    if (EqualsIgnoreCase(name, MHD_HTTP_HEADER_CONTENT_LENGTH) ||
        EqualsIgnoreCase(name, MHD_HTTP_HEADER_TRANSFER_ENCODING))
      continue;
    if (MHD_add_response_header(response.get(), name.c_str(), value.c_str()) != MHD_YES)
      Log(r.raw_path + ": header dropped: " + name);
  }
  return Queue(r, static_cast<unsigned>(r.status), response.get());
}

MHD_Result HttpServer::Queue(Request& r, unsigned status, MHD_Response* response) {
  // Session ids travel in URLs: a page's links to other sites must not hand them on in Referer, and pages
  // that switch pumps must not be framed by another site. An extension's own choice stands.
  static constexpr std::pair<const char*, const char*> kBrowserHeaders[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Referrer-Policy", "same-origin"}};
  for (const auto& [name, value] : kBrowserHeaders) {
    if (MHD_get_response_header(response, name) == nullptr) MHD_add_response_header(response, name, value);
  }
  if (!config_.tls_cert.empty() && MHD_get_response_header(response, "Strict-Transport-Security") == nullptr)
    MHD_add_response_header(response, "Strict-Transport-Security", kHsts);
  // While stopping, keep-alive would only invite more requests the shutdown has to wait for.
  if (stopping_ && MHD_get_response_header(response, MHD_HTTP_HEADER_CONNECTION) == nullptr)
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  r.answered = true;
  return MHD_queue_response(r.connection, status, response);
}

MHD_Result HttpServer::Refuse(Request& r, unsigned status, std::string_view text) {
  ResponsePtr response(
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  // Whatever of the request is still unread would be taken for the next one.
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
  return Queue(r, status, response.get());
}

MHD_Result HttpServer::QueueText(Request& r, unsigned status, std::string_view text) {
  ResponsePtr response(
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) return MHD_NO;
  MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  return Queue(r, status, response.get());
}

}  // namespace webhost
