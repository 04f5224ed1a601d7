// Reads of archived parameter values through the history library, one library call per database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Takes a block of whole answer lines as the read makes them; may take its text. False stops the read.
using THistWrite = std::function<bool(rtl::AnsiString& block)>;

// Where the answer lines of a read go: one block that is handed on whenever it fills, so that a long
// read never holds more than a block.
class THistLines {
 public:
  static constexpr size_t kBlockSize = 1 << 20;

  explicit THistLines(const THistWrite& write);
  rtl::AnsiString& Block() { return block_; }
  // After each line: a full block goes to the writer. False when the writer refused.
  bool LineDone() { return block_.size() < kBlockSize || Hand(); }
  // What no block took.
  rtl::AnsiString TakeRest() { return std::move(block_); }

 private:
  bool Hand();

  const THistWrite& write_;
  rtl::AnsiString block_;
  bool refused_ = false;
};

// What one library call hands back to the callback: the items of the read and where the lines go.
struct TTagForCB {
  const std::vector<TTagForParamDB>* Items = nullptr;
  THistLines* Output = nullptr;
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
// from_text to to_text (local times), as "<param .../>" lines each followed by CR LF. Each block of
// THistLines::kBlockSize bytes goes to write as soon as it is full; the lines that no block took are the
// result. A failed database read sets status to 10 and appends its text to message. A "DBPIDS[]" value
// that is no integer throws before anything is read.
rtl::AnsiString GetParamHist(std::string_view type, const rtl::TStringList& fields,
                             std::string_view from_text, std::string_view to_text, int32_t& status,
                             rtl::AnsiString& message, std::string_view alias, const THistWrite& write);

// The value callback of the history library's reads.
extern "C" THistrelBool GetDBParamsDataCB(void* context, THistSample* sample) noexcept;
