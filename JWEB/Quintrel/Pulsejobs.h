// Pulse-write jobs: each writes RANGE at once and VAL again after its delay, on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Websessions.h"
#include "rtl/ansistring.h"

// A pulse-write job. It holds the session's two write rights, copied when queued, and no reference to the
// session.
struct THandleThread {
  std::thread Thread;
  rtl::AnsiString SessionId;  // of the session that queued it
  rtl::AnsiString UserName;   // of that session
  rtl::AnsiString Pid, Val, Range, Seq, Atime;
  int32_t RightAC = -2;
  int32_t RightDC = -2;
  std::atomic<uint8_t> Done{0};
  std::atomic<uint8_t> Cancel{0};
  int32_t Index = 0;  // position in the job list when queued
  std::mutex WakeMutex;
  std::condition_variable Wake;  // ends the delay at once on a cancel
};

// Each pending pulse holds a thread for its delay: both are bounded; a one-time write is never counted.
constexpr size_t kMaxPulseJobsPerSession = 64;
// A user may hold many sessions (one per IPVAR): the user's sessions together have no more.
constexpr size_t kMaxPulseJobsPerUser = 64;
constexpr size_t kMaxPulseJobs = 1024;
constexpr int32_t kMaxPulseDelayMs = 60 * 60 * 1000;

// The delay of an ATIME text: a text that is no number waits 0 ms; none for a negative delay or one
// longer than kMaxPulseDelayMs.
std::optional<int32_t> PulseDelayMs(const rtl::AnsiString& atime);

class TPulseJobs {
 public:
  // Queueing marks the session's data change among the sessions.
  explicit TPulseJobs(TWebSessions& sessions, size_t max_per_session = kMaxPulseJobsPerSession,
                      size_t max_jobs = kMaxPulseJobs, size_t max_per_user = kMaxPulseJobsPerUser);
  ~TPulseJobs();
  TPulseJobs(const TPulseJobs&) = delete;
  TPulseJobs& operator=(const TPulseJobs&) = delete;

  // Whether the session may queue one more pulse; a refusal is logged.
  bool PulseJobRoom(const TSession& session);
  // Appends and starts a job and marks the session's data change: 0; for a pulse past a bound -1, logged.
  int32_t QueuePulseWrite(const TSession& session, const rtl::AnsiString& pid, const rtl::AnsiString& val,
                          const rtl::AnsiString& range, const rtl::AnsiString& seq,
                          const rtl::AnsiString& atime);
  // Purges finished jobs, then the job, or none.
  std::shared_ptr<THandleThread> FindPulseJob(const THandleThread* job);
  // Joins and releases every finished job.
  void PurgePulseJobs();
  // Asks every job to stop, then joins them all.
  void StopPulseJobs();
  size_t PulseJobCount();

 private:
  bool RoomLocked(const TSession& session) const;

  TWebSessions& sessions_;
  const size_t max_per_session_;
  const size_t max_jobs_;
  const size_t max_per_user_;
  std::mutex mutex_;                                      // guards the list
  std::list<std::shared_ptr<THandleThread>> pulse_jobs_;  // in order of queueing
};
