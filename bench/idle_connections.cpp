// idle_connections PORT PID COUNT: opens COUNT connections to 127.0.0.1:PORT that send nothing, 32 from
// each of 127.0.0.2, 127.0.0.3, ..., and prints the resident and virtual memory and the thread count of
// process PID before and after, and how many of the connections the server still holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A "Name:  value" field of /proc/PID/status, in its own unit (kB for memory).
long StatusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

int Connect(uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: idle_connections PORT PID COUNT\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const long rss_before = StatusField(pid, "VmRSS");
  const long vm_before = StatusField(pid, "VmSize");
  const long threads_before = StatusField(pid, "Threads");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port, "127.0.0." + std::to_string(2 + i / 32));
    if (fd < 0) {
      std::fprintf(stderr, "idle_connections: connection %d failed\n", i);
      break;
    }
    fds.push_back(fd);
  }
  // Time for every connection's thread to start and settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int open = 0;
  for (const int fd : fds) open += StillOpen(fd) ? 1 : 0;
  const long rss_after = StatusField(pid, "VmRSS");
  const long vm_after = StatusField(pid, "VmSize");
  const long threads_after = StatusField(pid, "Threads");
  std::printf(
      "connections not closed by the server %d of %d (threads tell how many it serves); threads %ld -> %ld; "
      "VmRSS %.1f -> %.1f MiB (+%.1f MiB, %.1f KiB each); "
      "VmSize %.0f -> %.0f MiB\n",
      open, count, threads_before, threads_after, rss_before / 1024.0, rss_after / 1024.0,
      (rss_after - rss_before) / 1024.0, open > 0 ? static_cast<double>(rss_after - rss_before) / open : 0.0,
      vm_before / 1024.0, vm_after / 1024.0);
  for (const int fd : fds) ::close(fd);
  return open == count ? 0 : 1;
}
