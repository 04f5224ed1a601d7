// Binding of the user-rights library with the web sessions it guards and the log-in lock-outs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Dynlib.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "warden_api.h"

// Times are UTC.
struct TSession {
  rtl::AnsiString UserName;
  rtl::AnsiString SessionId;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  rtl::AnsiString UserAgent;
  rtl::AnsiString IpVar;
  rtl::AnsiString RemoteAddr;
  rtl::TDateTime CreateTime = 0;
  rtl::TDateTime LastChangeDataTime = 0;
  rtl::TDateTime LastQueryDataTime = 0;
  rtl::TDateTime LastAccessTime = 0;
  int32_t RightAC = -2;  // 0: may write analog values
  int32_t RightDC = -2;  // 0: may write discrete values
};

// One log-in failure record per pair of client address field and remote address.
struct TErrSess {
  int32_t Limit = 0;
  int32_t FailureCount = 0;
  rtl::AnsiString UserName;
  rtl::AnsiString UserAgent;
  rtl::AnsiString IpVar;
  rtl::AnsiString RemoteAddr;
  rtl::TDateTime Time = 0;
  bool Locked() const { return FailureCount > Limit; }
};

// The schemes one user of the scheme list may open.
struct TUserShemas {
  rtl::AnsiString UserName;
  std::vector<rtl::AnsiString> ShemaIds;  // in document order, duplicates kept
};

class TVTDXML;

// A pulse-write job: its own thread writes RANGE at once and VAL again ATIME ms later. It holds the session's
// two write rights, copied when queued, and no reference to the session.
struct THandleThread {
  std::thread Thread;
  rtl::AnsiString Pid, Val, Range, Seq, Atime;
  int32_t RightAC = -2;
  int32_t RightDC = -2;
  std::atomic<uint8_t> Done{0};
  std::atomic<uint8_t> Cancel{0};
  int32_t Index = 0;  // position in the job list when queued
  std::mutex WakeMutex;
  std::condition_variable Wake;  // ends the delay at once on a cancel
};

// Statuses of the log-in answer.
enum TAuthStatus : int32_t {
  AuthOk = 0,
  AuthMissingFields = 1,
  AuthRefused = 1,
  AuthRestoreRefused = 2,
  AuthLockedOut = 3,
};

struct TLoginResult {
  int32_t Status = AuthRefused;
  rtl::AnsiString SessionId;  // of the new session when accepted
};

struct TRestoreResult {
  int32_t Status = AuthRestoreRefused;
  rtl::AnsiString UserName;  // of the restored session
};

// The current UTC time; tests pass a fake one.
using TUtcClock = std::function<rtl::TDateTime()>;

// Sessions and failure records are handed out as copies: no pointer into the lists outlives the lock.
class TWardenDLL_SH {
 public:
  explicit TWardenDLL_SH(TUtcClock clock = rtl::NowUTC);
  ~TWardenDLL_SH();
  TWardenDLL_SH(const TWardenDLL_SH&) = delete;
  TWardenDLL_SH& operator=(const TWardenDLL_SH&) = delete;

  // 0 bound and initialised, -1 initialisation failed, -2 an entry point missing, -3 not loadable.
  int32_t LoadWardenDLL(const rtl::AnsiString& library_path, const rtl::AnsiString& project_path);
  // Reads the users' scheme permissions; false with the reason in error_text.
  bool LoadMnemoList(const rtl::AnsiString& programs_folder, const rtl::AnsiString& project_path,
                     rtl::AnsiString& error_text);
  // Whether the user may open the scheme.
  bool UserMayOpenShema(const rtl::AnsiString& user_name, const rtl::AnsiString& shema_id);
  // Appends the user's tree of groups and schemes; false, appending nothing, when there is no scheme list
  // or the user is not in it.
  bool BuildShemasXML(rtl::AnsiString& text, const rtl::AnsiString& user_name);

