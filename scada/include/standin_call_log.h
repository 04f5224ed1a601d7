/* The calls a stand-in has taken, one line each, for tests to read. Nothing is kept until a test switches
   the log on (a deployment, the demo included, keeps none), and then only the latest kLines lines, each cut
   to kLineBytes: a line may carry a client's text, which must not grow the host at any size. */
#ifndef QX_STANDIN_CALL_LOG_H
#define QX_STANDIN_CALL_LOG_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace standin {

class TCallLog {
 public:
  static constexpr size_t kLines = 10000;
  static constexpr size_t kLineBytes = 512;

  // Switched on by a test's control entry; off, Add keeps nothing.
  void Keep(bool on) { keep_ = on; }
  void Add(std::string line) {
    if (!keep_) return;
    if (line.size() > kLineBytes) line.resize(kLineBytes);
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back({std::chrono::steady_clock::now(), std::move(line)});
  }
  // A line as the log keeps it, for a stand-in that also writes its lines to a file a test names.
  static std::string_view Cut(std::string_view line) { return line.substr(0, kLineBytes); }
  // The lines, each ended by '\n'.
  std::string Text() const { return Join(false); }
  // The same lines, each preceded by the steady clock's microseconds when it was added and a blank: a
  // test measures delays between calls from these, not from when it noticed them.
  std::string TimedText() const { return Join(true); }
  void Clear() { std::deque<Entry>().swap(lines_); }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::string line;
  };
  std::string Join(bool timed) const {
    std::string text;
    for (const auto& e : lines_) {
      if (timed) {
        text += std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(e.at.time_since_epoch()).count());
        text += ' ';
      }
      text += e.line;
      text += '\n';
    }
    return text;
  }
  std::atomic<bool> keep_{false};
  std::deque<Entry> lines_;
};

}  // namespace standin

#endif
