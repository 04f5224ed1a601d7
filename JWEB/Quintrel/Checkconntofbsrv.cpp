/*
 * Tells whether a Firebird server can be reached before a database connect is tried. A host that
 * is this computer needs no probe. Any other host gets a non-blocking TCP connect to port 3050,
 * polled in 10 ms steps for up to 5 s. Each step reads the caller's stop flag, so another thread
 * can end the wait. An exception or a failed connect answers false, while a socket that cannot be
 * made, or cannot be made non-blocking, answers true.
 */
#include "Checkconntofbsrv.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "Stationid.h"

namespace {

constexpr uint16_t kFirebirdPort = 3050;
constexpr int kLimitMs = 5000;
constexpr int kPollStepMs = 10;

// Owns the descriptor, so every return of the probe closes it.
class TSocket {
 public:
  TSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~TSocket() {
    if (fd_ >= 0) close(fd_);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool StopSet(const uint8_t* stop) {
  // Another thread may set it while the probe waits.
  return stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0;
}

bool IsOwnHost(const rtl::AnsiString& host) {
  if (host.empty() || rtl::AnsiSameText(host, "localhost") || host == "127.0.0.1") return true;
  TArrayOfLongint ips;
  GetCurentIPs(ips);
  return ArrayContainsIP(ips, GetIPAddr(host));
}

}  // namespace

bool CheckConnectionToRemoteFBSrv(const rtl::AnsiString& host, const uint8_t* stop) noexcept {
  try {
    if (IsOwnHost(host)) return true;
    TSocket s;
    // No socket means the answer is true, the same as for an own host.
    if (s.fd() < 0) return true;
    const int flags = fcntl(s.fd(), F_GETFL, 0);
    if (flags < 0 || fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) < 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kFirebirdPort);
    addr.sin_addr.s_addr = static_cast<uint32_t>(GetIPAddr(host));
    if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    // poll wakes on the outcome, so a refusal is seen at once; the stop flag is looked at every step.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (StopSet(stop)) return false;
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      if (spent >= kLimitMs) return false;
      pollfd p{s.fd(), POLLOUT, 0};
      // Each wait is one step, so the stop flag and the 5 s limit are checked at least every 10
      // ms; an EINTR retries with the start time kept.
      const int r = poll(&p, 1, kPollStepMs);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) continue;
      int error = 0;
      socklen_t len = sizeof error;
      if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
      return error == 0;
    }
  } catch (...) {
    return false;
  }
}

bool CheckConnectionToFBDB(const rtl::AnsiString& text, const uint8_t* stop) noexcept {
  const size_t colon = text.find(':');
  if (colon == rtl::AnsiString::npos) return true;
  try {
    return CheckConnectionToRemoteFBSrv(text.substr(0, colon), stop);
  } catch (...) {
    return false;
  }
}
