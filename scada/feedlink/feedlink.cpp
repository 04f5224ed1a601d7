// The live-data client stand-in: polling groups, each with a thread of its own that writes the simulated
// process into the records lent to it and then calls the extension back; writes to the process land in
// the simulation. Entry points never throw: a failure is a result.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalogue.h"
#include "feedlink_api.h"
#include "feedlink_control.h"
#include "simulator.h"
#include "standin_call_log.h"

// Unmangled names with default visibility, so the entry points can be looked up by name with
// dlsym.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// One polling group; the fields from mutex on are guarded by that mutex, while busy and callback
// are set before the thread starts and not changed afterwards.
struct Group {
  int32_t handle = 0;
  // Passed unchanged to the callback after every poll.
  uint8_t* busy = nullptr;
  TFeedlinkCallback* callback = nullptr;

  std::mutex mutex;
  std::condition_variable cv;
  int32_t period_ms = 1000;
  // Pointers lent by the caller and written on every poll; DELETEPASSPORT and CLEARGROUP wait out
  // a running poll before dropping one.
  std::vector<TPasspState*> records;
  std::vector<TPasspState*> pending;  // added while polling runs: joins at NEEDSTART or RESUMEGROUP
  // A new group starts suspended: its thread polls nothing until RESUMEGROUP.
  bool resumed = false;
  bool stop = false;
  // True from the start of WriteRecords until the callback returns; WaitPollDone and Tick wait on
  // it.
  bool in_poll = false;
  bool kick = false;  // poll at once instead of waiting for the period
  // Used only in manual mode: the thread polls while requested exceeds done.
  uint64_t polls_requested = 0;
  uint64_t polls_done = 0;
  // Records with bad quality at the last poll, as GETINFOOPROS reports.
  int32_t bad = 0;
  std::thread thread;
};

// Value and quality are overridden independently: WRITEPASSPORT sets only the value,
// FeedlinkTest_SetPassport sets both.
struct Override {
  std::optional<std::pair<uint8_t, TPasspState>> value;  // kind and value bytes
  std::optional<std::pair<uint8_t, uint8_t>> quality;
};

// Indexes both forced and kForcedNames, so the names must stay in this order.
enum Forced { kInitialize, kResume, kSuspend, kClear, kForcedCount };
constexpr const char* kForcedNames[kForcedCount] = {"INITIALIZE", "RESUMEGROUP", "SUSPENDGROUP",
                                                    "CLEARGROUP"};

struct State {
  std::mutex mutex;  // groups, handles, forced results, initialised flag
  std::map<int32_t, std::shared_ptr<Group>> groups;
  int32_t next_handle = 1;
  bool initialized = false;
  // When set, the entry returns this result instead of doing its own work; for INITIALIZE a forced
  // 0 still goes on to initialise.
  std::optional<int32_t> forced[kForcedCount];

  std::mutex values_mutex;  // overrides and scales
  std::map<uint64_t, Override> overrides;
  // The analog passports' ranges from the project's catalogue, read at INITIALIZE; a project without
  // one simulates without them.
  std::unordered_map<uint64_t, feedlink::Scale> scales;

  std::mutex log_mutex;
  standin::TCallLog log;
  // When the variable is set, every logged line is also appended to this file.
  std::string log_file = std::getenv("FEEDLINK_CALL_LOG") ? std::getenv("FEEDLINK_CALL_LOG") : "";

  // When on, groups poll only when FeedlinkTest_Tick asks them to.
  std::atomic<bool> manual{false};
  // A non-zero value fixes the time that NowFileTime returns; 0 means the real clock.
  std::atomic<uint64_t> clock{0};

  State() {
    // A host process cannot reach the control entries: this one result can be forced from outside.
    if (const char* init = std::getenv("FEEDLINK_FORCE_INITIALIZE")) forced[kInitialize] = std::atoi(init);
  }
};

