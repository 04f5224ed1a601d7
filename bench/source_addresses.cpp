// LD_PRELOAD shim for load tools that cannot choose their source address: each IPv4 connect to a loopback
// address is made from the next of QX_SOURCE_COUNT addresses from QX_SOURCE_FIRST on (default
// 127.0.0.2 and 40), in turn, so that one tool's connections come from many client addresses.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

std::atomic<uint32_t> next_source{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* to, socklen_t len) {
  static const auto real = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (to != nullptr && to->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* target = reinterpret_cast<const sockaddr_in*>(to);
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    const bool loopback = (ntohl(target->sin_addr.s_addr) >> 24) == 127;
    const bool unbound = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0 &&
                         bound.sin_family == AF_INET && bound.sin_port == 0;
    if (loopback && unbound) {
      static const uint32_t first = EnvNumber("QX_SOURCE_FIRST", 2);
      static const uint32_t count = EnvNumber("QX_SOURCE_COUNT", 40);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl((127u << 24) | (first + next_source++ % (count == 0 ? 1 : count)));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return -1;
    }
  }
  return real(fd, to, len);
}
