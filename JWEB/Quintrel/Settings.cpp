/*
 * Defines the settings globals with their initial values and fills them from the ini file. The
 * secrets file is read first, then the required paths, the options, the session-list and snapshot
 * options, and last the snapshot counter. ResetSettings puts back the same values these
 * definitions start with, so a reread after it starts from the state of the first read.
 */
#include "Settings.h"

#include "Log.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

using rtl::operator""_a;

rtl::AnsiString Project;
rtl::AnsiString WebServerDir;
rtl::AnsiString WebProjectDir;
rtl::AnsiString ReportDir;
rtl::AnsiString QuarvelBin;
rtl::AnsiString ShemasDir;
int32_t LifeTimeSess = 0;
int32_t TimeLockSess = 0;
int32_t MaxCountErr = 0;
int32_t MaxCountIpVar = 0;
int32_t NuberOfDigits = 0;
int32_t PeriodPollingGroupPassp = 0;
bool IsGetEventChange = false;
int32_t TimeOutUpd = 0;
// These two non-zero defaults are repeated in ResetSettings and in ReadSettings, and all three
// places must agree.
int32_t TimeOutEventsDB = 10000;
int32_t EventListMaxLines = 100000;
bool IniErrf = false;
int32_t LifeTimeReport = 0;
bool ViewOtherIP = false;
bool ViewOtherIDSess = false;
int32_t MaxCountSnapShots = 0;
bool ChangeParamValue = false;
bool ChangeParamQuality = false;
bool ChangeParamTime = false;
int32_t Current = 0;
rtl::AnsiString DefaultFBPassword = "masterkey";
rtl::AnsiString CredentialKey;

void ResetSettings() {
  Project.clear();
  WebServerDir.clear();
  WebProjectDir.clear();
  ReportDir.clear();
  QuarvelBin.clear();
  ShemasDir.clear();
  // Each value here must match its definition above. TimeOutEventsDB, EventListMaxLines and
  // DefaultFBPassword are the only settings whose initial value is not zero, empty or false.
  LifeTimeSess = TimeLockSess = MaxCountErr = MaxCountIpVar = NuberOfDigits = 0;
  PeriodPollingGroupPassp = TimeOutUpd = LifeTimeReport = MaxCountSnapShots = Current = 0;
  IsGetEventChange = IniErrf = ViewOtherIP = ViewOtherIDSess = false;
  ChangeParamValue = ChangeParamQuality = ChangeParamTime = false;
  TimeOutEventsDB = 10000;
  EventListMaxLines = 100000;
  DefaultFBPassword = "masterkey";
  CredentialKey.clear();
}

void ReadSecrets(const rtl::AnsiString& secrets_file) {
  const rtl::TIniFile secrets(secrets_file);
  DefaultFBPassword = secrets.ReadString("events", "DefaultFBPassword", "masterkey");
  CredentialKey = secrets.ReadString("events", "CredentialKey", "");
}

namespace {

constexpr std::string_view kPaths = "paths";

// A path key whose value is "-1" (also its default when missing) stops the reading.
rtl::AnsiString ReadRequiredPath(rtl::TIniFile& ini, std::string_view key, std::string_view error) {
  rtl::AnsiString value = ini.ReadString(kPaths, key, "-1");
  if (value == "-1") throw rtl::Exception(rtl::AnsiString(error));
  return value;
}

bool ReadFlag(rtl::TIniFile& ini, std::string_view section, std::string_view key, int32_t def) {
  // Any non-zero integer counts as true.
  return ini.ReadInteger(section, key, def) != 0;
}

}  // namespace

void LogSettingsWriteFailure(const rtl::AnsiString& log_file, const rtl::AnsiString& settings_file,
                             const rtl::Exception& e) {
  WriteLogLine(log_file, rtl::AnsiString("Не могу записать конфигурационный файл "_a) + settings_file + ": " +
                             e.Message());
}