void StopGroup(const std::shared_ptr<Group>& g);

// Destroyed when the library is unloaded or the process exits; a group still polling then (one the
// extension could not stop) is stopped first, so no thread outlives the code it runs.
struct Library {
  State state;
  ~Library() {
    std::map<int32_t, std::shared_ptr<Group>> groups;
    {
      std::lock_guard lock(state.mutex);
      groups.swap(state.groups);
    }
    // Groups are stopped after the lock is released, since joining waits for a callback that may
    // itself call entries taking that lock.
    for (auto& [h, g] : groups) StopGroup(g);
  }
};

State& S() {
  // Constructed on the first call from any entry point, which is when the environment variables
  // are read.
  static Library library;
  return library.state;
}

std::string Pid(const TPasspState* r) {
  if (!r) return "none";
  char buf[32];
  // Gives "station:type:group:number", with the number shown as unsigned 16 bits, so a Number of
  // -1 prints as 65535.
  std::snprintf(buf, sizeof buf, "%d:%d:%d:%d", r->Station, r->PasspType, r->Group,
                static_cast<unsigned>(static_cast<uint16_t>(r->Number)));
  return buf;
}

void Log(const std::string& line) {
  State& s = S();
  std::lock_guard lock(s.log_mutex);
  s.log.Add(line);
  if (!s.log_file.empty()) {
    const std::string text = std::string(standin::TCallLog::Cut(line)) + "\n";
    // The file is opened and closed for each line; a failed open or write is ignored, and O_APPEND
    // puts each line at the current end.
    int fd = ::open(s.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t n = ::write(fd, text.data(), text.size());
      (void)n;
      ::close(fd);
    }
  }
}

std::string Result(int32_t r) {
  return " -> " + std::to_string(r);
}

std::optional<int32_t> ForcedResult(Forced which) {
  std::lock_guard lock(S().mutex);
  return S().forced[which];
}

std::shared_ptr<Group> FindGroup(int32_t handle) {
  std::lock_guard lock(S().mutex);
  // The shared pointer keeps the group alive for the caller even if DELETEGROUP erases it
  // meanwhile.
  auto it = S().groups.find(handle);
  return it == S().groups.end() ? nullptr : it->second;
}

