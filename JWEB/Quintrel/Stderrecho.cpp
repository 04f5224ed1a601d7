#include "Stderrecho.h"

#include <chrono>
#include <string>

#include "rtl/codepage.h"
#include "rtl/linelog.h"

namespace {

thread_local bool t_echo = false;

constexpr size_t kEchoQueueBytes = 64 * 1024;
constexpr std::chrono::milliseconds kEchoDrain{1000};

std::string DroppedEchoLines(uint64_t count) {
  return "Quintrel.dll: " + std::to_string(count) + " lines dropped\n";
}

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
    // The start-up holds its lock while it logs: a stderr that stalls must not hold it up.
    static rtl::TLineLog echo(rtl::WriteToStderr, DroppedEchoLines, kEchoQueueBytes, kEchoDrain);
    if (!text.empty()) echo.Write({}, std::move(text));
  } catch (...) {
    // The copy is lost; the log line itself is written.
  }
}
