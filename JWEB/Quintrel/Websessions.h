// The web sessions of logged-in users and the log-in failure records that lock clients out.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rtl/ansistring.h"
#include "rtl/datetime.h"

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

// The failures of one user name from one remote address, whatever the client says of itself: the client
// address field and the user agent are the client's to choose.
struct TUserErrSess {
  int32_t Limit = 0;
  int32_t FailureCount = 0;
  rtl::AnsiString UserName;
  rtl::AnsiString RemoteAddr;
  rtl::TDateTime Time = 0;
  bool Locked() const { return FailureCount > Limit; }
};

// Bounds of what refused log-ins may store: texts are cut to kMaxErrText bytes (and looked up cut). Past the
// count per remote address the address's oldest unlocked record gives way, never one of its locks: an
// address whose records are all locked counts as locked itself until one of them expires. Past the overall
// count the oldest record gives way, a lock too (TakePushedLocks tells which), so that the records of some
// addresses never lock out all others.
constexpr size_t kMaxErrText = 255;
constexpr size_t kMaxErrSessPerAddress = 64;
constexpr size_t kMaxErrSess = 4096;

// The current UTC time; tests pass a fake one.
using TUtcClock = std::function<rtl::TDateTime()>;

// Sessions and records are handed out as copies: no pointer into the lists outlives the lock.
class TWebSessions {
 public:
  explicit TWebSessions(TUtcClock clock);
  TWebSessions(const TWebSessions&) = delete;
  TWebSessions& operator=(const TWebSessions&) = delete;

  // Sessions. Each operation first drops the sessions idle longer than LifeTimeSess minutes: expiry runs
  // inside the searches, not on a timer.
  // The new session, with its request's fields; none for an empty user name.
  std::optional<TSession> CreateSession(const rtl::AnsiString& user_name, const rtl::AnsiString& user_agent,
                                        const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  // The session with that id (exact, case-sensitive), when its three client fields match too.
  std::optional<TSession> FindSession(const rtl::AnsiString& session_id, const rtl::AnsiString& user_agent,
                                      const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  int32_t SessionCount();
  // Sessions whose client address field followed by their remote address equals the key; 0 for "".
  int32_t CountSessionsByAddress(const rtl::AnsiString& key);
  // Every live session in order of creation.
  std::vector<TSession> Sessions();
  // Set a session's last access time to now; false when the session is gone.
  bool TouchSession(const rtl::AnsiString& session_id);
  // Set its last data change time and its last access time to now.
  bool MarkDataChange(const rtl::AnsiString& session_id);
  // Set its two write rights; false when the session is gone.
  bool SetWriteRights(const rtl::AnsiString& session_id, int32_t right_ac, int32_t right_dc);

  // Failure records of a pair. Each operation first drops the records older than TimeLockSess minutes.
  std::optional<TErrSess> FindErrSess(const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  // None when the pair has a record already.
  std::optional<TErrSess> CreateErrSess(const rtl::AnsiString& user_name, const rtl::AnsiString& user_agent,
                                        const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  void RemoveErrSess(const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);
  // One more refused log-in of the pair, whose record must exist: raises its count and, unless hold_time
  // is set or the record is now locked, sets its time to now. The record as it is now, or none.
  std::optional<TErrSess> CountErrSess(const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr,
                                       bool hold_time);

  // Failures of a user name from a remote address, with the same limit and lock time.
  std::optional<TUserErrSess> FindUserErrSess(const rtl::AnsiString& user_name,
                                              const rtl::AnsiString& remote_addr);
  // One more refused log-in of the user from the address, creating its record at the first.
  TUserErrSess CountUserErrSess(const rtl::AnsiString& user_name, const rtl::AnsiString& remote_addr,
                                bool hold_time);
  void RemoveUserErrSess(const rtl::AnsiString& user_name, const rtl::AnsiString& remote_addr);
  // True while the failure records of the address leave it no room but locked ones.
  bool AddressLockedOut(const rtl::AnsiString& remote_addr);
  // The locks pushed out at the overall bound since the last call, one text each (user, client fields).
  std::vector<rtl::AnsiString> TakePushedLocks();

 private:
  struct SessionEntry;
  using SessionList = std::list<SessionEntry>;
  using AccessIndex = std::multimap<int64_t, SessionList::iterator>;
  struct SessionEntry {
    TSession session;
    AccessIndex::iterator access_pos;
  };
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

  int64_t NowMs() const;
  void ExpireSessionsLocked(int64_t now_ms);
  void ExpireErrSessLocked(int64_t now_ms);
  SessionList::iterator FindByIdLocked(const rtl::AnsiString& id);
  SessionList::iterator CreateSessionLocked(const rtl::AnsiString& user_name,
                                            const rtl::AnsiString& user_agent, const rtl::AnsiString& ip_var,
                                            const rtl::AnsiString& remote_addr, rtl::TDateTime now);
  void EraseSessionLocked(SessionList::iterator it);
  void SetAccessLocked(SessionList::iterator it, rtl::TDateTime now);
  std::list<TErrSess>::iterator FindErrLocked(const rtl::AnsiString& ip_var,
                                              const rtl::AnsiString& remote_addr);
  std::list<TUserErrSess>::iterator FindUserErrLocked(const rtl::AnsiString& user_name,
                                                      const rtl::AnsiString& remote_addr);

  TUtcClock clock_;
  // Guards everything below.
  std::mutex mutex_;
  SessionList sessions_;  // in order of creation
  std::unordered_map<SessionKey, SessionList::iterator, SessionKeyHash> sessions_by_id_;
  AccessIndex sessions_by_access_;  // by last access time, for expiry
  std::unordered_map<rtl::AnsiString, int32_t> sessions_per_address_;
  std::list<TErrSess> err_sessions_;           // in order of creation
  std::list<TUserErrSess> user_err_sessions_;  // in order of creation
  std::vector<rtl::AnsiString> pushed_locks_;  // not yet taken
};