uint64_t NowFileTime() {
  const uint64_t fixed = S().clock.load();
  if (fixed) return fixed;
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kEpochDelta = 11644473600ULL;  // seconds from 1601 to 1970
  // Counts 100 ns ticks since 1601: at tv_sec 0 this gives 11644473600 * 10000000 =
  // 116444736000000000.
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// The simulated passport at the time, in its catalogue range when it has one; called with the values
// lock held.
void SimulateScaled(const TPasspState& address, uint64_t filetime, TPasspState& out) {
  const auto& scales = S().scales;
  // Without a scale for the address the simulation runs unscaled.
  const auto it = scales.empty() ? scales.end() : scales.find(feedlink::AddressKey(address));
  feedlink::Simulate(address, filetime, out, it == scales.end() ? nullptr : &it->second);
}

// The ranges of the catalogue's analog passports; none when the project has no readable catalogue.
std::unordered_map<uint64_t, feedlink::Scale> CatalogueScales(const char* project_path) {
  std::unordered_map<uint64_t, feedlink::Scale> scales;
  std::string error;
  // The load error text is discarded; an unreadable catalogue just leaves the scales empty.
  const auto catalogue = tagsmith::LoadCatalogue(project_path, error);
  if (!catalogue) return scales;
  for (const auto& p : catalogue->passports) {
    if (p.record.Kind != PASSP_KIND_ANALOG) continue;
    // The first passport of an address wins, as in the catalogue's own lookups.
    scales.try_emplace(
        feedlink::AddressKey(p.record),
        feedlink::Scale{p.scale_low, p.scale_high, p.warn_low, p.warn_high, p.alarm_low, p.alarm_high});
  }
  return scales;
}

// The passport as the process shows it now; called with the values lock held.
TPasspState Current(const TPasspState& address, uint64_t now, const std::map<uint64_t, Override>& overrides) {
  // The copy keeps the address bytes; the simulation then fills the rest, and any override
  // replaces the kind and the 4 value bytes, or the two quality bytes.
  TPasspState state = address;
  SimulateScaled(address, now, state);
  if (!overrides.empty()) {
    auto it = overrides.find(feedlink::AddressKey(address));
    if (it != overrides.end()) {
      if (it->second.value) {
        state.Kind = it->second.value->first;
        std::memcpy(state.Value.Bytes, it->second.value->second.Value.Bytes, 4);
      }
      if (it->second.quality) {
        state.QualLow = it->second.quality->first;
        state.QualHigh = it->second.quality->second;
      }
    }
  }
  return state;
}

// Writes the process into every polled record; called with the group's lock held.
void WriteRecords(Group& g) {
  // One time for the whole poll, so every record of a group shows the same instant; the lock order
  // is group lock, then values lock.
  const uint64_t now = NowFileTime();
  State& s = S();
  std::lock_guard values(s.values_mutex);
  int32_t bad = 0;
  for (TPasspState* record : g.records) {
    TPasspState address;
    // Only the bytes before PASSP_OFFSET_TIME are read from the shared record, and only the bytes
    // from there on are stored back, so the caller's address bytes are never written.
    std::memcpy(&address, record, PASSP_OFFSET_TIME);
    const TPasspState state = Current(address, now, s.overrides);
    passp_store_shared(record, PASSP_OFFSET_TIME,
                       reinterpret_cast<const uint8_t*>(&state) + PASSP_OFFSET_TIME,
                       sizeof(TPasspState) - PASSP_OFFSET_TIME);
    bad += feedlink::IsBad(state);
  }
  g.bad = bad;
}

void PollLoop(std::shared_ptr<Group> g) {
  // The group lock is held throughout except while the callback runs.
  std::unique_lock lock(g->mutex);
  auto next = Clock::now();
  while (!g->stop) {
    const bool manual = S().manual.load();
    bool due = false;
    if (g->resumed) {
      if (manual)
        due = g->polls_requested > g->polls_done;
      else
        due = g->kick || Clock::now() >= next;
    }
    if (!due) {
      // A suspended group, or any group in manual mode, sleeps until notified; a resumed automatic
      // group sleeps until its next due time.
      if (g->resumed && !manual)
        g->cv.wait_until(lock, next);
      else
        g->cv.wait(lock);
      continue;
    }
    g->kick = false;
    g->in_poll = true;
    WriteRecords(*g);
    // Unlocked so that entries called from the callback can take the group lock; in_poll keeps
    // other waiters waiting meanwhile.
    lock.unlock();
    if (g->callback) g->callback(g->busy);
    lock.lock();
    g->in_poll = false;
    ++g->polls_done;
    // Measured from the end of the poll, so the period is the gap between polls; a period of 0 or
    // less becomes 1 ms.
    next = Clock::now() + std::chrono::milliseconds(std::max(g->period_ms, 1));
    // Wakes WaitPollDone and Tick waiters, which check in_poll and polls_done.
    g->cv.notify_all();
  }
}

bool OnGroupThread(const Group& g) {
  return g.thread.get_id() == std::this_thread::get_id();
}

// Waits until a poll in flight, callback included, has returned.
void WaitPollDone(Group& g, std::unique_lock<std::mutex>& lock) {
  // Called from the callback, waiting would never end, since in_poll stays true until the callback
  // returns.
  if (OnGroupThread(g)) return;
  g.cv.wait(lock, [&] { return !g.in_poll; });
}

void StopGroup(const std::shared_ptr<Group>& g) {
  {
    std::lock_guard lock(g->mutex);
    g->stop = true;
    g->cv.notify_all();
  }
  // From the callback the thread cannot join itself, so it is detached; it leaves the loop once it
  // retakes the lock and sees stop, and its own shared pointer keeps the group alive until then.
  if (OnGroupThread(*g))
    g->thread.detach();
  else if (g->thread.joinable())
    g->thread.join();
}

int32_t CreateGroup(int32_t period_ms, uint8_t* busy, TFeedlinkCallback* callback) {
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    // Before INITIALIZE, or after DEINITIALIZE, no group is created and the result is -1.
    if (!s.initialized) return -1;
  }
  auto g = std::make_shared<Group>();
  g->busy = busy;
  g->callback = callback;
  g->period_ms = period_ms;
  // The thread starts before the group is published, so every other caller sees it complete.
  g->thread = std::thread(PollLoop, g);
  std::lock_guard lock(s.mutex);
  // Handles start at 1 and only grow until FeedlinkTest_Reset, so a deleted group's handle is
  // never reused before then.
  g->handle = s.next_handle++;
  s.groups[g->handle] = g;
  return g->handle;
}