void ReadSettings(rtl::TIniFile& ini, const rtl::AnsiString& log_file) {
  // Secrets are read first, so they are set even when a path below throws. For example,
  // "Quintrel.ini" gives "Quintrel.secrets".
  ReadSecrets(rtl::ChangeFileExt(ini.FileName(), ".secrets"));
  Project = ReadRequiredPath(ini, "Project", "Ошибка при чтении пути проекта !"_a);
  WriteLogLine(log_file, rtl::AnsiString("Путь к проекту: "_a) + Project);

  // A backslash is appended to the value as read, so "C:\web" becomes "C:\web\".
  WebServerDir = ReadRequiredPath(ini, "WebServerDir", "Ошибка при чтении пути Web сервера !"_a) + "\\";

  WebProjectDir = ReadRequiredPath(ini, "WebProjectDir", "Ошибка при чтении пути Web проекта !"_a);
  // Only one trailing backslash is taken off, so "C:\proj\" becomes "C:\proj".
  if (!WebProjectDir.empty() && WebProjectDir.back() == '\\') WebProjectDir.pop_back();

  // ReportDir is the only optional path. When it is missing it stays empty, and only a non-empty
  // value gains the backslash.
  ReportDir = ini.ReadString(kPaths, "ReportDir", "");
  if (!ReportDir.empty()) ReportDir += "\\";

  QuarvelBin =
      ReadRequiredPath(ini, "QuarvelBin", "Ошибка при чтении пути к исполняемым файлам SCADA-системы!"_a) +
      "\\";
  WriteLogLine(log_file, rtl::AnsiString("Путь к исполняемым файлам SCADA-системы: "_a) + QuarvelBin);

  ShemasDir = ReadRequiredPath(ini, "ShemasDir", "Ошибка при чтении пути к Shemas!"_a) + "\\";

  constexpr std::string_view kOptions = "options";
  LifeTimeSess = ini.ReadInteger(kOptions, "LifeTimeSess", 15);
  TimeLockSess = ini.ReadInteger(kOptions, "TimeLockSess", 10);
  MaxCountErr = ini.ReadInteger(kOptions, "MaxCountErr", 10);
  MaxCountIpVar = ini.ReadInteger(kOptions, "MaxCountIpVar", 255);
  NuberOfDigits = ini.ReadInteger(kOptions, "NuberOfDigits", 6);
  PeriodPollingGroupPassp = ini.ReadInteger(kOptions, "PeriodPollingGroupPassp", 1000);
  IsGetEventChange = ReadFlag(ini, kOptions, "IsGetEventChange", 0);
  TimeOutUpd = ini.ReadInteger(kOptions, "TimeOutUpd", 15000);
  TimeOutEventsDB = ini.ReadInteger(kOptions, "TimeOutEventsDB", 10000);
  if (TimeOutEventsDB <= 0) TimeOutEventsDB = 10000;  // an unbounded wait is never wanted
  EventListMaxLines = ini.ReadInteger(kOptions, "EventListMaxLines", 100000);
  // A zero or negative line limit is also replaced by the default.
  if (EventListMaxLines <= 0) EventListMaxLines = 100000;
  IniErrf = ReadFlag(ini, kOptions, "IniErrf", 0);
  LifeTimeReport = ini.ReadInteger(kOptions, "LifeTimeReport", 15);

  constexpr std::string_view kSessList = "getsesslist_option";
  ViewOtherIP = ReadFlag(ini, kSessList, "ViewOtherIP", 0);
  ViewOtherIDSess = ReadFlag(ini, kSessList, "ViewOtherIDSess", 0);

  constexpr std::string_view kSnapOptions = "snapshot_option";
  MaxCountSnapShots = ini.ReadInteger(kSnapOptions, "MaxCountSnapShots", 100000);
  ChangeParamValue = ReadFlag(ini, kSnapOptions, "ChangeParamValue", 1);
  ChangeParamQuality = ReadFlag(ini, kSnapOptions, "ChangeParamQuality", 1);
  ChangeParamTime = ReadFlag(ini, kSnapOptions, "ChangeParamTime", 0);

  constexpr std::string_view kSnapshot = "snapshot";
  // The section is written only when it is missing. An existing section without Current reads 0
  // and is not written to.
  if (!ini.SectionExists(kSnapshot)) {
    Current = 0;
    try {
      // WriteInteger may throw. Catching the error here keeps a settings file that cannot be
      // written from ending the reading.
      ini.WriteInteger(kSnapshot, "Current", 0);
    } catch (const rtl::Exception& e) {
      LogSettingsWriteFailure(log_file, ini.FileName(), e);
    }
  } else {
    Current = ini.ReadInteger(kSnapshot, "Current", 0);
  }
}
