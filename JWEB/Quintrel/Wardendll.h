// Binding of the user-rights library with the web sessions it guards.
#pragma once

#include <cstdint>
#include <memory>

#include "Dynlib.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"

struct TSession {
  rtl::AnsiString UserName;
  rtl::AnsiString SessionId;
  rtl::AnsiString UserAgent;
  rtl::AnsiString IpVar;
  rtl::AnsiString RemoteAddr;
  rtl::TDateTime CreateTime = 0;
  rtl::TDateTime LastChangeDataTime = 0;
  rtl::TDateTime LastQueryDataTime = 0;
  rtl::TDateTime LastAccessTime = 0;
  int32_t RightAC = -2;
  int32_t RightDC = -2;
};

class TWardenDLL_SH {
 public:
  TWardenDLL_SH() = default;
  ~TWardenDLL_SH() = default;
  TWardenDLL_SH(const TWardenDLL_SH&) = delete;
  TWardenDLL_SH& operator=(const TWardenDLL_SH&) = delete;

  // 0 bound and initialised, -1 initialisation failed, -2 an entry point missing, -3 not loadable.
  int32_t LoadWardenDLL(const rtl::AnsiString& library_path, const rtl::AnsiString& project_path);
  // Reads the users' scheme permissions; false with the reason in error_text.
  bool LoadMnemoList(const rtl::AnsiString& programs_folder, const rtl::AnsiString& project_path,
                     rtl::AnsiString& error_text);
  TSession* FindSession(const rtl::AnsiString& session_id, const rtl::AnsiString& user_agent,
                        const rtl::AnsiString& ip_var, const rtl::AnsiString& remote_addr);

 private:
  TModuleHandle module_;
};

extern std::unique_ptr<TWardenDLL_SH> WardenDLL;
