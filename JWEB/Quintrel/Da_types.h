// The passport record and its text form "station:type:group:number".
#pragma once

#include <cstdint>
#include <string_view>

#include "da_types.h"
#include "feedlink_api.h"
#include "rtl/ansistring.h"

// The same passport: station, type and number equal, and the group as well for types 222 and 223 only.
bool IsSamePassp(const TPasspState& a, const TPasspState& b);

// A key that two records share exactly when IsSamePassp holds for them.
uint64_t PasspKey(const TPasspState& record);

// "%d:%d:%d:%d" of station, type, group and the number read unsigned.
rtl::AnsiString PidText(const TPasspState& record);

// Reads the four address fields of a pid text into the record (each stored truncated to its width) and
// leaves bytes 5 to 23 alone; 0 when parsed, -1 when not (fields converted before the failure keep their
// new values).
int32_t ParsePidText(std::string_view text, TPasspState& record) noexcept;

// Kind 2 and a value byte other than 0.
inline bool IsDiscreteOn(const TPasspState& record) {
  return record.Kind == PASSP_KIND_DISCRETE && record.Value.Discrete != 0;
}

// --- the catalogue's description of a passport ---

// TPassportInfo, the record the catalogue fills with texts of its own.
#include "tagsmith_api.h"

// The same fields with owned texts; each limit pair is upper bound first.
struct TPassportInfoStr {
  rtl::AnsiString StationName;
  rtl::AnsiString StationOSName;
  rtl::AnsiString TypeName;
  rtl::AnsiString Cipher;
  rtl::AnsiString GroupName;
  rtl::AnsiString ParamName;
  rtl::AnsiString Measure;
  float ScaleHigh = 0;
  float ScaleLow = 0;
  float WarnHigh = 0;
  float WarnLow = 0;
  float AlarmHigh = 0;
  float AlarmLow = 0;
};
