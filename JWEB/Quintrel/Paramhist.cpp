/*
 * Answers a full history read: it resolves the requested parameters through the history library,
 * reads their samples one database alias at a time and writes one param line per sample.
 * CollectItems gives the items, and FullRead groups them by alias and calls the library with
 * GetDBParamsDataCB and a TTagForCB context. The callback appends each line to the THistLines
 * block, and Hand offers a block to the write function and remembers a refusal. A library error
 * sets status 10 and adds to the message, and the other aliases are still read.
 */
#include "Paramhist.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Histrel_dll.h"
#include "Journal.h"
#include "Log.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;
// Spare capacity for a line beyond a full block, and for the answer's head and closing tag, so that
// neither makes the block grow.
constexpr size_t kBlockRoom = 8192;
constexpr uint64_t kZoneBucketTicks = 15 * 60 * kTicksPerSecond;  // zone changes fall on quarter hours

// The zone offset in force at the sample's own instant, so that an archive spanning a change of
// daylight-saving time keeps its local times right.
int64_t ZoneOffsetAt(TTagForCB& ctx, uint64_t filetime) {
  // Each quarter hour of samples needs only one lookup: filetime / 9000000000 names the bucket,
  // and only a new bucket recomputes the offset.
  const auto bucket = static_cast<int64_t>(filetime / kZoneBucketTicks);
  if (bucket != ctx.ZoneBucket) {
    ctx.ZoneBucket = bucket;
    ctx.ZoneOffsetTicks = CurrentZoneOffsetTicks();
    // Samples before 1970 keep the offset in effect now; later ones take tm_gmtoff, which is in
    // seconds east of UTC, converted to 100 ns ticks.
    if (filetime >= kUnixEpochFileTime) {
      const auto secs = static_cast<time_t>((filetime - kUnixEpochFileTime) / kTicksPerSecond);
      struct tm tm {};
      if (localtime_r(&secs, &tm)) ctx.ZoneOffsetTicks = static_cast<int64_t>(tm.tm_gmtoff) * 10000000;
    }
  }
  return ctx.ZoneOffsetTicks;
}

void LogLine(std::string_view text) {
  WriteLogLine(LogFileName, text);
}

AnsiString ValueText(THistSample& sample) {
  TPasspState record{};
  if (sample.Kind == HIST_KIND_DISCRETE) {
    record.Kind = PASSP_KIND_DISCRETE;
    record.Value.Discrete = sample.Value.Discrete;
  } else {
    // A NaN prints as 0 with both qualities set to 95; the sample itself is changed, so the line's
    // quall and qualh show 95 as well.
    if (std::isnan(sample.Value.Analog)) {
      sample.Value.Analog = 0;
      sample.QualLow = 95;
      sample.QualHigh = 95;
    }
    record.Kind = PASSP_KIND_ANALOG;
    record.Value.Analog = sample.Value.Analog;
  }
  try {
    return PasspValueText(record, NuberOfDigits);
  } catch (const rtl::Exception& e) {
    LogLine("Ошибка в функции GetDBParamsDataCB при преобразовании AValue в String:"_a);
    LogLine(e.Message());
  } catch (...) {
    LogLine("Неизвестная ошибка в функции GetDBParamsDataCB при преобразовании AValue в String"_a);
  }
  // A value that fails to format prints as "-", and the line is still written.
  return "-";
}

void AppendUnsignedText(AnsiString& out, unsigned v) {
  char buf[12];
  const int n = std::snprintf(buf, sizeof buf, "%u", v);
  out.append(buf, static_cast<size_t>(n));
}