template <typename F>
int32_t Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return -1;
  }
}

}  // namespace

EXPORT int32_t INITIALIZE(int32_t, const TInitRecord* init) noexcept {
  return Guarded([&] {
    int32_t r = 0;
    if (auto forced = ForcedResult(kInitialize))
      r = *forced;
    else if (!init || !init->ProjectPath || !init->LibraryPath)
      r = 1;
    if (r == 0) {
      auto scales = CatalogueScales(init->ProjectPath);
      {
        std::lock_guard lock(S().values_mutex);
        // Replaces the scales of any earlier INITIALIZE.
        S().scales = std::move(scales);
      }
      std::lock_guard lock(S().mutex);
      S().initialized = true;
    }
    // The application handle is logged only as "set" or "0".
    Log(std::string("INITIALIZE app=") + (init && init->AppHandle ? "set" : "0") +
        " project=" + (init && init->ProjectPath ? init->ProjectPath : "") +
        " library=" + (init && init->LibraryPath ? init->LibraryPath : "") + Result(r));
    return r;
  });
}

EXPORT int32_t DEINITIALIZE(int32_t) noexcept {
  return Guarded([] {
    std::lock_guard lock(S().mutex);
    // Only blocks new groups; existing groups go on polling.
    S().initialized = false;
    Log("DEINITIALIZE");
    return 0;
  });
}

EXPORT int32_t CREATEGROUP(int32_t, int32_t period_ms, uint8_t* busy, TFeedlinkCallback* callback) noexcept {
  return Guarded([&] {
    const int32_t h = CreateGroup(period_ms, busy, callback);
    Log("CREATEGROUP " + std::to_string(period_ms) + Result(h));
    return h;
  });
}

EXPORT int32_t CREATEGROUP2(int32_t, int32_t period_ms, uint8_t* busy, int32_t,
                            TFeedlinkCallback* callback) noexcept {
  return Guarded([&] {
    const int32_t h = CreateGroup(period_ms, busy, callback);
    Log("CREATEGROUP2 " + std::to_string(period_ms) + Result(h));
    return h;
  });
}

EXPORT int32_t DELETEGROUP(int32_t, int32_t handle) noexcept {
  return Guarded([&] {
    std::shared_ptr<Group> g;
    {
      std::lock_guard lock(S().mutex);
      auto it = S().groups.find(handle);
      if (it != S().groups.end()) {
        g = it->second;
        // Erased before stopping, so no other caller can find a group that is being stopped; an
        // unknown handle gives -1.
        S().groups.erase(it);
      }
    }
    if (g) StopGroup(g);
    const int32_t r = g ? 0 : -1;
    Log("DELETEGROUP " + std::to_string(handle) + Result(r));
    return r;
  });
}

