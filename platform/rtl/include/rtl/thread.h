// The class library's thread: Execute runs on its own thread once Start is called; Terminate only asks
// it to stop, and Execute is expected to look at Terminated (or wait with WaitTerminated) and return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rtl {

class TThread {
 public:
  TThread() = default;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  // A derived class must call Stop() in its own destructor: Execute may still use its members.
  virtual ~TThread();

  void Start();
  void Terminate();
  bool Terminated() const;
  // Waits until Execute has returned; at once when the thread never started.
  void WaitFor();
  // Terminate and WaitFor.
  void Stop();
  bool Finished() const;

 protected:
  virtual void Execute() = 0;
  // Waits up to the given time; true when Terminate came first.
  bool WaitTerminated(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable terminated_cv_;
  bool terminated_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace rtl
