#include "Log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "Stderrecho.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/linelog.h"
#include "rtl/paths.h"

namespace {

using rtl::operator""_a;
using rtl::TLineLog;

constexpr size_t kLogQueueBytes = 1024 * 1024;
// How long the unloading extension lets the log take the lines still queued.
constexpr std::chrono::milliseconds kLogDrain{1000};

std::string Stamped(std::string_view message) {
  std::string line = rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rtl::Now());
  line += ": ";
  line.reserve(line.size() + message.size() + 2);
  for (char c : message) {
    if (c == '\n') line += '\r';
    line += c;
  }
  line += "\r\n";
  return line;
}

// wait: how long a full FIFO may keep the line; a FIFO nobody has open takes nothing.
TLineLog::TWrite Append(std::string_view file_name, std::string_view bytes, size_t* written, int flags,
                        std::chrono::milliseconds wait) {
  // O_APPEND makes the single write land whole at the end even with writers in other processes.
  // Readable by the service's group only, whatever the umask: the log names users and addresses.
  const int fd = rtl::OpenForAppend(file_name, 0640, flags);
  if (fd < 0) return errno == ENXIO || errno == EINTR ? TLineLog::TWrite::Blocked : TLineLog::TWrite::Failed;
  const auto until = std::chrono::steady_clock::now() + wait;
  TLineLog::TWrite result = TLineLog::TWrite::Done;
  while (*written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + *written, bytes.size() - *written);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1 &&
          (p.revents & POLLOUT) != 0)
        continue;
      result = TLineLog::TWrite::Blocked;
      break;
    }
    result = TLineLog::TWrite::Failed;
    break;
  }
  ::close(fd);
  return result;
}

// Opened without waiting: a FIFO nobody reads refuses the open, a full one the write, and the line waits
// in the queue instead of the request.
TLineLog::TWrite AppendLine(std::string_view file_name, std::string_view bytes, size_t* written,
                            std::chrono::milliseconds wait) {
  return Append(file_name, bytes, written, O_NONBLOCK, wait);
}

std::string DroppedLines(uint64_t count) {
  return Stamped("Пропущено строк журнала: "_a + std::to_string(count));
}

}  // namespace

void WriteLogLine(std::string_view file_name, std::string_view message) noexcept {
  EchoToStderr(message);
  if (file_name.empty()) return;
  try {
    // Written on request threads: a log that does not take the line at once holds none of them up.
    static TLineLog log(AppendLine, DroppedLines, kLogQueueBytes, kLogDrain);
    log.Write(file_name, Stamped(message));
  } catch (...) {
    // The log never raises: a line that cannot be written is lost.
  }
}

bool WriteLogLineNow(std::string_view file_name, std::string_view message) noexcept {
  if (file_name.empty()) return false;
  try {
    size_t written = 0;
    return Append(file_name, Stamped(message), &written, 0, std::chrono::milliseconds::zero()) ==
           TLineLog::TWrite::Done;
  } catch (...) {
    return false;
  }
}
