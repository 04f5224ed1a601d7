#include "Wardendll.h"

#include <algorithm>

#include "Log.h"
#include "Settings.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "web/application.h"

using rtl::AnsiString;
using rtl::operator""_a;

std::unique_ptr<TWardenDLL_SH> WardenDLL;

namespace {

// The library reads its texts up to the first zero byte, so a name or password holding one would be
// checked as another; no control character belongs in either.
bool HasControlCharacter(const AnsiString& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A session keeps the client's texts whole: past these sizes the log-in is refused, so no session holds more.
bool WithinBounds(const AnsiString& user_name, const AnsiString& password, const AnsiString& user_agent,
                  const AnsiString& ip_var) {
  return user_name.size() <= kMaxLogInText && password.size() <= kMaxLogInText &&
         user_agent.size() <= kMaxClientText && ip_var.size() <= kMaxClientText;
}

}  // namespace

TWardenDLL_SH::TWardenDLL_SH(TUtcClock clock)
    : TWebSessions(std::move(clock)), TPulseJobs(static_cast<TWebSessions&>(*this)) {}

// The jobs stop before the library goes (its DEINITIALIZE is not called); the scheme permissions, then the
// failure records and the sessions, go with the parts that hold them.
TWardenDLL_SH::~TWardenDLL_SH() {
  StopPulseJobs();
  module_.reset();
}

int32_t TWardenDLL_SH::LoadWardenDLL(const AnsiString& library_path, const AnsiString& project_path) {
  std::lock_guard lock(library_mutex_);
  module_ = LoadModule(library_path);
  if (!module_) return -3;
  initialize_ = reinterpret_cast<TWardenInitialize>(ModuleSymbol(module_, "INITIALIZE"));
  deinitialize_ = reinterpret_cast<TWardenDeinitialize>(ModuleSymbol(module_, "DEINITIALIZE"));
  login_ = reinterpret_cast<TWardenLogin>(ModuleSymbol(module_, "LOGIN"));
  check_action_ = reinterpret_cast<TWardenCheckAction>(ModuleSymbol(module_, "CHECKACTION"));
  check_user_action_rights_ =
      reinterpret_cast<TWardenCheckUserActionRights>(ModuleSymbol(module_, "CHECKUSERACTIONRIGHTS"));
  get_user_name_ = reinterpret_cast<TWardenGetUserName>(ModuleSymbol(module_, "GETUSERNAME"));
  if (!initialize_ || !deinitialize_ || !login_ || !check_action_ || !check_user_action_rights_ ||
      !get_user_name_)
    return -2;

  init_project_path_ = project_path;
  init_library_path_ = library_path;
  TWardenInitRecord record{};
  record.ProjectPath = init_project_path_.c_str();
  record.LibraryPath = init_library_path_.c_str();
  record.ModuleName = "JVision";
  return initialize_(0, &record) == 0 ? 0 : -1;
}

TLoginResult TWardenDLL_SH::LogIn(const AnsiString& user_name, const AnsiString& password, bool hash_flag,
                                  const AnsiString& user_agent, const AnsiString& ip_var,
                                  const AnsiString& remote_addr) {
  // Parked while it waits for the library and while it holds it: log-ins queued behind a slow library hold
  // none of the serving places. The place is taken back only after the lock is released.
  const web::TParkedWait parked;
  // Held to the end: one log-in at a time changes the records, and CHECKACTION answers for this LOGIN.
  // Log-ins waiting for it are served in turn between client addresses.
  const TLoginTurns::TTurn turn(turns_, remote_addr);
  std::lock_guard library_lock(library_mutex_);
  // A client that left while its log-in waited gets no check: the library's time is the others'.
  if (web::ClientGone()) return TLoginResult{};
  // Asked first, whatever the client's lock-out state; an unbound entry point refuses, and so do a text
  // the library would read only in part and texts past their bounds.
  const bool readable = !HasControlCharacter(user_name) && !HasControlCharacter(password) &&
                        WithinBounds(user_name, password, user_agent, ip_var);
  const int32_t verdict =
      readable && login_ ? login_(0, user_name.c_str(), password.c_str(), hash_flag ? 1 : 0) : 1;

  const int32_t held = CountSessionsByAddress(ip_var + remote_addr);
  const std::optional<TErrSess> err = FindErrSess(ip_var, remote_addr);
  const std::optional<TUserErrSess> user_err = FindUserErrSess(user_name, remote_addr);
  const bool over_cap = held >= MaxCountIpVar;
  const bool address_locked = AddressLockedOut(remote_addr);
  // No session is made for an empty name, so such an acceptance counts as a failure.
  const bool refused = verdict != 0 || over_cap || address_locked || (err && err->Locked()) ||
                       (user_err && user_err->Locked()) || user_name.empty();
  TLoginResult result;
  if (refused) {
    if (!err) CreateErrSess(user_name, user_agent, ip_var, remote_addr);
    const std::optional<TErrSess> counted = CountErrSess(ip_var, remote_addr, over_cap);
    // A guess the library never saw names no possible user: it may not take a user's record, or such
    // guesses alone, costing no check, could fill the records with locks.
    const bool user_locked = readable ? CountUserErrSess(user_name, remote_addr, over_cap).Locked()
                                      : user_err && user_err->Locked();
    const bool locked = (counted && counted->Locked()) || user_locked || address_locked;
    result.Status = locked || over_cap ? AuthLockedOut : AuthRefused;
    LogPushedLocks();
    return result;
  }
  if (err) RemoveErrSess(ip_var, remote_addr);
  if (user_err) RemoveUserErrSess(user_name, remote_addr);
  const std::optional<TSession> session = CreateSession(user_name, user_agent, ip_var, remote_addr);
  if (!session) return result;

  int32_t right_ac = -2, right_dc = -2;
  if (check_action_) {
    right_ac = check_action_(0, "AC", 0, 0);
    right_dc = check_action_(0, "DC", 0, 0);
  }
  SetWriteRights(session->SessionId, right_ac, right_dc);
  result.Status = AuthOk;
  result.SessionId = session->SessionId;
  return result;
}

void TWardenDLL_SH::LogPushedLocks() {
  for (const AnsiString& lock : TakePushedLocks())
    WriteLogLine(LogFileName, AnsiString("Блокировка входа снята: записи о неудачных входах заполнены, "
                                         "уступила старейшая; "_a) +
                                  lock);
}

TRestoreResult TWardenDLL_SH::Restore(const AnsiString& session_id, const AnsiString& user_agent,
                                      const AnsiString& ip_var, const AnsiString& remote_addr) {
  TRestoreResult result;
  const std::optional<TErrSess> err = FindErrSess(ip_var, remote_addr);
  const std::optional<TSession> session = FindSession(session_id, user_agent, ip_var, remote_addr);
  if (!session || (err && err->Locked()) || AddressLockedOut(remote_addr)) return result;
  if (err) RemoveErrSess(ip_var, remote_addr);
  if (!TouchSession(session->SessionId)) return result;
  result.Status = AuthOk;
  result.UserName = session->UserName;
  return result;
}