EXPORT int32_t CLEARGROUP(int32_t, int32_t handle) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto forced = ForcedResult(kClear)) {
      r = *forced;
    } else if (auto g = FindGroup(handle)) {
      std::unique_lock lock(g->mutex);
      // Waiting out a running poll means no record is written after this returns, except when
      // called from the callback.
      WaitPollDone(*g, lock);
      g->records.clear();
      g->pending.clear();
      r = 0;
    }
    Log("CLEARGROUP " + std::to_string(handle) + Result(r));
    return r;
  });
}

EXPORT int32_t ADDPASSPORT(int32_t, int32_t handle, TPasspState* record) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    auto g = FindGroup(handle);
    if (g && record) {
      std::lock_guard lock(g->mutex);
      (g->resumed ? g->pending : g->records).push_back(record);
      r = 0;
    }
    Log("ADDPASSPORT " + std::to_string(handle) + " " + Pid(record) + Result(r));
    return r;
  });
}

EXPORT int32_t DELETEPASSPORT(int32_t, int32_t handle, TPasspState* record) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto g = FindGroup(handle)) {
      std::unique_lock lock(g->mutex);
      WaitPollDone(*g, lock);
      // Removes at most one occurrence from each list; the result is 0 if either list held it.
      for (auto* list : {&g->records, &g->pending}) {
        auto it = std::find(list->begin(), list->end(), record);
        if (it != list->end()) {
          list->erase(it);
          r = 0;
        }
      }
    }
    Log("DELETEPASSPORT " + std::to_string(handle) + " " + Pid(record) + Result(r));
    return r;
  });
}

EXPORT int32_t SUSPENDGROUP(int32_t, int32_t handle) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto forced = ForcedResult(kSuspend)) {
      r = *forced;
    } else if (auto g = FindGroup(handle)) {
      std::unique_lock lock(g->mutex);
      // Cleared before the wait, so once the running poll ends no further poll starts.
      g->resumed = false;
      g->cv.notify_all();
      WaitPollDone(*g, lock);
      r = 0;
    }
    Log("SUSPENDGROUP " + std::to_string(handle) + Result(r));
    return r;
  });
}

EXPORT int32_t RESUMEGROUP(int32_t, int32_t handle) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto forced = ForcedResult(kResume)) {
      r = *forced;
    } else if (auto g = FindGroup(handle)) {
      std::lock_guard lock(g->mutex);
      g->records.insert(g->records.end(), g->pending.begin(), g->pending.end());
      g->pending.clear();
      g->resumed = true;
      // The first poll after resuming runs at once instead of a period later.
      g->kick = true;
      g->cv.notify_all();
      r = 0;
    }
    Log("RESUMEGROUP " + std::to_string(handle) + Result(r));
    return r;
  });
}

// Merges pending records and asks for an immediate poll without resuming: a suspended group stays
// idle, though the kick stays set and makes its first poll after RESUMEGROUP immediate.
EXPORT int32_t NEEDSTART(int32_t, int32_t handle) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto g = FindGroup(handle)) {
      std::lock_guard lock(g->mutex);
      g->records.insert(g->records.end(), g->pending.begin(), g->pending.end());
      g->pending.clear();
      g->kick = true;
      g->cv.notify_all();
      r = 0;
    }
    Log("NEEDSTART " + std::to_string(handle) + Result(r));
    return r;
  });
}

EXPORT int32_t SETPERIODOPROS(int32_t, int32_t handle, int32_t period_ms) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto g = FindGroup(handle)) {
      std::lock_guard lock(g->mutex);
      g->period_ms = period_ms;
      // The thread wakes but keeps the deadline it already had; the new period counts from the end
      // of the next poll.
      g->cv.notify_all();
      r = 0;
    }
    Log("SETPERIODOPROS " + std::to_string(handle) + " " + std::to_string(period_ms) + Result(r));
    return r;
  });
}

