#include "Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Stderrecho.h"
#include "rtl/datetime.h"
#include "rtl/paths.h"

void WriteLogLine(std::string_view file_name, std::string_view message) noexcept {
  EchoToStderr(message);
  if (file_name.empty()) return;
  try {
    std::string line = rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rtl::Now());
    line += ": ";
    line.reserve(line.size() + message.size() + 2);
    for (char c : message) {
      if (c == '\n') line += '\r';
      line += c;
    }
    line += "\r\n";
    // O_APPEND makes the single write land whole at the end even with writers in other threads.
    // Readable by the service's group only, whatever the umask: the log names users and addresses.
    int fd = rtl::OpenForAppend(file_name, 0640);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The log never raises: a line that cannot be written is lost.
  }
}
