// The extension's settings: process-wide globals named after their keys, read once at start-up.
#pragma once

#include <cstdint>

#include "rtl/ansistring.h"
#include "rtl/exception.h"
#include "rtl/inifile.h"

// Section "paths".
extern rtl::AnsiString Project;
extern rtl::AnsiString WebServerDir;
extern rtl::AnsiString WebProjectDir;
extern rtl::AnsiString ReportDir;
extern rtl::AnsiString QuarvelBin;
extern rtl::AnsiString ShemasDir;
// Section "options".
extern int32_t LifeTimeSess;
extern int32_t TimeLockSess;
extern int32_t MaxCountErr;
extern int32_t MaxCountIpVar;
extern int32_t NuberOfDigits;
extern int32_t PeriodPollingGroupPassp;
extern bool IsGetEventChange;
extern int32_t TimeOutUpd;
// Milliseconds an events database may take over one call, and a request over its wait for the database.
extern int32_t TimeOutEventsDB;
// The most lines one event-list answer holds, whatever LIMITC asks for.
extern int32_t EventListMaxLines;
extern bool IniErrf;
extern int32_t LifeTimeReport;
// Section "getsesslist_option".
extern bool ViewOtherIP;
extern bool ViewOtherIDSess;
// Section "snapshot_option".
extern int32_t MaxCountSnapShots;
extern bool ChangeParamValue;
extern bool ChangeParamQuality;
extern bool ChangeParamTime;
// Section "snapshot".
extern int32_t Current;

// The ".secrets" file beside the settings file (section "events"): never served, never logged.
extern rtl::AnsiString DefaultFBPassword;  // "masterkey" unless set
extern rtl::AnsiString CredentialKey;      // the key of the stored credentials' scrambling

// Every setting back to its initial value (empty, 0, false), as before the file is read.
void ResetSettings();

// Reads every section in order, logging the lines that go with the paths. A key of "paths" that is
// missing or "-1" raises rtl::Exception with that key's error text; later settings stay initial.
// A file without section "snapshot" gains it with Current=0; when that write fails, the file stays as it
// was, the log says so and the reading goes on.
void ReadSettings(rtl::TIniFile& ini, const rtl::AnsiString& log_file);
// The log line of a settings file that could not be written.
void LogSettingsWriteFailure(const rtl::AnsiString& log_file, const rtl::AnsiString& settings_file,
                             const rtl::Exception& e);
// Reads DefaultFBPassword and CredentialKey; a missing file or key keeps the default. ReadSettings reads the
// file named like the settings file with the extension ".secrets" first.
void ReadSecrets(const rtl::AnsiString& secrets_file);
