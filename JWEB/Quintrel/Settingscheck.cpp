/*
 * Compares the sections and keys of the settings file with a table of the names the settings
 * reader knows. It logs each unknown section, each unknown key, and each integer key whose value
 * is not a whole number. Matching ignores letter case. Names and values taken from the file pass
 * through EscapeControlChars, so each warning stays on one log line.
 */
#include "Settingscheck.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "Log.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"

using rtl::operator""_a;

namespace {

struct TKnownKey {
  std::string_view name;
  // True for keys read as integers; their values are checked to parse as one.
  bool integer;
};

struct TKnownSection {
  std::string_view name;
  std::vector<TKnownKey> keys;
};

const std::vector<TKnownSection>& KnownSettings() {
  // The table is built once on first use, and C++ initialises a function-local static only once
  // even when threads race to first use.
  static const std::vector<TKnownSection> known = {
      {"paths",
       {{"Project", false},
        {"WebServerDir", false},
        {"WebProjectDir", false},
        {"ReportDir", false},
        {"QuarvelBin", false},
        {"ShemasDir", false}}},
      {"options",
       {{"LifeTimeSess", true},
        {"TimeLockSess", true},
        {"MaxCountErr", true},
        {"MaxCountIpVar", true},
        {"NuberOfDigits", true},
        {"PeriodPollingGroupPassp", true},
        {"IsGetEventChange", true},
        {"TimeOutUpd", true},
        {"TimeOutEventsDB", true},
        {"EventListMaxLines", true},
        {"IniErrf", true},
        {"LifeTimeReport", true},
        {"MaxRequestsPerClient", true}}},
      {"getsesslist_option", {{"ViewOtherIP", true}, {"ViewOtherIDSess", true}}},
      {"snapshot_option",
       {{"MaxCountSnapShots", true},
        {"ChangeParamValue", true},
        {"ChangeParamQuality", true},
        {"ChangeParamTime", true}}},
      {"snapshot", {{"Current", true}}},
  };
  return known;
}

}  // namespace

void LogUnknownSettings(const rtl::TIniFile& ini, const rtl::AnsiString& log_file) {
  try {
    for (const rtl::AnsiString& section : ini.ReadSections()) {
      const auto& known = KnownSettings();
      const auto in = std::find_if(known.begin(), known.end(), [&](const TKnownSection& s) {
        return rtl::AnsiSameText(s.name, section);
      });
      if (in == known.end()) {
        WriteLogLine(log_file,
                     "Внимание! Неизвестный раздел настроек: ["_a + rtl::EscapeControlChars(section) + "]");
        continue;
      }
      for (const rtl::AnsiString& key : ini.ReadSection(section)) {
        const auto k = std::find_if(in->keys.begin(), in->keys.end(), [&](const TKnownKey& known_key) {
          return rtl::AnsiSameText(known_key.name, key);
        });
        // The log shows the section as spelled in the table, whatever letter case the file used.
        const rtl::AnsiString name = "["_a + rtl::AnsiString(in->name) + "] ";
        if (k == in->keys.end()) {
          WriteLogLine(log_file,
                       "Внимание! Неизвестный ключ настроек: "_a + name + rtl::EscapeControlChars(key));
          continue;
        }
        const rtl::AnsiString value = ini.ReadString(section, key, "");
        // An empty value is passed over. Only a non-empty text that TryStrToInt rejects, such as
        // "15s", is logged.
        if (k->integer && !value.empty() && !rtl::TryStrToInt(value))
          WriteLogLine(log_file,
                       "Внимание! Значение настройки не целое число, взято значение по умолчанию: "_a + name +
                           rtl::AnsiString(k->name) + "=" + rtl::EscapeControlChars(value));
      }
    }
  } catch (const rtl::Exception&) {
    // An unreadable file has been read as empty.
  }
}