EXPORT int32_t GETINFOOPROS(int32_t, int32_t handle, int32_t* period_ms, int32_t* passports,
                            int32_t* bad_passports) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (auto g = FindGroup(handle)) {
      std::lock_guard lock(g->mutex);
      if (period_ms) *period_ms = g->period_ms;
      // Counts only records being polled, not those still pending; null out pointers are skipped.
      if (passports) *passports = static_cast<int32_t>(g->records.size());
      if (bad_passports) *bad_passports = g->bad;
      r = 0;
    }
    Log("GETINFOOPROS " + std::to_string(handle) + Result(r));
    return r;
  });
}

EXPORT int32_t WRITEPASSPORT(int32_t, TPasspState* record) noexcept {
  return Guarded([&] {
    int32_t r = -1;
    if (record) {
      TPasspState written;
      passp_load_shared(&written, record);
      // Passports are read through passp_load_shared; any kind other than analog or discrete gives
      // 3 and stores nothing. The value override lasts until FeedlinkTest_Reset, and the quality
      // override is left as it is.
      if (written.Kind == PASSP_KIND_ANALOG || written.Kind == PASSP_KIND_DISCRETE) {
        std::lock_guard lock(S().values_mutex);
        S().overrides[feedlink::AddressKey(written)].value = std::make_pair(written.Kind, written);
        r = 0;
      } else {
        r = 3;  // the process takes analog and discrete values only
      }
    }
    Log("WRITEPASSPORT " + Pid(record) + Result(r));
    return r;
  });
}

EXPORT int32_t READHISTORYPASSPORT(int32_t, TPasspState* record, uint64_t filetime) noexcept {
  return Guarded([&] {
    if (!record) return -1;
    // The record's own bytes are kept except what the simulation fills in for the given time;
    // overrides are not applied, and the call is not logged.
    TPasspState state = *record;
    {
      std::lock_guard lock(S().values_mutex);
      SimulateScaled(*record, filetime, state);
    }
    *record = state;
    return 0;
  });
}

#ifndef FEEDLINK_WITHOUT_GETPASSPORTERROR
EXPORT int32_t GETPASSPORTERROR(int32_t, const TPasspState* record) noexcept {
  return Guarded([&] {
    if (!record) return -1;
    std::lock_guard lock(S().values_mutex);
    // Overrides included, so a quality set by FeedlinkTest_SetPassport shows here; 0 means good,
    // as IsBad reads it.
    return static_cast<int32_t>(Current(*record, NowFileTime(), S().overrides).QualLow);
  });
}
#endif

// --- control entry points for tests ---

EXPORT void FeedlinkTest_SetManualTick(int32_t on) noexcept {
  try {
    // Each group is woken so that it switches between timed and untimed waiting at once.
    S().manual = on != 0;
    std::vector<std::shared_ptr<Group>> groups;
    {
      std::lock_guard lock(S().mutex);
      for (auto& [h, g] : S().groups) groups.push_back(g);
    }
    for (auto& g : groups) {
      std::lock_guard lock(g->mutex);
      g->cv.notify_all();
    }
  } catch (...) {
  }
}

// Handle 0 asks every group; suspended and stopping groups are skipped. Returns how many groups
// finished their requested poll.
EXPORT int32_t FeedlinkTest_Tick(int32_t handle) noexcept {
  return Guarded([&] {
    std::vector<std::shared_ptr<Group>> groups;
    {
      std::lock_guard lock(S().mutex);
      for (auto& [h, g] : S().groups)
        if (handle == 0 || h == handle) groups.push_back(g);
    }
    // Ask all first, so that the groups poll side by side.
    std::vector<std::pair<std::shared_ptr<Group>, uint64_t>> asked;
    for (auto& g : groups) {
      std::lock_guard lock(g->mutex);
      if (!g->resumed || g->stop) continue;
      // A poll already running may have read the process before this call.
      const uint64_t target = g->polls_done + (g->in_poll ? 2 : 1);
      // The maximum keeps a larger request from another caller in place.
      g->polls_requested = std::max(g->polls_requested, target);
      g->kick = true;
      g->cv.notify_all();
      asked.emplace_back(g, target);
    }
    int32_t polled = 0;
    for (auto& [g, target] : asked) {
      std::unique_lock lock(g->mutex);
      // The wait also ends when the group is stopped or suspended; such a group is not counted.
      g->cv.wait(lock, [&] { return g->polls_done >= target || g->stop || !g->resumed; });
      polled += g->polls_done >= target;
    }
    return polled;
  });
}

