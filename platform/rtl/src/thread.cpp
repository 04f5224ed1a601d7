/*
 * Runs Execute once on a background thread. Termination is a flag under the mutex, with a
 * condition variable that Execute can poll or wait on; destruction sets the flag and joins.
 */
#include "rtl/thread.h"

namespace rtl {

TThread::~TThread() {
  Stop();
}

void TThread::Start() {
  std::lock_guard lock(mutex_);
  // A thread that is running or has finished is never started again.
  if (thread_.joinable() || finished_) return;
  thread_ = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      // An exception ends the thread; it must not end the process.
    }
    std::lock_guard done(mutex_);
    finished_ = true;
  });
}

void TThread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  terminated_cv_.notify_all();
}

bool TThread::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool TThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TThread::WaitFor() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    t = std::move(thread_);
  }
  // A thread cannot join itself, so when WaitFor runs on the thread itself it is detached instead.
  if (t.joinable() && t.get_id() != std::this_thread::get_id())
    t.join();
  else if (t.joinable())
    t.detach();
}

void TThread::Stop() {
  Terminate();
  WaitFor();
}

bool TThread::WaitTerminated(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return terminated_cv_.wait_for(lock, timeout, [this] { return terminated_; });
}

}  // namespace rtl
