// Reads of archived parameter values through the history library, one library call per database.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Da_types.h"
#include "histrel_api.h"
#include "rtl/ansistring.h"
#include "rtl/stringlist.h"

// One requested parameter that the history library knows. Aliases are held whole, whatever their length.
struct TTagForParamDB {
  rtl::AnsiString Alias;
  int32_t Id = 0;
  std::unique_ptr<TPasspState> Passp = std::make_unique<TPasspState>();  // only the address is used
};

// What one library call hands back to the callback: the items of the read and where the lines go.
struct TTagForCB {
  const std::vector<TTagForParamDB>* Items = nullptr;
  // The answer lines, each followed by CR LF, in blocks: a large answer grows without being copied.
  std::vector<rtl::AnsiString>* Output = nullptr;
  rtl::AnsiString Alias;
  // The first item of this alias for each id, as the sorted list has them, with its pid text made once.
  struct TItemOfId {
    const TTagForParamDB* Item = nullptr;
    rtl::AnsiString Pid;
  };
  std::unordered_map<int32_t, TItemOfId> ById;
  int64_t ZoneBucket = -1;  // the zone offset below holds for this quarter of an hour (UTC)
  int64_t ZoneOffsetTicks = 0;
};

// The archived values of the parameters named by "DBPIDS[]" (with alias) or "PIDS[]" in fields, from
// from_text to to_text (local times), as "<param .../>" lines each followed by CR LF. A failed database
// read sets status to 10 and appends its text to message. A "DBPIDS[]" value that is no integer throws.
rtl::AnsiString GetParamHist(std::string_view type, const rtl::TStringList& fields,
                             std::string_view from_text, std::string_view to_text, int32_t& status,
                             rtl::AnsiString& message, std::string_view alias);

// The value callback of the history library's reads.
extern "C" THistrelBool GetDBParamsDataCB(void* context, THistSample* sample) noexcept;