void AppendLine(TTagForCB& ctx, const TTagForCB::TItemOfId& item, THistSample& sample) {
  const AnsiString val = ValueText(sample);
  const AnsiString timei = AnswerDateTimeText(sample.TimeI);
  const AnsiString timec = LocalTimeText(sample.Time, ZoneOffsetAt(ctx, sample.Time));
  AnsiString& out = ctx.Output->Block();
  out += "<param pid=\"";
  out += item.Pid;
  out += "\" val=\"";
  out += val;
  out += "\" timec=\"";
  out += timec;
  out += "\" timei=\"";
  out += timei;
  out += "\" quall=\"";
  AppendUnsignedText(out, sample.QualLow);
  out += "\" qualh=\"";
  AppendUnsignedText(out, sample.QualHigh);
  out += "\"/>\r\n";
}

int32_t DbIdOf(const AnsiString& value) {
  const std::optional<int32_t> id = rtl::TryStrToInt(value);
  // A non-numeric id throws out of CollectItems and ends the whole read.
  if (!id) throw rtl::EConvertError("'" + value + "' is not a valid integer value");
  return *id;
}

// The requested parameters the library knows, in request order.
std::vector<TTagForParamDB> CollectItems(const rtl::TStringList& fields, std::string_view alias) {
  std::vector<TTagForParamDB> items;
  int index = 0;
  // DBPIDS[] wins over PIDS[]: DBPIDS[] gives ids within the request's alias, while PIDS[] gives
  // passports that the library maps to an alias and id.
  if (ListHasName(fields, "DBPIDS[]")) {
    const AnsiString alias_text(alias);
    AnsiString value = NextArrayField(fields, "DBPIDS[]", index);
    for (;;) {
      const int32_t id = DbIdOf(value);
      THistParamInfo info{};
      // An id that the library does not know in this alias is skipped.
      if (Histrel_dll::GetDBParamInfo(alias_text.c_str(), id, &info) == 0) {
        TTagForParamDB& item = items.emplace_back();
        item.Alias = alias_text;
        item.Id = id;
        item.Passp->Station = info.Station;
        item.Passp->PasspType = info.PasspType;
        item.Passp->Group = info.Group;
        item.Passp->Number = info.Number;
      }
      // A negative index after NextArrayField ends the list after this value.
      if (index < 0) break;
      ++index;
      value = NextArrayField(fields, "DBPIDS[]", index);
      if (value.empty()) break;
    }
  } else if (ListHasName(fields, "PIDS[]")) {
    for (AnsiString value = NextArrayField(fields, "PIDS[]", index); !value.empty();
         value = NextArrayField(fields, "PIDS[]", ++index)) {
      TPasspState passp{};
      // An unparsable pid ends the list, while an unknown passport is only skipped.
      if (ParsePidText(value, passp) != 0) break;
      THistParamByPassp answer{};
      if (Histrel_dll::GetDBParamByPasspEx(passp.Station, passp.PasspType, passp.Group, passp.Number,
                                           &answer) != 0)
        continue;
      TTagForParamDB& item = items.emplace_back();
      // A null alias becomes empty, and FullRead reads nothing for items with an empty alias.
      item.Alias = answer.Alias ? answer.Alias : "";
      item.Id = answer.Id;
      *item.Passp = passp;
    }
  }
  return items;
}

