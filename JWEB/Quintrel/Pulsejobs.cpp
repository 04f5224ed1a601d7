/*
 * Runs timed parameter writes, each on its own thread, and keeps the list of those jobs.
 * QueuePulseWrite checks the pending-pulse limits, lists the job and starts TimedWriteThread. A
 * "puls" job writes its RANGE text, waits Atime milliseconds unless cancelled, then writes its VAL
 * text. A finished thread sets Done, and the purge at the start of PulseJobRoom, QueuePulseWrite
 * and FindPulseJob removes it and joins it outside the lock. StopPulseJobs, also run by the
 * destructor, empties the list, wakes every waiting job and joins them all.
 */
#include "Pulsejobs.h"

#include <chrono>

#include "Log.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Webmodule.h"
#include "Writevalues.h"
#include "rtl/codepage.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// Only the sequence "puls" waits for a second write; any other writes once and its job ends at once.
bool IsPulseSeq(const AnsiString& seq) {
  return rtl::AnsiLowerCase(seq) == "puls";
}

uint64_t NowFileTime() {
  return rtl::DateTimeToFileTime(rtl::NowUTC());
}

// The pulse: RANGE at once, VAL after the delay. A text that does not convert ends the job unwritten.
void RunPulse(THandleThread& job) {
  TPasspState key{};
  // An unparsable pid, a missing store, an unknown passport or a cancel before the first write
  // ends the job with nothing written.
  if (ParsePidText(job.Pid, key) != 0 || !Stations) return;
  const std::optional<TPasspState> stored = Stations->FindPassp(key);
  if (!stored || job.Cancel) return;
  TPasspState record = *stored;
  record.Time = NowFileTime();
  if (SetRecordValue(record, stored->Kind, job.Range, true) != TValueResult::Ok) return;
  const bool may = MayWrite(stored->Kind, job.RightAC, job.RightDC);
  // Without write rights the first write counts as failed (-2), so no second write follows.
  if ((may ? Stations->WritePasspValue(record) : -2) != 0) return;

  const std::optional<int32_t> ms = PulseDelayMs(job.Atime);
  if (!ms) return;  // refused when queued; never waits unbounded
  {
    std::unique_lock lock(job.WakeMutex);
    // The predicate ends the wait at once for a cancel that came before it; the timeout is the
    // pulse length.
    job.Wake.wait_for(lock, std::chrono::milliseconds(*ms), [&] { return job.Cancel.load() != 0; });
  }
  if (job.Cancel) return;

  record.Time = NowFileTime();
  if (SetRecordValue(record, stored->Kind, job.Val, true) != TValueResult::Ok) return;
  if (may) Stations->WritePasspValue(record);
}

void TimedWriteThread(TPulseJobs* jobs, std::shared_ptr<THandleThread> job) noexcept {
  try {
    // A job missing from the list, because StopPulseJobs already emptied it, writes nothing.
    // Exceptions are swallowed so that Done is still set and the job can be purged.
    if (jobs->FindPulseJob(job.get()) && IsPulseSeq(job->Seq)) RunPulse(*job);
  } catch (...) {
  }
  job->Done = 1;
}

bool IsDecimalInteger(const AnsiString& text) {
  const AnsiString t = rtl::Trim(text);
  size_t i = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

void LogNoRoom(const TSession& session) {
  WriteLogLine(LogFileName, "Слишком много ожидающих импульсных записей, пользователь "_a +
                                rtl::EscapeControlChars(session.UserName));
}

}  // namespace

// Text that is no integer at all, such as "" or "abc", gives 0 ms. An integer too large for
// int32_t or outside 0..kMaxPulseDelayMs gives nullopt: "500" gives 500, while "-1" and
// "99999999999" are refused.
std::optional<int32_t> PulseDelayMs(const AnsiString& atime) {
  const std::optional<int32_t> ms = rtl::TryStrToInt(atime);
  if (!ms) return IsDecimalInteger(atime) ? std::nullopt : std::optional<int32_t>(0);  // too large: refused
  if (*ms < 0 || *ms > kMaxPulseDelayMs) return std::nullopt;
  return ms;
}

TPulseJobs::TPulseJobs(TWebSessions& sessions, size_t max_per_session, size_t max_jobs, size_t max_per_user)
    : sessions_(sessions),
      max_per_session_(max_per_session),
      max_jobs_(max_jobs),
      max_per_user_(max_per_user) {}

