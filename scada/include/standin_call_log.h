/* The calls a stand-in has taken, one line each, for tests to read. It keeps the latest kLines lines only:
   a stand-in serving a long run (the demo, a soak) must not grow without end. */
#ifndef QX_STANDIN_CALL_LOG_H
#define QX_STANDIN_CALL_LOG_H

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
    lines_.push_back(std::move(line));
  }
  // The lines, each ended by '\n'.
  std::string Text() const {
    std::string text;
    for (const auto& line : lines_) {
      text += line;
      text += '\n';
    }
    return text;
  }
  void Clear() { std::deque<std::string>().swap(lines_); }

 private:
  std::deque<std::string> lines_;
};

}  // namespace standin

#endif
