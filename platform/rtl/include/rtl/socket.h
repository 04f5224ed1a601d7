// Socket facts that the servers' admission rules read.
#pragma once

#include <cstdint>

namespace rtl {

// What the peer has sent on the TCP socket fd so far (read or not); 0 when it cannot be told.
uint64_t SocketBytesReceived(int fd);

}  // namespace rtl
