#include "Log.h"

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

// The log's file name is a cp1251 path.
TLineLog::TWrite AppendLine(std::string_view file_name, std::string_view bytes, size_t* written,
                            std::chrono::milliseconds wait) {
  return rtl::AppendToFile(rtl::FsPath(file_name), bytes, written, wait);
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
    return AppendLine(file_name, Stamped(message), &written, std::chrono::milliseconds::zero()) ==
           TLineLog::TWrite::Done;
  } catch (...) {
    return false;
  }
}
