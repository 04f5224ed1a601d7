/*
 * Loads the history library into a module handle that lives as long as the process, and binds 42
 * global procedure variables, kept in the Histrel_dll namespace, to its exports by name.
 * LoadHistrel_DLL tells success only through its result and logs nothing. Every entry except
 * EDITSAMPLEUTC has to be found for it to return true. GetErrDescription maps the library's
 * negative result codes to fixed texts. HistUTCToLocalTime calls straight through a bound
 * variable, so it needs a load that found UTCTOLOCALTIME.
 */
#include "Histrel_dll.h"

#include <utility>

#include "Dynlib.h"
#include "rtl/codepage.h"

using rtl::operator""_a;

namespace Histrel_dll {
// All variables start null. A load sets each one either to the found export or back to null, so a
// variable never keeps an address from an earlier library.
THistInitialize* Initialize = nullptr;
THistUnused* GetDBInfo = nullptr;
THistUnused* SelectDB = nullptr;
THistUnused* SelectDBParams = nullptr;
THistUnused* SelectDBParamsEx = nullptr;
THistGetDBParamInfo* GetDBParamInfo = nullptr;
THistGetDBParamsData* GetDBParamsData = nullptr;
THistGetDBParamsData* GetDBParamsDataUTC = nullptr;
THistUnused* GetDBParamsFirstData = nullptr;
THistUnused* GetDBParamsFirstSampleUTC = nullptr;
THistUnused* GetDBParamsLastSampleUTC = nullptr;
THistUnused* GetDBParamsLimitedData = nullptr;
THistUnused* GetDBParamsLimitedDataUTC = nullptr;
THistUnused* GetDBParamsIntegral = nullptr;
THistUnused* GetDBParamsIntegralUTC = nullptr;
THistUnused* GetDBParamTimeStat = nullptr;
THistUnused* GetDBParamTimeStatUTC = nullptr;
THistUnused* GetDBParamDerangeStat = nullptr;
THistUnused* GetDBParamDerangeStatUTC = nullptr;
THistUnused* GetDBDaysStat = nullptr;
THistUnused* Deinitialize = nullptr;
THistTimeConvert* LocalTimeToUTC = nullptr;
THistTimeConvert* UTCToLocalTime = nullptr;
THistUnused* GetDBParamByPassp = nullptr;
THistGetDBParamByPasspEx* GetDBParamByPasspEx = nullptr;
THistUnused* GetDBParamsOneSample = nullptr;
THistUnused* GetDBParamsOneSampleUTC = nullptr;
THistUnused* GetDBParamsOneSampleExUTC = nullptr;
THistUnused* GetDBParamsLimitedDataExUTC = nullptr;
THistUnused* GetTemporaryStatsFromParam = nullptr;
THistUnused* AddSampleUTC = nullptr;
THistUnused* DeleteSampleUTC = nullptr;
THistUnused* EditSampleUTC = nullptr;
THistUnused* Alt_Initialize = nullptr;
THistUnused* Alt_AddDB = nullptr;
THistUnused* Initialize_WO_CS = nullptr;
THistUnused* R_CreateGroup = nullptr;
THistUnused* R_DeleteGroup = nullptr;
THistUnused* R_GetParamID = nullptr;
THistUnused* R_AddParam = nullptr;
THistUnused* R_DeleteParam = nullptr;
THistUnused* R_SetParamInfo = nullptr;
}  // namespace Histrel_dll

namespace {

// Never destroyed: the library stays mapped until the process ends.
TModuleHandle& Module() {
  // Allocated on first use and never deleted, so no static destructor unloads the library at exit.
  static TModuleHandle* module = new TModuleHandle;
  return *module;
}

template <typename F>
bool Bind(F*& variable, const char* name) {
  // A missing export leaves the variable null, and Bind returns false for it.
  variable = reinterpret_cast<F*>(ModuleSymbol(Module(), name));
  return variable != nullptr;
}

}  // namespace