EXPORT void FeedlinkTest_SetClock(uint64_t filetime) noexcept {
  // 0 returns NowFileTime to the real clock.
  S().clock = filetime;
}

EXPORT void FeedlinkTest_SetPassport(const TPasspState* record) noexcept {
  if (!record) return;
  try {
    std::lock_guard lock(S().values_mutex);
    Override& o = S().overrides[feedlink::AddressKey(*record)];
    // The kind is taken from the record as given, without the analog or discrete check that
    // WRITEPASSPORT makes.
    o.value = std::make_pair(record->Kind, *record);
    o.quality = std::make_pair(record->QualLow, record->QualHigh);
  } catch (...) {
  }
}

EXPORT int32_t FeedlinkTest_ForceResult(const char* entry, int32_t result) noexcept {
  if (!entry) return -1;
  // Names must match kForcedNames exactly, case included; any other name gives -1.
  for (int i = 0; i < kForcedCount; ++i)
    if (std::strcmp(entry, kForcedNames[i]) == 0) {
      std::lock_guard lock(S().mutex);
      S().forced[i] = result;
      return 0;
    }
  return -1;
}

EXPORT void FeedlinkTest_ClearForcedResults() noexcept {
  std::lock_guard lock(S().mutex);
  for (auto& f : S().forced) f.reset();
}

namespace {

int32_t CopyCallLog(char* buf, int32_t size, bool timed) noexcept {
  try {
    std::lock_guard lock(S().log_mutex);
    const std::string text = timed ? S().log.TimedText() : S().log.Text();
    const auto n = static_cast<int32_t>(text.size());
    // Copies only when the buffer has room for the text and its terminating null; otherwise
    // nothing is copied. The return value is always the length without the null: for 10 bytes of
    // text, size 10 copies nothing and size 11 copies all 11 bytes.
    if (buf && size > n) std::memcpy(buf, text.c_str(), static_cast<size_t>(n) + 1);
    return n;
  } catch (...) {
    return -1;
  }
}

}  // namespace

EXPORT void FeedlinkTest_KeepCallLog(int32_t on) noexcept {
  std::lock_guard lock(S().log_mutex);
  S().log.Keep(on != 0);
}

EXPORT int32_t FeedlinkTest_CallLog(char* buf, int32_t size) noexcept {
  return CopyCallLog(buf, size, false);
}

EXPORT int32_t FeedlinkTest_TimedCallLog(char* buf, int32_t size) noexcept {
  return CopyCallLog(buf, size, true);
}

EXPORT void FeedlinkTest_Reset() noexcept {
  try {
    std::map<int32_t, std::shared_ptr<Group>> groups;
    {
      std::lock_guard lock(S().mutex);
      groups.swap(S().groups);
      // Handles restart at 1 and the library is uninitialised again, as before the first
      // INITIALIZE.
      S().next_handle = 1;
      S().initialized = false;
      for (auto& f : S().forced) f.reset();
    }
    // Threads are stopped outside the lock, as in the library destructor, before overrides, scales
    // and the log are cleared.
    for (auto& [h, g] : groups) StopGroup(g);
    {
      std::lock_guard lock(S().values_mutex);
      S().overrides.clear();
      S().scales.clear();
    }
    {
      std::lock_guard lock(S().log_mutex);
      S().log.Clear();
    }
    S().manual = false;
    S().clock = 0;
  } catch (...) {
  }
}
