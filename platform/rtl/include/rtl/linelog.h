// A log whose callers never wait for its reader. A line goes out at once when its target takes it without
// waiting; otherwise it is queued, and one thread of the log's own writes the queue in order as the target
// takes it. The queue has a bound: lines beyond it are dropped and counted, and the count is written in
// their place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rtl {

class TLineLog {
 public:
  // What one attempt to write made of a line.
  enum class TWrite {
    Done,     // all of it went out
    Blocked,  // the target takes no more now; *written bytes went out
    Failed,   // the target cannot take it at all: the line is lost
  };
  // Writes bytes to target, waiting at most `wait` for the target's reader (callers wait not at all, the
  // log's own thread a little), setting *written to what went out.
  using TTarget = std::function<TWrite(std::string_view target, std::string_view bytes, size_t* written,
                                       std::chrono::milliseconds wait)>;
  // The line that stands for count dropped lines.
  using TDroppedLine = std::function<std::string(uint64_t count)>;

  // capacity: bytes of lines the queue holds; drain: how long the destructor lets the target take what is
  // still queued.
  TLineLog(TTarget write, TDroppedLine dropped, size_t capacity, std::chrono::milliseconds drain);
  TLineLog(const TLineLog&) = delete;
  TLineLog& operator=(const TLineLog&) = delete;
  // Writes what is queued until the drain time is up, then drops the rest.
  ~TLineLog();

  // Never waits for the target nor for another caller's write; safe from any thread.
  void Write(std::string_view target, std::string line) noexcept;
  // Waits until every line written so far is out, at most `within`; whether they are.
  bool Flush(std::chrono::milliseconds within) noexcept;

 private:
  struct TLine {
    std::string target;
    std::string bytes;
  };

  void Enqueue(std::string_view target, std::string bytes, bool first);  // with mutex_ held
  void Run();

  const TTarget write_;
  const TDroppedLine dropped_line_;
  const size_t capacity_;
  const std::chrono::milliseconds drain_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // nothing is queued and no line is being written
  std::deque<TLine> queue_;       // guarded by mutex_
  size_t queued_bytes_ = 0;       // guarded by mutex_
  bool busy_ = false;             // a line is being written; guarded by mutex_
  uint64_t dropped_ = 0;          // dropped since the last count was queued; guarded by mutex_
  std::string dropped_target_;    // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::thread writer_;            // started with the first line queued
};

// A target for TLineLog: the file at native_path (the file system's form), appended to without waiting
// for a reader and created 0640 whatever the umask; a FIFO nobody has open, or a full one, takes nothing
// now. wait: how long a full FIFO may keep the line.
TLineLog::TWrite AppendToFile(std::string_view native_path, std::string_view bytes, size_t* written,
                              std::chrono::milliseconds wait);

// A target for TLineLog: the process's stderr (the target name is not used). A pipe or socket that has
// room takes a line without waiting; a file always does.
TLineLog::TWrite WriteToStderr(std::string_view target, std::string_view bytes, size_t* written,
                               std::chrono::milliseconds wait);

}  // namespace rtl