TPulseJobs::~TPulseJobs() {
  StopPulseJobs();
}

// Caller holds mutex_. Only unfinished "puls" jobs count, and each limit is strict: with
// max_per_user 3, a user with 3 pending pulses gets no room.
bool TPulseJobs::RoomLocked(const TSession& session) const {
  size_t pending = 0, of_session = 0, of_user = 0;
  for (const auto& job : pulse_jobs_) {
    if (job->Done || !IsPulseSeq(job->Seq)) continue;
    ++pending;
    if (job->SessionId == session.SessionId) ++of_session;
    if (job->UserName == session.UserName) ++of_user;
  }
  return pending < max_jobs_ && of_session < max_per_session_ && of_user < max_per_user_;
}

bool TPulseJobs::PulseJobRoom(const TSession& session) {
  // The purge runs first so that finished but still listed jobs take no room; the log line is
  // written after the lock is released.
  PurgePulseJobs();
  bool room;
  {
    std::lock_guard lock(mutex_);
    room = RoomLocked(session);
  }
  if (!room) LogNoRoom(session);
  return room;
}

int32_t TPulseJobs::QueuePulseWrite(const TSession& session, const AnsiString& pid, const AnsiString& val,
                                    const AnsiString& range, const AnsiString& seq, const AnsiString& atime) {
  PurgePulseJobs();
  auto job = std::make_shared<THandleThread>();
  job->SessionId = session.SessionId;
  job->UserName = session.UserName;
  job->Pid = pid;
  job->Val = val;
  job->Range = range;
  job->Seq = seq;
  job->Atime = atime;
  job->RightAC = session.RightAC;
  job->RightDC = session.RightDC;
  {
    std::lock_guard lock(mutex_);
    // Only pulses are limited; other sequences are always queued. The room check and the push
    // share one lock, so two requests cannot both take the last place.
    if (IsPulseSeq(seq) && !RoomLocked(session)) {
      job.reset();
    } else {
      pulse_jobs_.push_back(job);
      job->Index = static_cast<int32_t>(pulse_jobs_.size()) - 1;
      // Started under the lock, so that the job's handle is set before anyone joins it.
      job->Thread = std::thread(TimedWriteThread, this, job);
    }
  }
  if (!job) {
    LogNoRoom(session);
    return -1;
  }
  // The session is marked changed only when the job was queued; -1 means refused.
  sessions_.MarkDataChange(session.SessionId);
  return 0;
}

// The returned shared pointer keeps the job alive even if a purge removes it meanwhile; nullptr
// means it is no longer listed.
std::shared_ptr<THandleThread> TPulseJobs::FindPulseJob(const THandleThread* job) {
  PurgePulseJobs();
  std::lock_guard lock(mutex_);
  for (const auto& j : pulse_jobs_)
    if (j.get() == job) return j;
  return nullptr;
}

void TPulseJobs::PurgePulseJobs() {
  std::vector<std::shared_ptr<THandleThread>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pulse_jobs_.begin(); it != pulse_jobs_.end();) {
      // Finished jobs are moved out under the lock and joined after it, so joins never block
      // callers waiting for mutex_.
      if ((*it)->Done) {
        finished.push_back(std::move(*it));
        it = pulse_jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : finished)
    if (job->Thread.joinable() && job->Thread.get_id() != std::this_thread::get_id()) job->Thread.join();
}

void TPulseJobs::StopPulseJobs() {
  std::list<std::shared_ptr<THandleThread>> jobs;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the list at once, so threads that have not yet looked themselves up find
    // nothing and write nothing.
    jobs.swap(pulse_jobs_);
  }
  for (auto& job : jobs) {
    {
      // Cancel is set under the wake mutex, so a thread between checking its predicate and
      // starting to wait cannot miss the notification.
      std::lock_guard lock(job->WakeMutex);
      job->Cancel = 1;
    }
    job->Wake.notify_all();
  }
  for (auto& job : jobs)
    if (job->Thread.joinable()) job->Thread.join();
}

size_t TPulseJobs::PulseJobCount() {
  // Finished jobs that are not yet purged are counted too.
  std::lock_guard lock(mutex_);
  return pulse_jobs_.size();
}
