#include "rtl/linelog.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "rtl/paths.h"

namespace rtl {

namespace {

// The log's own thread lets the target wait this long for its reader; a target that took nothing even so
// (one that cannot wait for its reader, such as a FIFO nobody has opened) is tried again after a pause
// that grows to the longest.
constexpr std::chrono::milliseconds kWriterWait{100};
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{200};

}  // namespace

TLineLog::TLineLog(TTarget write, TDroppedLine dropped, size_t capacity, std::chrono::milliseconds drain)
    : write_(std::move(write)), dropped_line_(std::move(dropped)), capacity_(capacity), drain_(drain) {}

TLineLog::~TLineLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void TLineLog::Write(std::string_view target, std::string line) noexcept {
  try {
    std::unique_lock lock(mutex_);
    if (!busy_ && queue_.empty()) {
      // Nothing is ahead of it: the caller writes it, without the lock.
      busy_ = true;
      lock.unlock();
      size_t written = 0;
      TWrite result = TWrite::Failed;
      try {
        result = write_(target, line, &written, std::chrono::milliseconds::zero());
      } catch (...) {
      }
      lock.lock();
      busy_ = false;
      // A line begun is finished before any other, whatever the bound.
      if (result == TWrite::Blocked)
        Enqueue(target, line.substr(std::min(written, line.size())), true);
      else if (!queue_.empty())
        wake_.notify_one();
      else
        idle_.notify_all();
      return;
    }
    if (queued_bytes_ + line.size() > capacity_) {
      ++dropped_;
      dropped_target_ = target;
      return;
    }
    if (dropped_ > 0) Enqueue(dropped_target_, dropped_line_(std::exchange(dropped_, 0)), false);
    Enqueue(target, std::move(line), false);
  } catch (...) {
    // A line that cannot be queued is lost; the log never raises.
  }
}

void TLineLog::Enqueue(std::string_view target, std::string bytes, bool first) {
  queued_bytes_ += bytes.size();
  TLine line{std::string(target), std::move(bytes)};
  if (first)
    queue_.push_front(std::move(line));
  else
    queue_.push_back(std::move(line));
  if (!writer_.joinable()) writer_ = std::thread([this] { Run(); });
  wake_.notify_one();
}

void TLineLog::Run() {
  std::unique_lock lock(mutex_);
  auto retry = kFirstRetry;
  bool draining = false;
  std::chrono::steady_clock::time_point drain_end{};
  for (;;) {
    wake_.wait(lock, [this] { return (stopping_ || !queue_.empty()) && !busy_; });
    if (queue_.empty()) return;
    if (stopping_ && !draining) {
      draining = true;
      drain_end = std::chrono::steady_clock::now() + drain_;
    }
    TLine line = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    size_t written = 0;
    TWrite result = TWrite::Failed;
    try {
      result = write_(line.target, line.bytes, &written, kWriterWait);
    } catch (...) {
    }
    lock.lock();
    busy_ = false;
    if (result == TWrite::Blocked) {
      written = std::min(written, line.bytes.size());
      queued_bytes_ -= written;
      line.bytes.erase(0, written);
      queue_.push_front(std::move(line));
      if (draining && std::chrono::steady_clock::now() >= drain_end) return;
      if (written > 0) {
        retry = kFirstRetry;
        continue;
      }
      // New lines do not wake it: only the stop does, which starts the drain's clock.
      const bool was_stopping = stopping_;
      wake_.wait_for(lock, retry, [&] { return stopping_ != was_stopping; });
      retry = std::min(retry * 2, kLongestRetry);
      continue;
    }
    retry = kFirstRetry;
    queued_bytes_ -= line.bytes.size();
    if (queue_.empty() && dropped_ > 0)
      Enqueue(dropped_target_, dropped_line_(std::exchange(dropped_, 0)), false);
    if (queue_.empty()) idle_.notify_all();
  }
}

bool TLineLog::Flush(std::chrono::milliseconds within) noexcept {
  try {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, within, [this] { return queue_.empty() && !busy_; });
  } catch (...) {
    return false;
  }
}

TLineLog::TWrite AppendToFile(std::string_view native_path, std::string_view bytes, size_t* written,
                              std::chrono::milliseconds wait) {
  // O_APPEND makes each write land whole at the end even with writers in other processes. Readable by the
  // service's group only, whatever the umask: logs name users and addresses.
  const int fd = OpenNativeForAppend(std::string(native_path), 0640, O_NONBLOCK);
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

TLineLog::TWrite WriteToStderr(std::string_view, std::string_view bytes, size_t* written,
                               std::chrono::milliseconds wait) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) < 0)
    return errno == EINTR ? TLineLog::TWrite::Blocked : TLineLog::TWrite::Failed;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return TLineLog::TWrite::Failed;
  if ((p.revents & POLLOUT) == 0) return TLineLog::TWrite::Blocked;
  // One write per line keeps lines whole when another process writes to the same stderr.
  const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  if (n < 0) return errno == EAGAIN || errno == EINTR ? TLineLog::TWrite::Blocked : TLineLog::TWrite::Failed;
  *written = static_cast<size_t>(n);
  return *written == bytes.size() ? TLineLog::TWrite::Done : TLineLog::TWrite::Blocked;
}

}  // namespace rtl
