// The service: its settings from "uploadomserver.ini", its log "uploadomserver.log", the verbs "start"
// and "stop", and the foreground run that holds the SSH listener.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "UnitUploadSrvThread.h"
#include "rtl/linelog.h"
#include "service/mainloop.h"

namespace uploadsrv {

class TUploadOMServerService {
 public:
  static constexpr std::string_view kComponentName = "UploadOMServerService";

  // home: the program folder (settings, log, pid file, relative key and upload folders), absolute.
  explicit TUploadOMServerService(std::string home);
  ~TUploadOMServerService();

  // "!" and the component name, as the messages name the service.
  std::string DisplayName() const { return "!" + std::string(kComponentName); }
  std::string IniFileName() const { return home_ + "/uploadomserver.ini"; }
  std::string LogFileName() const { return home_ + "/uploadomserver.log"; }
  std::string PidFileName() const { return home_ + "/uploadomserver.pid"; }

  // Handles a verb: an argument that contains "start" starts the service (so "restart" does too),
  // else one that contains "stop" stops it; the message goes to standard output. The exit code, or -1
  // when the argument is no verb. executable: the program to run detached for "start".
  int ServiceCreate(std::string_view argument, const std::string& executable);

  // The foreground run: takes the instance lock, starts, and stops on SIGTERM or SIGINT (when
  // handle_signals) or on Loop().RequestStop(), or at once when the listener cannot listen. The exit
  // code: 1 when the listener failed.
  int Run(bool handle_signals);

  void ReadConfig();
  // The log lines that name the sections and keys of the settings file the service does not know.
  std::vector<std::string> UnknownSettings() const;
  void WriteLog(std::string_view message) const;
  void ServiceStart();
  void ServiceStop();

  service::MainLoop& Loop() { return loop_; }

  // Settings, with their values at creation.
  std::string BindAddress = "0.0.0.0";
  int Port = 22;
  std::string User = "root";
  std::string Password;
  std::string Dir = "..\\host";
  std::string KeyDir = "key";
  std::string DsaKey = "dsa_key.dist";
  std::string RsaKey = "rsa_key.dist";
  std::string HostKey = "host_key.dist";
  int MaxAuthTries = 6;
  int MaxConnections = 64;
  int MaxStartups = 10;
  int PerSourceMaxStartups = 3;
  int LoginGraceTime = 120;  // seconds
  // Penalties of addresses whose connections end without logging in, in seconds.
  int PenaltyNoAuth = 5;
  int PenaltyGrace = 10;
  int PenaltyMin = 10;
  int PenaltyMax = 600;
  int PenaltyAddresses = 65536;

  // A settings path made absolute: "\" as "/", a relative path under the program folder.
  std::string ResolvePath(std::string_view path) const;
  // What the listener gets from the settings.
  TUploadSrvThread::Config ListenerConfig() const;

 private:
  // After a detached start: false when the service ended without listening (its log from log_start on),
  // with the lines that say why in failure.
  bool Listens(off_t log_start, std::string& failure) const;

  std::string home_;
  // Written by every thread; declared before the listener, so it outlives the listener's last line.
  mutable rtl::TLineLog log_;
  service::MainLoop loop_;
  std::unique_ptr<TUploadSrvThread> listener_;
};

// A text of the settings file as UTF-8: kept when it is UTF-8 already, else read as cp1251.
std::string IniText(std::string_view bytes);

}  // namespace uploadsrv
