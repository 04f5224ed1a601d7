/* The calls a stand-in has taken, one line each, for tests to read. It keeps the latest kLines lines only:
   a stand-in serving a long run (the demo, a soak) must not grow without end. */
#ifndef QX_STANDIN_CALL_LOG_H
#define QX_STANDIN_CALL_LOG_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace standin {

class TCallLog {
 public:
  static constexpr size_t kLines = 10000;

  void Add(std::string line) {
    if (lines_.size() == kLines) lines_.pop_front();
    lines_.push_back({std::chrono::steady_clock::now(), std::move(line)});
  }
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
  std::deque<Entry> lines_;
};

}  // namespace standin

#endif
