#include "Stderrecho.h"

#include <unistd.h>

#include <string>

#include "rtl/codepage.h"

namespace {

thread_local bool t_echo = false;

}  // namespace

TStderrEcho::TStderrEcho() noexcept : outer_(!t_echo) {
  t_echo = true;
}

TStderrEcho::~TStderrEcho() {
  if (outer_) t_echo = false;
}

void EchoToStderr(std::string_view message) noexcept {
  if (!t_echo) return;
  try {
    std::string text;
    for (size_t pos = 0; pos <= message.size();) {
      size_t end = message.find('\n', pos);
      if (end == std::string_view::npos) end = message.size();
      std::string_view line = message.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" =") == std::string_view::npos) continue;
      text += "Quintrel.dll: " + rtl::Cp1251ToUtf8(line) + "\n";
    }
    // One write, so that the host's own lines of other threads cannot cut into it.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // The copy is lost; the log line itself is written.
  }
}
