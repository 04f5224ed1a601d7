/*
 * Keeps the logged-in sessions and two lists of login failure records, all behind the one mutex_,
 * with every time taken from the injected clock and compared in milliseconds. Sessions live in a
 * list indexed twice, by the parsed key of their id and by their last access time, and a count per
 * IpVar+RemoteAddr pair tracks how many each client holds. Most public calls first expire what is
 * too old, sessions after LifeTimeSess minutes and failure records after TimeLockSess minutes.
 * Failure records are bounded per remote address and overall, and a lock pushed out by the overall
 * bound is queued for TakePushedLocks.
 */
#include "Websessions.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "Settings.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "servers/guid.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

constexpr int64_t kMsPerMinute = 60 * 1000;

// TDateTime counts days as a double: 0.5 day gives 43,200,000 ms, rounded to the nearest
// millisecond.
int64_t ToMs(rtl::TDateTime t) {
  return std::llround(t * 86400000.0);
}

// A session id: a version-4 GUID in its braced text form.
AnsiString NewGuidText() {
  try {
    // A failure to create the GUID reaches the caller as an rtl::Exception with the module's own
    // text, not as a runtime_error.
    return servers::GuidToString(servers::NewGuid());
  } catch (const std::runtime_error&) {
    throw rtl::Exception("Не удалось создать идентификатор сессии"_a);
  }
}

// A text as a failure record keeps it, and as its lookups compare it.
std::string_view Cut(const AnsiString& text) {
  // Stored records and lookups are both cut to kMaxErrText, so a client text longer than that
  // still finds the record it created.
  return std::string_view(text).substr(0, kMaxErrText);
}

// The record that gives way past the bound of one remote address: the oldest unlocked one of the address,
// else the newest, the one just added; the address's own locks are never pushed out by its other guesses.
template <class Record>
typename std::list<Record>::iterator GivingWay(std::list<Record>& records, std::string_view remote_addr) {
  // Records are appended, so the first unlocked match is the oldest; the last locked match seen is
  // the newest. The callers ask only when the address has a record, so end() is not returned to
  // erase.
  auto newest = records.end();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->RemoteAddr != remote_addr) continue;
    if (!it->Locked()) return it;
    newest = it;
  }
  return newest;
}

// A lock pushed out, as the log tells it; the texts are the client's, escaped.
AnsiString PushedLock(const TErrSess& r) {
  return AnsiString("пользователь "_a) + rtl::EscapeControlChars(r.UserName) + ", IPVAR " +
         rtl::EscapeControlChars(r.IpVar) + ", адрес "_a + rtl::EscapeControlChars(r.RemoteAddr);
}
AnsiString PushedLock(const TUserErrSess& r) {
  return AnsiString("пользователь "_a) + rtl::EscapeControlChars(r.UserName) + ", адрес "_a +
         rtl::EscapeControlChars(r.RemoteAddr);
}

// Past the bound of one remote address its oldest unlocked record gives way (an address holding locks only
// is locked out itself, see FullOfLocks); past the overall bound the oldest record gives way, a lock too, so
// that no set of addresses can fill the list with locks that refuse everyone else.
template <class Record>
void BoundRecords(std::list<Record>& records, std::string_view remote_addr, std::vector<AnsiString>& pushed) {
  size_t of_address = 0;
  for (const Record& r : records) of_address += r.RemoteAddr == remote_addr ? 1 : 0;
  // One record per step: an address at the bound plus one loses exactly one record.
  for (; of_address > kMaxErrSessPerAddress; --of_address) records.erase(GivingWay(records, remote_addr));
  while (records.size() > kMaxErrSess) {
    // Records are appended at the back, so the front is the oldest record of any address.
    if (records.front().Locked()) pushed.push_back(PushedLock(records.front()));
    records.pop_front();
  }
}

// No room is left at the address but for locks: its records are at their bound and all locked.
template <class Record>
bool FullOfLocks(const std::list<Record>& records, std::string_view remote_addr) {
  size_t locked = 0;
  for (const Record& r : records) locked += r.Locked() && r.RemoteAddr == remote_addr ? 1 : 0;
  // Locks of other addresses do not count, so one address's locks never lock out another.
  return locked >= kMaxErrSessPerAddress;
}

