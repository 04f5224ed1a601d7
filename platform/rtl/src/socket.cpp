/*
 * Reports how many bytes a TCP socket has received, as the kernel's TCP_INFO counts them.
 */
#include "rtl/socket.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace rtl {

uint64_t SocketBytesReceived(int fd) {
  tcp_info tcp{};
  socklen_t len = sizeof tcp;
  // Answers 0 for a negative descriptor, a failed query, or a kernel whose tcp_info ends before
  // the received-bytes field.
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &tcp, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof tcp.tcpi_bytes_received)
    return 0;
  return tcp.tcpi_bytes_received;
}

}  // namespace rtl
