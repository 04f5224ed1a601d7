// Binding of the user-rights library: the log-in and the session restore, over the web sessions with their
// lock-outs, the scheme permissions and the pulse-write jobs, which the binding holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Dynlib.h"
#include "Loginturns.h"
#include "Pulsejobs.h"
#include "Shemarights.h"
#include "Websessions.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "warden_api.h"

// Statuses of the log-in answer.
enum TAuthStatus : int32_t {
  AuthOk = 0,
  AuthMissingFields = 1,
  AuthRefused = 1,
  AuthRestoreRefused = 2,
  AuthLockedOut = 3,
};

// The longest user name and password (cp1251 bytes), and client address field and user agent, a log-in takes.
constexpr size_t kMaxLogInText = 255;
constexpr size_t kMaxClientText = 1024;

struct TLoginResult {
  int32_t Status = AuthRefused;
  rtl::AnsiString SessionId;  // of the new session when accepted
};

struct TRestoreResult {
  int32_t Status = AuthRestoreRefused;
  rtl::AnsiString UserName;  // of the restored session
};

class TWardenDLL_SH : public TWebSessions, public TShemaRights, public TPulseJobs {
 public:
  explicit TWardenDLL_SH(TUtcClock clock = rtl::NowUTC);
  ~TWardenDLL_SH();

  // 0 bound and initialised, -1 initialisation failed, -2 an entry point missing, -3 not loadable.
  int32_t LoadWardenDLL(const rtl::AnsiString& library_path, const rtl::AnsiString& project_path);

  // A log-in: asks the library, applies the lock-outs, the per-client cap and the bounds of its texts,
  // makes the session and asks its write rights. Log-ins run one at a time, served in turn between remote
  // addresses; one whose client has gone is answered refused unchecked. Session lookups are not held up by
  // a slow library.
  TLoginResult LogIn(const rtl::AnsiString& user_name, const rtl::AnsiString& password, bool hash_flag,
                     const rtl::AnsiString& user_agent, const rtl::AnsiString& ip_var,
                     const rtl::AnsiString& remote_addr);
  // A session restore: the session found and the client not locked out refreshes it.
  TRestoreResult Restore(const rtl::AnsiString& session_id, const rtl::AnsiString& user_agent,
                         const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);

 private:
  void LogPushedLocks();
  TLoginTurns turns_;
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
};

extern std::unique_ptr<TWardenDLL_SH> WardenDLL;
