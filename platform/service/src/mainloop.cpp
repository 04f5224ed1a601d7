#include "service/mainloop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace service {

MainLoop::MainLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MainLoop::~MainLoop() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

bool MainLoop::HandleStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return signal_fd_ >= 0;
}

bool MainLoop::Synchronize(const std::function<void()>& fn) {
  Item item{&fn};
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(&item);
  lock.unlock();
  Wake();
  lock.lock();
  done_cv_.wait(lock, [&] { return item.done || closed_; });
  if (!item.done) {
    // Closed before the loop came to it: it must not run it after this frame is gone.
    std::erase(queue_, &item);
    return false;
  }
  return true;
}

void MainLoop::RequestStop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  Wake();
}

void MainLoop::Wake() {
  const uint64_t one = 1;
  // A full counter still leaves the descriptor readable, which is all a wake needs.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool MainLoop::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MainLoop::RunQueued() {
  for (;;) {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return;
    Item* item = queue_.front();
    queue_.pop_front();
    lock.unlock();
    // The caller waits for it, so the function stays alive while it runs; its exceptions are its own.
    try {
      (*item->fn)();
    } catch (...) {
    }
    lock.lock();
    item->done = true;
    done_cv_.notify_all();
  }
}

bool MainLoop::WaitEvent(int timeout_ms) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
  const nfds_t count = signal_fd_ >= 0 ? 2 : 1;
  const int rc = ::poll(fds, count, timeout_ms);
  if (rc <= 0) return false;
  if (fds[0].revents & POLLIN) {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_, &value, sizeof value);
  }
  if (count == 2 && (fds[1].revents & POLLIN)) {
    signalfd_siginfo info;
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    return true;
  }
  return false;
}

bool MainLoop::Run(const std::function<void()>& on_stop, const std::function<bool()>& done,
                   std::chrono::milliseconds grace) {
  for (;;) {
    RunQueued();
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) break;
    }
    if (WaitEvent(-1)) break;
  }
  on_stop();

  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + grace;
  bool finished = false;
  for (;;) {
    RunQueued();
    if (done()) {
      finished = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    // A second signal during the wind-down changes nothing: the grace period already bounds it.
    WaitEvent(static_cast<int>(left));
  }
  Close();
  return finished;
}

void MainLoop::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  done_cv_.notify_all();
}

}  // namespace service