template <class Record>
void ExpireRecords(std::list<Record>& records, int64_t now_ms, int64_t lock_ms) {
  // A record expires lock_ms after its Time; a record whose Time stops moving, as a lock's does,
  // expires that long after it was set.
  for (auto it = records.begin(); it != records.end();) {
    if (now_ms - ToMs(it->Time) > lock_ms)
      it = records.erase(it);
    else
      ++it;
  }
}

}  // namespace

TWebSessions::TWebSessions(TUtcClock clock) : clock_(std::move(clock)) {}

int64_t TWebSessions::NowMs() const {
  return ToMs(clock_());
}

// --- sessions ---

bool TWebSessions::ParseSessionKey(const AnsiString& id, SessionKey& key) {
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  // The first 16 hex digits (the first three groups, 8+4+4) go into high, and the last 16 (4+12)
  // into low.
  uint64_t parts[2] = {0, 0};
  int digits = 0;
  for (size_t i = 1; i < 37; ++i) {
    const char c = id[i];
    // Positions 9, 14, 19 and 24 must be dashes, which gives the 8-4-4-4-12 layout.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
      continue;
    }
    int v;
    // Only upper-case hex digits are accepted; an id with lower-case digits does not parse and so
    // finds no session.
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    uint64_t& part = parts[digits / 16];
    part = (part << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  key.high = parts[0];
  key.low = parts[1];
  return true;
}

TWebSessions::SessionList::iterator TWebSessions::FindByIdLocked(const AnsiString& id) {
  SessionKey key;
  // An id that does not parse cannot be in the index, so the lookup is skipped.
  if (!ParseSessionKey(id, key)) return sessions_.end();
  auto found = sessions_by_id_.find(key);
  return found == sessions_by_id_.end() ? sessions_.end() : found->second;
}

void TWebSessions::ExpireSessionsLocked(int64_t now_ms) {
  const int64_t life_ms = static_cast<int64_t>(LifeTimeSess) * kMsPerMinute;
  // sessions_by_access_ is ordered by access time, so the stale sessions are at its beginning and
  // the loop stops at the first fresh one. The test is strict: with LifeTimeSess 20 (1,200,000 ms)
  // a session exactly that old stays.
  while (!sessions_by_access_.empty() && now_ms - sessions_by_access_.begin()->first > life_ms)
    EraseSessionLocked(sessions_by_access_.begin()->second);
}

void TWebSessions::EraseSessionLocked(SessionList::iterator it) {
  // s refers into the list entry, so the list entry is erased last, after both indexes and the
  // count have used it.
  const TSession& s = it->session;
  auto count = sessions_per_address_.find(s.IpVar + s.RemoteAddr);
  // A count that reaches zero is removed, so the map holds only pairs that have a session.
  if (count != sessions_per_address_.end() && --count->second <= 0) sessions_per_address_.erase(count);
  SessionKey key;
  if (ParseSessionKey(s.SessionId, key)) sessions_by_id_.erase(key);
  sessions_by_access_.erase(it->access_pos);
  sessions_.erase(it);
}

void TWebSessions::SetAccessLocked(SessionList::iterator it, rtl::TDateTime now) {
  it->session.LastAccessTime = now;
  // The key of an index entry cannot change in place: the old entry is removed and a new one keeps
  // the list iterator.
  sessions_by_access_.erase(it->access_pos);
  it->access_pos = sessions_by_access_.emplace(ToMs(now), it);
}

TWebSessions::SessionList::iterator TWebSessions::CreateSessionLocked(const AnsiString& user_name,
                                                                      const AnsiString& user_agent,
                                                                      const AnsiString& ip_var,
                                                                      const AnsiString& remote_addr,
                                                                      rtl::TDateTime now) {
  TSession s;
  s.UserName = user_name;
  SessionKey key;
  do {
    s.SessionId = NewGuidText();
  } while (!ParseSessionKey(s.SessionId, key) || sessions_by_id_.count(key));
  s.UserAgent = user_agent;
  s.IpVar = ip_var;
  s.RemoteAddr = remote_addr;
  s.CreateTime = now;
  s.LastAccessTime = now;
  // access_pos needs the list iterator, so it is set after the insert.
  auto it = sessions_.insert(sessions_.end(), SessionEntry{std::move(s), {}});
  it->access_pos = sessions_by_access_.emplace(ToMs(now), it);
  sessions_by_id_.emplace(key, it);
  // The key joins ip_var and remote_addr just as EraseSessionLocked does, so creation and removal
  // move the same count.
  ++sessions_per_address_[ip_var + remote_addr];
  return it;
}

std::optional<TSession> TWebSessions::CreateSession(const AnsiString& user_name, const AnsiString& user_agent,
                                                    const AnsiString& ip_var, const AnsiString& remote_addr) {
  // The clock is read before the lock is taken, and the same instant is used for expiry and for
  // the new session's times.
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(mutex_);
  ExpireSessionsLocked(ToMs(now));
  // Expiry runs even when no session is created for an empty user name.
  if (user_name.empty()) return std::nullopt;
  return CreateSessionLocked(user_name, user_agent, ip_var, remote_addr, now)->session;
}

std::optional<TSession> TWebSessions::FindSession(const AnsiString& session_id, const AnsiString& user_agent,
                                                  const AnsiString& ip_var, const AnsiString& remote_addr) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireSessionsLocked(now_ms);
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return std::nullopt;
  const TSession& s = found->session;
  // A session is found only from the same agent, IpVar and remote address it was created with.
  // Finding it does not move its access time; TouchSession does.
  if (s.UserAgent != user_agent || s.IpVar != ip_var || s.RemoteAddr != remote_addr) return std::nullopt;
  return s;
}

