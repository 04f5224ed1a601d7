// The main thread of a service: other threads hand it work (their log lines) and wait until it is done,
// as they would with a GUI thread; it also receives the stop request, from a signal or a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace service {

class MainLoop {
 public:
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop();

  // Blocks SIGTERM and SIGINT in the calling thread and takes them through a descriptor instead, so Run
  // sees them as stop requests. Call on the main thread before any other thread starts: threads inherit
  // the mask, so no other thread receives them. Ignores SIGPIPE as well (sockets that the peer closed).
  bool HandleStopSignals();

  // Runs fn on the loop's thread and waits for it. Returns false without running fn once the loop is
  // closed; a caller waiting when the loop closes is released the same way.
  bool Synchronize(const std::function<void()>& fn);
  // Any thread: ends the first phase of Run.
  void RequestStop();
  // Any thread: Run looks at its done predicate again.
  void Wake();

  // Runs queued work until a stop is requested; then calls on_stop, and goes on running queued work
  // until done() holds or grace has passed. Closes the loop before it returns; true when done() held.
  bool Run(const std::function<void()>& on_stop, const std::function<bool()>& done,
           std::chrono::milliseconds grace);

  bool Closed() const;

 private:
  struct Item {
    const std::function<void()>* fn;
    bool done = false;
  };

  void RunQueued();
  void Close();
  // Waits for the wake descriptor or a stop signal up to timeout (-1: none); true on a stop signal.
  bool WaitEvent(int timeout_ms);

  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  std::deque<Item*> queue_;
  bool closed_ = false;
  bool stop_requested_ = false;
  int wake_fd_ = -1;
  int signal_fd_ = -1;
};

}  // namespace service