AnsiString FullRead(const rtl::TStringList& fields, std::string_view from_text, std::string_view to_text,
                    int32_t& status, AnsiString& message, std::string_view alias, const THistWrite& write) {
  const rtl::TDateTime from = ParseDateTimeText(from_text);
  const rtl::TDateTime to = ParseDateTimeText(to_text);
  // If either bound has a zero day part, the answer is empty and status is left untouched.
  if (std::trunc(from) == 0 || std::trunc(to) == 0) return {};
  const double from_utc = Histrel_dll::LocalTimeToUTC(from);
  const double to_utc = Histrel_dll::LocalTimeToUTC(to);

  std::vector<TTagForParamDB> items = CollectItems(fields, alias);
  // The sort is stable, so the items of one alias keep their request order; each run of equal
  // aliases is then read in one library call.
  std::stable_sort(items.begin(), items.end(),
                   [](const TTagForParamDB& a, const TTagForParamDB& b) { return a.Alias < b.Alias; });
  THistLines output(write);
  size_t begin = 0;
  while (begin < items.size()) {
    size_t end = begin + 1;
    while (end < items.size() && items[end].Alias == items[begin].Alias) ++end;
    if (!items[begin].Alias.empty()) {
      TTagForCB ctx;
      ctx.Items = &items;
      ctx.Output = &output;
      ctx.Alias = items[begin].Alias;
      std::vector<int32_t> ids;
      ids.reserve(end - begin);
      for (size_t i = begin; i < end; ++i) {
        ids.push_back(items[i].Id);
        // try_emplace keeps the first item of a repeated id, while ids still lists every
        // occurrence.
        ctx.ById.try_emplace(items[i].Id, TTagForCB::TItemOfId{&items[i], PidText(*items[i].Passp)});
      }
      const bool last = end == items.size();
      const auto count = static_cast<int32_t>(ids.size());
      // The last alias group is read with the local bounds, and every other group with the UTC
      // ones.
      const int32_t r = last ? Histrel_dll::GetDBParamsData(ctx.Alias.c_str(), count, ids.data(), from, to,
                                                            GetDBParamsDataCB, &ctx)
                             : Histrel_dll::GetDBParamsDataUTC(ctx.Alias.c_str(), count, ids.data(), from_utc,
                                                               to_utc, GetDBParamsDataCB, &ctx);
      if (r < 0) {
        status = 10;
        message += "Попытка чтения значений параметров из базы данных \""_a + ctx.Alias +
                   "\" завершилась ошибкой с кодом "_a + rtl::IntToStr(r);
      }
    }
    begin = end;
  }
  return output.TakeRest();
}

}  // namespace

THistLines::THistLines(const THistWrite& write) : write_(write) {
  block_.reserve(kBlockSize + kBlockRoom);
}

bool THistLines::Hand() {
  // After one refusal no block is offered again, but blocks are still cleared, so a continuing
  // read does not grow memory.
  if (!refused_ && !write_(block_)) refused_ = true;
  block_.clear();
  if (block_.capacity() < kBlockSize) block_.reserve(kBlockSize + kBlockRoom);
  return !refused_;
}

// Called by the library, so it is extern "C" and noexcept; no exception may leave it.
extern "C" THistrelBool GetDBParamsDataCB(void* context, THistSample* sample) noexcept {
  // Returning 1 continues the read: a call with no context, no sample or an id that was not asked
  // for is passed over.
  if (!context || !sample) return 1;
  auto& ctx = *static_cast<TTagForCB*>(context);
  const auto it = ctx.ById.find(sample->Id);
  if (it == ctx.ById.end()) return 1;
  AnsiString& block = ctx.Output->Block();
  // A line cut off by an exception is trimmed back to mark, so the block holds only whole lines,
  // and the read stops by returning 0.
  const size_t mark = block.size();
  auto undo = [&] { block.resize(mark); };
  try {
    AppendLine(ctx, it->second, *sample);
  } catch (const rtl::Exception& e) {
    undo();
    LogLine("Ошибка в функции GetDBParamsDataCB при добавлении S в slParams:"_a);
    LogLine(e.Message());
    return 0;
  } catch (...) {
    undo();
    LogLine("Неизвестная ошибка в функции GetDBParamsDataCB при добавлении S в slParams"_a);
    return 0;
  }
  try {
    // A client that no longer takes the answer stops the read.
    return ctx.Output->LineDone() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

AnsiString GetParamHist(std::string_view type, const rtl::TStringList& fields, std::string_view from_text,
                        std::string_view to_text, int32_t& status, AnsiString& message,
                        std::string_view alias, const THistWrite& write) {
  if (rtl::AnsiLowerCase(type) != "full") return {};  // "upd" and anything else read nothing
  return FullRead(fields, from_text, to_text, status, message, alias, write);
}