int32_t TWebSessions::SessionCount() {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireSessionsLocked(now_ms);
  return static_cast<int32_t>(sessions_.size());
}

int32_t TWebSessions::CountSessionsByAddress(const AnsiString& key) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireSessionsLocked(now_ms);
  // An empty key counts nothing, even after expiry.
  if (key.empty()) return 0;
  auto it = sessions_per_address_.find(key);
  return it == sessions_per_address_.end() ? 0 : it->second;
}

std::vector<TSession> TWebSessions::Sessions() {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireSessionsLocked(now_ms);
  std::vector<TSession> out;
  out.reserve(sessions_.size());
  // The caller gets copies, and later changes to the sessions do not reach them.
  for (const auto& e : sessions_) out.push_back(e.session);
  return out;
}

bool TWebSessions::TouchSession(const AnsiString& session_id) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(mutex_);
  // No expiry runs first: a session past its life but not yet removed is still found and gets a
  // fresh access time.
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return false;
  SetAccessLocked(found, now);
  return true;
}

bool TWebSessions::MarkDataChange(const AnsiString& session_id) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(mutex_);
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return false;
  // A data change counts as an access too, so it also restarts the session's life.
  found->session.LastChangeDataTime = now;
  SetAccessLocked(found, now);
  return true;
}

bool TWebSessions::SetWriteRights(const AnsiString& session_id, int32_t right_ac, int32_t right_dc) {
  // Rights are set without touching the access time, so setting them does not extend the session.
  std::lock_guard lock(mutex_);
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return false;
  found->session.RightAC = right_ac;
  found->session.RightDC = right_dc;
  return true;
}

// --- failure records ---

void TWebSessions::ExpireErrSessLocked(int64_t now_ms) {
  const int64_t lock_ms = static_cast<int64_t>(TimeLockSess) * kMsPerMinute;
  ExpireRecords(err_sessions_, now_ms, lock_ms);
  ExpireRecords(user_err_sessions_, now_ms, lock_ms);
}

std::list<TErrSess>::iterator TWebSessions::FindErrLocked(const AnsiString& ip_var,
                                                          const AnsiString& remote_addr) {
  // Looks up by IpVar and remote address together; a linear search over the bounded list.
  const std::string_view ip = Cut(ip_var), remote = Cut(remote_addr);
  for (auto it = err_sessions_.begin(); it != err_sessions_.end(); ++it)
    if (it->IpVar == ip && it->RemoteAddr == remote) return it;
  return err_sessions_.end();
}

std::optional<TErrSess> TWebSessions::FindErrSess(const AnsiString& ip_var, const AnsiString& remote_addr) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireErrSessLocked(now_ms);
  auto it = FindErrLocked(ip_var, remote_addr);
  if (it == err_sessions_.end()) return std::nullopt;
  return *it;
}

