// Binding of the history library: one module handle and one procedure variable per entry point, written
// by LoadHistrel_DLL during the start-up and only read afterwards. The library stays loaded until the
// process ends and is never deinitialised.
#pragma once

#include "histrel_api.h"
#include "rtl/ansistring.h"

namespace Histrel_dll {
extern THistInitialize* Initialize;
extern THistUnused* GetDBInfo;
extern THistUnused* SelectDB;
extern THistUnused* SelectDBParams;
extern THistUnused* SelectDBParamsEx;
extern THistGetDBParamInfo* GetDBParamInfo;
extern THistGetDBParamsData* GetDBParamsData;
extern THistGetDBParamsData* GetDBParamsDataUTC;
extern THistUnused* GetDBParamsFirstData;
extern THistUnused* GetDBParamsFirstSampleUTC;
extern THistUnused* GetDBParamsLastSampleUTC;
extern THistUnused* GetDBParamsLimitedData;
extern THistUnused* GetDBParamsLimitedDataUTC;
extern THistUnused* GetDBParamsIntegral;
extern THistUnused* GetDBParamsIntegralUTC;
extern THistUnused* GetDBParamTimeStat;
extern THistUnused* GetDBParamTimeStatUTC;
extern THistUnused* GetDBParamDerangeStat;
extern THistUnused* GetDBParamDerangeStatUTC;
extern THistUnused* GetDBDaysStat;
extern THistUnused* Deinitialize;
extern THistTimeConvert* LocalTimeToUTC;
extern THistTimeConvert* UTCToLocalTime;
extern THistUnused* GetDBParamByPassp;
extern THistGetDBParamByPasspEx* GetDBParamByPasspEx;
extern THistUnused* GetDBParamsOneSample;
extern THistUnused* GetDBParamsOneSampleUTC;
extern THistUnused* GetDBParamsOneSampleExUTC;
extern THistUnused* GetDBParamsLimitedDataExUTC;
extern THistUnused* GetTemporaryStatsFromParam;
extern THistUnused* AddSampleUTC;
extern THistUnused* DeleteSampleUTC;
extern THistUnused* EditSampleUTC;
extern THistUnused* Alt_Initialize;
extern THistUnused* Alt_AddDB;
extern THistUnused* Initialize_WO_CS;
extern THistUnused* R_CreateGroup;
extern THistUnused* R_DeleteGroup;
extern THistUnused* R_GetParamID;
extern THistUnused* R_AddParam;
extern THistUnused* R_DeleteParam;
extern THistUnused* R_SetParamInfo;
}  // namespace Histrel_dll

// Loads the library from its absolute path and binds the 42 entry points; true when all but
// EDITSAMPLEUTC were found. A library that lacks an entry stays loaded.
bool LoadHistrel_DLL(const rtl::AnsiString& library_path);
// Unloads the library when one is held; true when none remains loaded.
bool FreeHistrel_DLL();
// The text of one of the library's error codes; empty for any other code.
rtl::AnsiString GetErrDescription(int32_t code);
// An event time from UTC to local time, as the library converts it.
double HistUTCToLocalTime(double utc);