bool LoadHistrel_DLL(const rtl::AnsiString& library_path) {
  using namespace Histrel_dll;
  // The new handle replaces whatever Module() held before. A path that cannot be loaded leaves it
  // empty.
  Module() = LoadModule(library_path);
  // The caller gets no log line here, only false, so it must report the failure itself.
  if (!Module()) return false;  // "Не удалось загрузить DLL"
  // Every entry is looked up, in the library's order, so that each variable reflects this library.
  bool all = Bind(Initialize, "INITIALIZE");
  // `&=` on a bool always evaluates its right side, so every lookup runs even after one has
  // failed.
  all &= Bind(GetDBInfo, "GETDBINFO");
  all &= Bind(SelectDB, "SELECTDB");
  all &= Bind(SelectDBParams, "SELECTDBPARAMS");
  all &= Bind(SelectDBParamsEx, "SELECTDBPARAMSEX");
  all &= Bind(GetDBParamInfo, "GETDBPARAMINFO");
  all &= Bind(GetDBParamsData, "GETDBPARAMSDATA");
  all &= Bind(GetDBParamsDataUTC, "GETDBPARAMSDATAUTC");
  all &= Bind(GetDBParamsFirstData, "GETDBPARAMSFIRSTDATA");
  all &= Bind(GetDBParamsFirstSampleUTC, "GETDBPARAMSFIRSTSAMPLEUTC");
  all &= Bind(GetDBParamsLastSampleUTC, "GETDBPARAMSLASTSAMPLEUTC");
  all &= Bind(GetDBParamsLimitedData, "GETDBPARAMSLIMITEDDATA");
  all &= Bind(GetDBParamsLimitedDataUTC, "GETDBPARAMSLIMITEDDATAUTC");
  all &= Bind(GetDBParamsIntegral, "GETDBPARAMSINTEGRAL");
  all &= Bind(GetDBParamsIntegralUTC, "GETDBPARAMSINTEGRALUTC");
  all &= Bind(GetDBParamTimeStat, "GETDBPARAMTIMESTAT");
  all &= Bind(GetDBParamTimeStatUTC, "GETDBPARAMTIMESTATUTC");
  all &= Bind(GetDBParamDerangeStat, "GETDBPARAMDERANGESTAT");
  all &= Bind(GetDBParamDerangeStatUTC, "GETDBPARAMDERANGESTATUTC");
  all &= Bind(GetDBDaysStat, "GETDBDAYSSTAT");
  all &= Bind(Deinitialize, "DEINITIALIZE");
  all &= Bind(LocalTimeToUTC, "LOCALTIMETOUTC");
  all &= Bind(UTCToLocalTime, "UTCTOLOCALTIME");
  all &= Bind(GetDBParamByPassp, "GETDBPARAMBYPASSP");
  all &= Bind(GetDBParamByPasspEx, "GETDBPARAMBYPASSPEX");
  all &= Bind(GetDBParamsOneSample, "GETDBPARAMSONESAMPLE");
  all &= Bind(GetDBParamsOneSampleUTC, "GETDBPARAMSONESAMPLEUTC");
  all &= Bind(GetDBParamsOneSampleExUTC, "GETDBPARAMSONESAMPLEEXUTC");
  all &= Bind(GetDBParamsLimitedDataExUTC, "GETDBPARAMSLIMITEDDATAEXUTC");
  all &= Bind(GetTemporaryStatsFromParam, "GETTEMPORARYSTATSFROMPARAM");
  all &= Bind(AddSampleUTC, "ADDSAMPLEUTC");
  all &= Bind(DeleteSampleUTC, "DELETESAMPLEUTC");
  // Left out of `all`, so a true result can still leave EditSampleUTC null; test it before
  // calling.
  Bind(EditSampleUTC, "EDITSAMPLEUTC");  // optional: older libraries lack it
  all &= Bind(Alt_Initialize, "ALT_INITIALIZE");
  all &= Bind(Alt_AddDB, "ALT_ADDDB");
  all &= Bind(Initialize_WO_CS, "INITIALIZE_WO_CS");
  all &= Bind(R_CreateGroup, "R_CREATEGROUP");
  all &= Bind(R_DeleteGroup, "R_DELETEGROUP");
  all &= Bind(R_GetParamID, "R_GETPARAMID");
  all &= Bind(R_AddParam, "R_ADDPARAM");
  all &= Bind(R_DeleteParam, "R_DELETEPARAM");
  all &= Bind(R_SetParamInfo, "R_SETPARAMINFO");
  // A false result still leaves the library loaded and every entry that was found bound.
  return all;  // false: "Не все функции найдены в DLL"
}

bool FreeHistrel_DLL() {
  // Drops the held handle; the variables keep their addresses.
  Module().reset();
  // True when no handle is held after the reset, including when none was held before the call.
  return !Module();
}

rtl::AnsiString GetErrDescription(int32_t code) {
  // A function-local static, so the table is built once, on the first call.
  static const std::pair<int32_t, rtl::AnsiString> kTexts[] = {
      {-1, "При инициализации передан неправильный файл проекта"_a},
      {-2, "Не удалось деинициализировать библиотеку при попытке повторной инициализации"_a},
      {-3, "Ошибка при инициализации клиента Firebird"_a},
      {-4, "Библиотека не была инициализирована"_a},
      {-5, "Неправильные входные параметры"_a},
      {-6, "В проекте не найдена база данных с указанным псевдонимом"_a},
      {-7, "Не удалось получить конфигурационную информацию из базы данных"_a},
      {-8, "Пользователь не стал выбирать параметры в диалоге выбора параметра из базы данных"_a},
      {-9, "Не удалось получить информацию о параметрах в базе данных"_a},
      {-10, "В базе данных не найден параметр с указанным идентификатором"_a},
      {-11, "Не удалось присоединиться к базе данных"_a},
      {-12, "База данных не поддерживает данную функцию"_a},
      {-13, "Ошибка при выполнении запроса к БД"_a},
      {-14, "Функция в базе данных вернула ошибку"_a},
      {-15, "Передача информации из базы данных прервана по инициативе вызывающей программы"_a},
      {-33, "Не удалось найти параметр в БД, соответствующий переданному паспорту"_a},
      {-666, "Неизвестная ошибка"_a},
  };
  // A linear search for an exact match; the table is short and its codes are distinct.
  for (const auto& [c, text] : kTexts)
    if (c == code) return text;
  // An unknown code, 0 included, gives an empty text rather than the -666 entry.
  return {};
}

double HistUTCToLocalTime(double utc) {
  // Calls through the bound variable with no null check, so it needs a load that found
  // UTCTOLOCALTIME.
  return Histrel_dll::UTCToLocalTime(utc);
}