  // Sessions. Each operation first drops the sessions idle longer than LifeTimeSess minutes.
  // The new session, with its request's fields; none for an empty user name.
  std::optional<TSession> CreateSession(const rtl::AnsiString& user_name, const rtl::AnsiString& user_agent,
                                        const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  // The session with that id (exact, case-sensitive), when its three client fields match too.
  std::optional<TSession> FindSession(const rtl::AnsiString& session_id, const rtl::AnsiString& user_agent,
                                      const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  int32_t SessionCount();
  // Sessions whose client address field followed by their remote address equals the key; 0 for "".
  int32_t CountSessionsByAddress(const rtl::AnsiString& key);
  void ExpireSessions();
  // Every live session in order of creation.
  std::vector<TSession> Sessions();
  // Set a session's last access time to now; false when the session is gone.
  bool TouchSession(const rtl::AnsiString& session_id);
  // Set its last data change time and its last access time to now.
  bool MarkDataChange(const rtl::AnsiString& session_id);

  // Failure records. Each operation first drops the records older than TimeLockSess minutes.
  std::optional<TErrSess> FindErrSess(const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  // None when the pair has a record already.
  std::optional<TErrSess> CreateErrSess(const rtl::AnsiString& user_name, const rtl::AnsiString& user_agent,
                                        const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  void RemoveErrSess(const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  void ExpireErrSess();

  // Pulse-write jobs. QueuePulseWrite appends and starts a job and marks the session's data change; 0.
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

  // A log-in: asks the library, applies the lock-out and the per-client cap, makes the session and asks
  // its write rights. Log-ins run one at a time; session lookups are not held up by a slow library.
  TLoginResult LogIn(const rtl::AnsiString& user_name, const rtl::AnsiString& password, bool hash_flag,
                     const rtl::AnsiString& user_agent, const rtl::AnsiString& ip_var,
                     const rtl::AnsiString& remote_addr);
  // A session restore: the session found and the client not locked out refreshes it.
  TRestoreResult Restore(const rtl::AnsiString& session_id, const rtl::AnsiString& user_agent,
                         const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);

 private:
  struct SessionEntry;
  using SessionList = std::list<SessionEntry>;
  using AccessIndex = std::multimap<int64_t, SessionList::iterator>;
  struct SessionEntry {
    TSession session;
    AccessIndex::iterator access_pos;
  };

  int64_t NowMs() const;
  void ExpireSessionsLocked(int64_t now_ms);
  void ExpireErrSessLocked(int64_t now_ms);
  std::list<TErrSess>::iterator FindErrLocked(const rtl::AnsiString& ip_var,
                                              const rtl::AnsiString& remote_addr);
  SessionList::iterator CreateSessionLocked(const rtl::AnsiString& user_name,
                                            const rtl::AnsiString& user_agent, const rtl::AnsiString& ip_var,
                                            const rtl::AnsiString& remote_addr, rtl::TDateTime now);
  void EraseSessionLocked(SessionList::iterator it);
  void SetAccessLocked(SessionList::iterator it, rtl::TDateTime now);
  int32_t CountByAddressLocked(const rtl::AnsiString& key) const;
  // The entry of the scheme list's user: an exact match of the name, else one ignoring case; the first
  // such decides. -1 when none.
  int ShemaUserIndexLocked(const rtl::AnsiString& user_name) const;

  TUtcClock clock_;

  // Serialises the library: LOGIN and the CHECKACTION calls after it answer for one user.
  std::mutex library_mutex_;
  TModuleHandle module_;
  TWardenInitialize initialize_ = nullptr;
  TWardenDeinitialize deinitialize_ = nullptr;
  TWardenLogin login_ = nullptr;
  TWardenCheckAction check_action_ = nullptr;
  TWardenCheckUserActionRights check_user_action_rights_ = nullptr;
  TWardenGetUserName get_user_name_ = nullptr;
  // The texts the initialisation record points to live as long as the binding.
  rtl::AnsiString init_project_path_;
  rtl::AnsiString init_library_path_;

  // Guards the lists below.
  std::mutex lists_mutex_;
  SessionList sessions_;  // in order of creation
  // Keyed by the id's 128 bits: a lookup touches no text of the id.
  struct SessionKey {
    uint64_t high = 0, low = 0;
    bool operator==(const SessionKey&) const = default;
  };
  struct SessionKeyHash {
    size_t operator()(const SessionKey& k) const {
      return static_cast<size_t>(k.high ^ (k.low * 0x9E3779B97F4A7C15ull));
    }
  };
  // The bits of an id in its exact text form (braces, hyphens, upper-case digits); false for any other text.
  static bool ParseSessionKey(const rtl::AnsiString& id, SessionKey& key);
  SessionList::iterator FindByIdLocked(const rtl::AnsiString& id);
  std::unordered_map<SessionKey, SessionList::iterator, SessionKeyHash> sessions_by_id_;
  AccessIndex sessions_by_access_;  // by last access time, for expiry
  std::unordered_map<rtl::AnsiString, int32_t> sessions_per_address_;
  std::list<TErrSess> err_sessions_;                      // in order of creation
  std::list<std::shared_ptr<THandleThread>> pulse_jobs_;  // in order of queueing
  std::vector<TUserShemas> user_shemas_;                  // in the order of the scheme list's user names
  std::unique_ptr<TVTDXML> mnemo_list_;                   // the parsed scheme list; none when it did not load
};

extern std::unique_ptr<TWardenDLL_SH> WardenDLL;