std::optional<TErrSess> TWebSessions::CreateErrSess(const AnsiString& user_name, const AnsiString& user_agent,
                                                    const AnsiString& ip_var, const AnsiString& remote_addr) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(mutex_);
  ExpireErrSessLocked(ToMs(now));
  // An existing record for the pair is neither replaced nor counted; the caller gets no record.
  if (FindErrLocked(ip_var, remote_addr) != err_sessions_.end()) return std::nullopt;
  const TErrSess record{MaxCountErr,
                        0,
                        AnsiString(Cut(user_name)),
                        AnsiString(Cut(user_agent)),
                        AnsiString(Cut(ip_var)),
                        AnsiString(Cut(remote_addr)),
                        now};
  err_sessions_.push_back(record);
  // The returned record is the copy made here, even if the bound then pushes it out of the list.
  BoundRecords(err_sessions_, record.RemoteAddr, pushed_locks_);
  return record;
}

void TWebSessions::RemoveErrSess(const AnsiString& ip_var, const AnsiString& remote_addr) {
  std::lock_guard lock(mutex_);
  auto it = FindErrLocked(ip_var, remote_addr);
  if (it != err_sessions_.end()) err_sessions_.erase(it);
}

std::optional<TErrSess> TWebSessions::CountErrSess(const AnsiString& ip_var, const AnsiString& remote_addr,
                                                   bool hold_time) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(mutex_);
  // Neither expiry nor the bound runs here; an expired record not yet removed is still counted.
  auto it = FindErrLocked(ip_var, remote_addr);
  if (it == err_sessions_.end()) return std::nullopt;
  ++it->FailureCount;
  // A locked record, or one counted with hold_time, keeps its Time, so its expiry does not move.
  if (!hold_time && !it->Locked()) it->Time = now;
  return *it;
}

std::list<TUserErrSess>::iterator TWebSessions::FindUserErrLocked(const AnsiString& user_name,
                                                                  const AnsiString& remote_addr) {
  const std::string_view user = Cut(user_name), remote = Cut(remote_addr);
  for (auto it = user_err_sessions_.begin(); it != user_err_sessions_.end(); ++it)
    if (it->UserName == user && it->RemoteAddr == remote) return it;
  return user_err_sessions_.end();
}

std::optional<TUserErrSess> TWebSessions::FindUserErrSess(const AnsiString& user_name,
                                                          const AnsiString& remote_addr) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireErrSessLocked(now_ms);
  auto it = FindUserErrLocked(user_name, remote_addr);
  if (it == user_err_sessions_.end()) return std::nullopt;
  return *it;
}

TUserErrSess TWebSessions::CountUserErrSess(const AnsiString& user_name, const AnsiString& remote_addr,
                                            bool hold_time) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(mutex_);
  ExpireErrSessLocked(ToMs(now));
  auto it = FindUserErrLocked(user_name, remote_addr);
  // A missing record is created first, so the failure is always counted.
  if (it == user_err_sessions_.end()) {
    user_err_sessions_.push_back(
        TUserErrSess{MaxCountErr, 0, AnsiString(Cut(user_name)), AnsiString(Cut(remote_addr)), now});
    it = std::prev(user_err_sessions_.end());
  }
  ++it->FailureCount;
  if (!hold_time && !it->Locked()) it->Time = now;
  // The copy is taken before bounding, which may erase the record it refers to.
  const TUserErrSess record = *it;
  BoundRecords(user_err_sessions_, record.RemoteAddr, pushed_locks_);
  return record;
}

void TWebSessions::RemoveUserErrSess(const AnsiString& user_name, const AnsiString& remote_addr) {
  std::lock_guard lock(mutex_);
  auto it = FindUserErrLocked(user_name, remote_addr);
  if (it != user_err_sessions_.end()) user_err_sessions_.erase(it);
}

std::vector<AnsiString> TWebSessions::TakePushedLocks() {
  std::lock_guard lock(mutex_);
  // The queue is emptied as it is returned, so each pushed-out lock is handed out once.
  return std::exchange(pushed_locks_, {});
}

bool TWebSessions::AddressLockedOut(const AnsiString& remote_addr) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(mutex_);
  ExpireErrSessLocked(now_ms);
  const std::string_view remote = Cut(remote_addr);
  // An address is locked out when either list holds as many locks for it as its bound allows.
  return FullOfLocks(err_sessions_, remote) || FullOfLocks(user_err_sessions_, remote);
}
