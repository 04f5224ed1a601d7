#include "Stationlist.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "Feedlink.h"
#include "Log.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Tagsmithdll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "web/application.h"

using rtl::AnsiString;
using rtl::operator""_a;

std::unique_ptr<TStations> Stations;
std::atomic<uint8_t> CompareBusy{0};
std::atomic<rtl::TDateTime> BegTimeCompare{0};
std::atomic<rtl::TDateTime> EndTimeCompare{0};
std::atomic<int64_t> BegTimeCompareMonoMs{0};

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// The objects below are never destroyed: a polling group that could not be stopped may still call back
// or write into its records while the process exits.

struct BusyWait {
  std::mutex mutex;
  std::condition_variable freed;
};
BusyWait& Busy() {
  static auto* busy = new BusyWait;
  return *busy;
}

// The store the callback compares; held for the whole comparison so the store cannot go meanwhile.
struct CompareTarget {
  std::mutex mutex;
  TStations* store = nullptr;
};
CompareTarget& Target() {
  static auto* target = new CompareTarget;
  return *target;
}

// Records of groups the library may still write into.
struct Parked {
  std::mutex mutex;
  std::vector<std::unique_ptr<TGroup>> groups;
};
Parked& ParkedGroups() {
  static auto* parked = new Parked;
  return *parked;
}

// Rises whenever the records may have been written: before each poll's callback (the library writes the
// records, then calls back), and after the store's own writes and additions. Records read after a value
// of it hold at least what they held when it was reached.
std::atomic<uint64_t> g_record_writes{0};

uint8_t* BusyAddress() {
  return reinterpret_cast<uint8_t*>(&CompareBusy);
}

bool TryTakeCompareBusy() {
  std::lock_guard lock(Busy().mutex);
  if (CompareBusy.load() != 0) return false;
  CompareBusy = 1;
  return true;
}

void Log(std::string_view text) {
  WriteLogLine(LogFileName, text);
}

// Logs the exception being handled: one of the class library as the known line and its message, any
// other as the unknown line alone. Called from inside a catch block.
void LogCaught(std::string_view known, std::string_view unknown) {
  try {
    throw;
  } catch (const rtl::Exception& e) {
    Log(AnsiString(known));
    Log(e.Message());
  } catch (...) {
    Log(unknown);
  }
}

constexpr std::string_view kPids = "PIDS[]";

// The "PIDS[]" values of the fields in order, up to the empty one that ends them; unparsed ones as none.
std::vector<std::optional<TPasspState>> RequestedPassports(const rtl::TStringList& fields) {
  std::vector<std::optional<TPasspState>> out;
  int index = 0;
  for (AnsiString pid = NextArrayField(fields, kPids, index); !pid.empty();
       ++index, pid = NextArrayField(fields, kPids, index)) {
    TPasspState key{};
    out.push_back(ParsePidText(pid, key) == 0 ? std::optional(key) : std::nullopt);
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// The milliseconds left until the deadline, none when it has passed.
int32_t RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, std::numeric_limits<int32_t>::max()));
}

// The update read walks the journal in slices of this many entries, each under its own hold of the lock.
constexpr size_t kWalkSlice = 4096;
// An update answer stops after the entry that brings it to this many lines (a name may be given many
// times); the client goes on from there.
constexpr size_t kMaxUpdLines = 100000;

// Formats the picked records into lines; false when an append failed (logged, the lines so far kept).
// delivered is the number of records whose lines are in.
bool AppendLines(const std::vector<TPasspState>& records, rtl::TStringList& lines, std::string_view function,
                 size_t& delivered) {
  const int64_t zone = CurrentZoneOffsetTicks();
  const int32_t digits = NuberOfDigits;
  const AnsiString in_function = AnsiString("Ошибка в функции "_a) + AnsiString(function);
  const AnsiString unknown = AnsiString("Неизвестная ошибка в функции "_a) + AnsiString(function);
  delivered = 0;
  for (const TPasspState& record : records) {
    AnsiString value;
    try {
      value = PasspValueText(record, digits);
    } catch (...) {
      LogCaught(in_function + " при преобразовании Value в String:"_a,
                unknown + " при преобразовании Value в String"_a);
      value = "-";
    }
    try {
      lines.Add(ValueLine(record, value, zone));
    } catch (...) {
      LogCaught(in_function + " при добавлении StrParam в slParams:"_a,
                unknown + " при добавлении StrParam в slParams"_a);
      return false;
    }
    ++delivered;
  }
  return true;
}

}  // namespace

bool TakeCompareBusy(int32_t timeout_ms) {
  std::unique_lock lock(Busy().mutex);
  if (!Busy().freed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [] { return CompareBusy.load() == 0; }))
    return false;
  CompareBusy = 1;
  return true;
}

void ReleaseCompareBusy() {
  {
    std::lock_guard lock(Busy().mutex);
    CompareBusy = 0;
  }
  Busy().freed.notify_all();
}

bool TStations::WaitCompareFree(int32_t timeout_ms) {
  if (CompareBusy.load() == 0) return true;
  std::unique_lock lock(Busy().mutex);
  return Busy().freed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [] { return CompareBusy.load() == 0; });
}

extern "C" void CompareValuesPassp(uint8_t* /*busy*/) noexcept {
  ++g_record_writes;
  if (CompareBusy.load() == 1) return;
  BegTimeCompare = rtl::Now();
  BegTimeCompareMonoMs = std::max<int64_t>(MonotonicMs(), 1);
  // Only a try: a restart that holds the byte waits inside the library for this very callback to return.
  if (!TryTakeCompareBusy()) return;
  try {
    std::lock_guard lock(Target().mutex);
    if (Target().store) Target().store->CompareValues();
  } catch (...) {
    // The comparison logs its own failures; nothing may reach the library's thread.
  }
  ReleaseCompareBusy();
  EndTimeCompare = rtl::Now();
}

// --- records ---

void TPasspRecords::push_back(const TPasspState& record) {
  if (size_ == chunks_.size() * kChunk)
    chunks_.push_back(std::make_unique_for_overwrite<TPasspState[]>(kChunk));
  (*this)[size_] = record;
  ++size_;
}

// --- the store ---

TStations::TStations() : journal_(Current), last_number_(Current) {
  std::lock_guard lock(Target().mutex);
  Target().store = this;
}

TStations::~TStations() {
  {
    std::lock_guard lock(Target().mutex);
    if (Target().store == this) Target().store = nullptr;
  }
  bool library_idle = true;
  for (auto& group : groups_) {
    if (!bound_ || !group->Created) continue;
    const int32_t h = group->Handle;
    if (SuspendPollingGroup(0, h) == 0 && ClearPollingGroup(0, h) == 0) {
      DeletePollingGroup(0, h);
      continue;
    }
    // The library may still write into these records and call back: they stay, and so does the library.
    library_idle = false;
    std::lock_guard lock(ParkedGroups().mutex);
    ParkedGroups().groups.push_back(std::move(group));
  }
  Current = journal_.LastNumber();
  if (loading_ && library_idle) FreeFeedlinkDLL();
}

int32_t TStations::StartFeedlink(const AnsiString& library_path, const AnsiString& project_path) {
  TInitRecord init{};
  init.AppHandle = nullptr;  // the host application has no window
  init.ProjectPath = project_path.c_str();
  init.LibraryPath = library_path.c_str();
  loading_ = true;
  bound_ = LoadFeedlinkDLL(library_path);
  if (!bound_) return -1;
  return InitFeedlink(0, &init);
}

void TStations::Changed() {
  ++generation_;
  changed_.notify_all();
}

int32_t TStations::AddPasspToPoll(const TPasspState& record) {
  try {
    std::lock_guard lock(mutex_);
    const uint64_t key = PasspKey(record);
    if (!groups_.empty() && index_.count(key)) return -1;
    if (groups_.empty()) {
      auto group = std::make_unique<TGroup>();
      auto mirror = std::make_unique<TGroup>();
      group->Station = mirror->Station = record.Station;
      groups_.reserve(1);
      mirrors_.reserve(1);
      groups_.push_back(std::move(group));
      mirrors_.push_back(std::move(mirror));
    }
    TGroup& group = *groups_.front();
    TGroup& mirror = *mirrors_.front();
    group.Records.push_back(record);
    try {
      mirror.Records.push_back(record);
      index_.emplace(key, group.Records.size() - 1);
    } catch (...) {
      if (mirror.Records.size() == group.Records.size()) mirror.Records.pop_back();
      group.Records.pop_back();
      throw;
    }
    ++g_record_writes;
    Changed();
    return 0;
  } catch (...) {
    return -1;
  }
}

std::vector<TGroup*> TStations::GroupList() const {
  std::lock_guard lock(mutex_);
  std::vector<TGroup*> out;
  for (const auto& g : groups_) out.push_back(g.get());
  return out;
}

std::vector<int32_t> TStations::CreatedHandles() const {
  std::lock_guard lock(mutex_);
  std::vector<int32_t> out;
  for (const auto& g : groups_)
    if (g->Created) out.push_back(g->Handle);
  return out;
}

int32_t TStations::StartGroup(TGroup& group) {
  const int32_t h = CreatePollingGroup2(0, PeriodPollingGroupPassp, BusyAddress(), 0, &CompareValuesPassp);
  std::vector<TPasspState*> records;
  {
    std::lock_guard lock(mutex_);
    group.Handle = h;
    group.Created = true;
    records.reserve(group.Records.size());
    for (size_t i = 0; i < group.Records.size(); ++i) records.push_back(&group.Records[i]);
  }
  for (TPasspState* record : records) AddPassportToPollingGroup(0, h, record);
  ++g_record_writes;  // the library may fill a record it is handed
  const int32_t result = ResumePollingGroup(0, h) != 0 ? -2 : 0;
  SetGroupPollingPeriod(0, h, PeriodPollingGroupPassp);
  return result;
}

int32_t TStations::StartPollingGroups() {
  if (!bound_) return 0;
  int32_t result = 0;
  for (TGroup* group : GroupList()) {
    ReleaseCompareBusy();
    if (StartGroup(*group) != 0) result = -2;
  }
  return result;
}

int32_t TStations::RestartPollingGroups() {
  if (!bound_) return 0;
  const std::vector<TGroup*> groups = GroupList();
  for (TGroup* group : groups) {
    int32_t h;
    {
      std::lock_guard lock(mutex_);
      if (!group->Created) continue;
      h = group->Handle;
      group->Created = false;
    }
    SuspendPollingGroup(0, h);
    ClearPollingGroup(0, h);
    DeletePollingGroup(0, h);
  }
  ClearJournal();
  int32_t result = 0;
  for (TGroup* group : groups)
    if (StartGroup(*group) != 0) result = -2;
  return result;
}

void TStations::NeedStartPollingGroups() {
  if (bound_)
    for (int32_t h : CreatedHandles()) NeedStartPollingGroup(0, h);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

std::optional<size_t> TStations::IndexOf(const TPasspState& key) const {
  if (groups_.empty()) return std::nullopt;
  auto it = index_.find(PasspKey(key));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<TPasspState> TStations::FindPassp(const TPasspState& key) const {
  std::lock_guard lock(mutex_);
  const auto i = IndexOf(key);
  if (!i) return std::nullopt;
  TPasspState copy;
  passp_load_shared(&copy, &groups_.front()->Records[*i]);
  return copy;
}

int32_t TStations::WritePasspValue(const TPasspState& record) {
  TPasspState* target;
  {
    std::lock_guard lock(mutex_);
    if (groups_.empty()) return -1;
    const auto i = IndexOf(record);
    if (!i) return -2;
    target = &groups_.front()->Records[*i];
    const auto* from = reinterpret_cast<const uint8_t*>(&record);
    passp_store_shared(target, PASSP_OFFSET_TIME, from + PASSP_OFFSET_TIME, sizeof record.Time);
    TPasspState now;
    passp_load_shared(&now, target);
    if (now.Kind == PASSP_KIND_ANALOG)
      passp_store_shared(target, PASSP_OFFSET_VALUE, from + PASSP_OFFSET_VALUE, 4);
    else if (now.Kind == PASSP_KIND_DISCRETE)
      passp_store_shared(target, PASSP_OFFSET_VALUE, from + PASSP_OFFSET_VALUE, 1);
    ++g_record_writes;
  }
  // The record keeps its address for the store's life, so it is sent without the lock.
  if (!bound_) return -1;
  return WritePassport(0, target);
}

int32_t TStations::GetPasspCount() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& g : groups_) n += g->Records.size();
  return static_cast<int32_t>(n);
}

int32_t TStations::GetGroupCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(groups_.size());
}

int32_t TStations::GetGroupPasspCount(int32_t group) const {
  std::lock_guard lock(mutex_);
  if (group < 0 || static_cast<size_t>(group) >= groups_.size()) return 0;
  return static_cast<int32_t>(groups_[static_cast<size_t>(group)]->Records.size());
}

int32_t TStations::GetGroupStation(int32_t group) const {
  std::lock_guard lock(mutex_);
  if (group < 0 || static_cast<size_t>(group) >= groups_.size()) return -1;
  return groups_[static_cast<size_t>(group)]->Station;
}

std::optional<TPasspState> TStations::GetGroupPassp(int32_t group, int32_t index) const {
  std::lock_guard lock(mutex_);
  if (group < 0 || static_cast<size_t>(group) >= groups_.size()) return std::nullopt;
  const TPasspRecords& records = groups_[static_cast<size_t>(group)]->Records;
  if (index < 0 || static_cast<size_t>(index) >= records.size()) return std::nullopt;
  TPasspState copy;
  passp_load_shared(&copy, &records[static_cast<size_t>(index)]);
  return copy;
}

void TStations::SetLastNumber(int32_t n) {
  std::lock_guard lock(mutex_);
  journal_.SetLastNumber(n);
  last_number_ = n;
}

// --- the change journal ---

void TStations::CompareValues() {
  std::unique_lock lock(mutex_);
  const bool by_value = ChangeParamValue, by_quality = ChangeParamQuality, by_time = ChangeParamTime;
  const int32_t max_count = MaxCountSnapShots;
  bool appended = false;
  try {
    for (size_t g = 0; g < groups_.size() && g < mirrors_.size(); ++g) {
      TPasspRecords& records = groups_[g]->Records;
      TPasspRecords& mirror = mirrors_[g]->Records;
      const size_t n = std::min(records.size(), mirror.size());
      for (size_t j = 0; j < n; ++j) {
        TPasspState now;
        passp_load_shared(&now, &records[j]);
        TPasspState& last = mirror[j];
        const auto* a = reinterpret_cast<const uint8_t*>(&now);
        const auto* b = reinterpret_cast<const uint8_t*>(&last);
        const bool changed =
            (by_value && std::memcmp(a + PASSP_OFFSET_VALUE, b + PASSP_OFFSET_VALUE, 4) != 0) ||
            (by_quality && std::memcmp(a + PASSP_OFFSET_QUALITY, b + PASSP_OFFSET_QUALITY, 2) != 0) ||
            (by_time && std::memcmp(a + PASSP_OFFSET_TIME, b + PASSP_OFFSET_TIME, 8) != 0);
        if (!changed) continue;
        last = now;
        journal_.Append(now, max_count);
        last_number_ = journal_.LastNumber();
        appended = true;
      }
    }
  } catch (...) {
    LogCaught("Ошибка при вызове функции CompareValuesPassp():"_a,
              "Неизвестная ошибка при вызове функции CompareValuesPassp()"_a);
  }
  if (appended) Changed();
}

std::optional<TSnapShot> TStations::FindJournalEntry(int32_t n) const {
  if (!WaitCompareFree(TimeOutUpd)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const TSnapShot* e = journal_.Find(n);
  return e ? std::optional(*e) : std::nullopt;
}

std::optional<TSnapShot> TStations::FindNextJournalEntry(int32_t n) const {
  return FindJournalEntry(NextJournalNumber(n));
}

void TStations::ClearJournal() {
  std::lock_guard lock(mutex_);
  journal_.Clear();
  Changed();
}

// Copies, under the lock, the records the full read prints.
void TStations::PickCurrent(const rtl::TStringList* fields, std::vector<Picked>& out) const {
  if (fields) {
    PickRequested(RequestedPassports(*fields), out);
    return;
  }
  for (const auto& g : groups_)
    for (size_t j = 0; j < g->Records.size(); ++j) {
      out.push_back(Picked{0, {}});
      passp_load_shared(&out.back().state, &g->Records[j]);
    }
}

// The records of the requested passports up to the first that did not parse; the caller holds the lock.
void TStations::PickRequested(const std::vector<std::optional<TPasspState>>& requested,
                              std::vector<Picked>& out) const {
  for (const auto& key : requested) {
    if (!key) break;
    if (const auto i = IndexOf(*key)) {
      out.push_back(Picked{0, {}});
      passp_load_shared(&out.back().state, &groups_.front()->Records[*i]);
    }
  }
}

// The "PIDS[]" passports of an update read, parsed before the store is locked: in request order (for a
// full resend) and as the number of values that name each passport, by its key (for the journal walk).
struct TStations::Wanted {
  explicit Wanted(const rtl::TStringList& fields) : requested(RequestedPassports(fields)) {
    counts.reserve(requested.size());
    for (const auto& key : requested)
      if (key) ++counts[PasspKey(*key)];
  }
  std::vector<std::optional<TPasspState>> requested;
  std::unordered_map<uint64_t, size_t> counts;
};

namespace {

// The record's line of a full read, CR LF ended, appended to out. kept is false for a line that a later
// read must make anew: its value did not format (logged on every read) or its time did not convert (the
// current time stands in).
void AppendFullLine(AnsiString& out, const TPasspState& record, int32_t digits, int64_t zone, bool& kept) {
  AnsiString value;
  kept = true;
  try {
    value = PasspValueText(record, digits);
  } catch (...) {
    LogCaught("Ошибка в функции GetFullPidsValue при преобразовании Value в String:"_a,
              "Неизвестная ошибка в функции GetFullPidsValue при преобразовании Value в String"_a);
    value = "-";
    kept = false;
  }
  bool converted = true;
  out += ValueLine(record, value, zone, &converted);
  out += "\r\n";
  kept = kept && converted;
}

bool SameRecords(const TPasspState* a, const TPasspState* b, size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(TPasspState)) == 0;
}

void LogFullAppendFailure() {
  LogCaught("Ошибка в функции GetFullPidsValue при добавлении StrParam в slParams:"_a,
            "Неизвестная ошибка в функции GetFullPidsValue при добавлении StrParam в slParams"_a);
}

}  // namespace

std::shared_ptr<const TStations::TLineCache> TStations::LineCache() const {
  std::lock_guard lock(cache_mutex_);
  return line_cache_;
}

TFullValues TStations::GetFullPidsValue(const rtl::TStringList* fields) const {
  // Parsed before the lock: a request may name many passports.
  std::vector<std::optional<TPasspState>> wanted;
  if (fields) wanted = RequestedPassports(*fields);
  TFullValues out;
  // Runs of records to read: a record never moves while the store lives, so they are read outside the
  // lock and concurrent full reads do not queue behind one another.
  struct Run {
    const TPasspState* first;
    size_t count;
  };
  std::vector<Run> runs;
  std::vector<size_t> positions;  // of each record among all polled ones
  size_t total = 0;
  uint64_t writes;
  {
    std::lock_guard lock(mutex_);
    // The number first, then the records: they can only be newer than the journal at this number, so a
    // client continuing from it misses no change. A comparison journals only after its poll counted in
    // the count of record writes, so records unchanged since that count are no older than the journal.
    out.topoint = journal_.LastNumber();
    writes = g_record_writes.load();
    for (const auto& g : groups_) total += g->Records.size();
    if (fields) {
      for (const auto& key : wanted) {
        if (!key) break;
        if (const auto i = IndexOf(*key)) {
          runs.push_back(Run{&groups_.front()->Records[*i], 1});
          positions.push_back(*i);
        }
      }
    } else {
      for (const auto& g : groups_)
        for (size_t j = 0; j < g->Records.size(); j += runs.back().count)
          runs.push_back(Run{&g->Records[j], g->Records.ContiguousFrom(j)});
    }
  }

  const int64_t zone = CurrentZoneOffsetTicks();
  const int32_t digits = NuberOfDigits;
  const std::shared_ptr<const TLineCache> cache = LineCache();
  const bool usable = cache && cache->zone == zone && cache->digits == digits;
  // Nothing was written into the records since the cache read them.
  const bool current = usable && cache->writes == writes && cache->sources.size() == total;
  const auto line_of = [&](size_t position) {
    return std::string_view(cache->text)
        .substr(cache->starts[position], cache->starts[position + 1] - cache->starts[position]);
  };
  // Appends the record's line, made before when it still holds; false for a line not to keep.
  const auto append = [&](AnsiString& text, size_t position, const TPasspState* shared) {
    const bool known = usable && position < cache->sources.size() && cache->kept[position];
    if (known && current) {
      text.append(line_of(position));
      return true;
    }
    TPasspState record;
    passp_load_shared(&record, shared);
    if (known && SameRecords(&cache->sources[position], &record, 1)) {
      text.append(line_of(position));
      return true;
    }
    bool kept;
    AppendFullLine(text, record, digits, zone, kept);
    return kept;
  };

  if (fields) {
    auto text = std::make_shared<AnsiString>();
    size_t complete = 0;
    try {
      text->reserve(runs.size() * 96);
      for (size_t k = 0; k < runs.size(); ++k) {
        append(*text, positions[k], runs[k].first);
        complete = text->size();
        ++out.count;
      }
    } catch (...) {
      LogFullAppendFailure();
      text->resize(complete);
    }
    out.text = std::move(text);
    return out;
  }

  if (current && cache->all_kept) {
    out.text = std::shared_ptr<const AnsiString>(cache, &cache->text);
    out.count = static_cast<int32_t>(total);
    return out;
  }
  auto fresh = std::make_shared<TLineCache>();
  fresh->writes = writes;
  fresh->zone = zone;
  fresh->digits = digits;
  bool complete = false;
  try {
    fresh->sources.resize(total);
    fresh->starts.reserve(total + 1);
    fresh->kept.reserve(total);
    fresh->text.reserve(usable ? cache->text.size() + 64 : total * 96);
    fresh->all_kept = true;
    size_t j = 0;
    for (const Run& run : runs)
      for (size_t k = 0; k < run.count; ++k, ++j) {
        fresh->starts.push_back(fresh->text.size());
        TPasspState& record = fresh->sources[j];
        passp_load_shared(&record, run.first + k);
        bool kept;
        if (usable && j < cache->sources.size() && cache->kept[j] &&
            SameRecords(&cache->sources[j], &record, 1)) {
          fresh->text.append(line_of(j));
          kept = true;
        } else {
          AppendFullLine(fresh->text, record, digits, zone, kept);
        }
        fresh->kept.push_back(kept ? 1 : 0);
        fresh->all_kept = fresh->all_kept && kept;
        ++out.count;
      }
    fresh->starts.push_back(fresh->text.size());
    complete = true;
  } catch (...) {
    LogFullAppendFailure();
    fresh->text.resize(fresh->starts.empty() ? 0 : fresh->starts.back());
    out.count = static_cast<int32_t>(fresh->kept.size());
  }
  if (complete) {
    std::lock_guard lock(cache_mutex_);
    line_cache_ = fresh;
  }
  out.text = std::shared_ptr<const AnsiString>(fresh, &fresh->text);
  return out;
}

uint64_t TStations::UpdPass(const Wanted* wanted, rtl::TStringList& lines, int32_t client, int32_t& current,
                            AnsiString& type, Clock::time_point deadline) const {
  const uint64_t generation = generation_.load();
  const int32_t n = last_number_.load();
  if (n == 0 || client == n) {
    current = n;
    return generation;
  }
  std::vector<Picked> picked;
  // Room for a line per entry behind (at most one per name given), made before the lock so that the walk
  // rarely grows it there.
  int64_t room = (int64_t{n} - client + kMaxJournalNumber) % kMaxJournalNumber;
  if (wanted) room = std::min<int64_t>(room, static_cast<int64_t>(wanted->requested.size()));
  picked.reserve(static_cast<size_t>(std::min<int64_t>(room, kMaxUpdLines)));
  uint64_t seen = generation;
  int32_t last = n;
  bool full = false;
  // The walk goes in slices, each after its own wait for the busy byte and under its own hold of the lock,
  // so that comparisons and other readers get in between. It ends past the deadline or at the bound of
  // lines, after the slice it is in; the client then goes on from the last entry walked.
  int32_t cur = client;
  for (bool first = true;; first = false) {
    // The wait comes before the lock: a comparison waiting for the lock holds the busy byte.
    const bool free = WaitCompareFree(RemainingMs(deadline));
    std::lock_guard lock(mutex_);
    if (first) {
      seen = generation_.load();
      last = journal_.LastNumber();
      if (!free || !journal_.Find(client)) {
        full = true;
        if (wanted)
          PickRequested(wanted->requested, picked);
        else
          PickCurrent(nullptr, picked);
        break;
      }
    } else if (!free) {
      break;
    }
    bool ended = false;
    for (size_t k = 0; k < kWalkSlice && cur != last && picked.size() < kMaxUpdLines; ++k) {
      const TSnapShot* e = journal_.Find(NextJournalNumber(cur));
      if (!e) {
        ended = true;
        break;
      }
      if (!wanted) {
        picked.push_back(Picked{e->Number, e->State});
      } else if (const auto it = wanted->counts.find(PasspKey(e->State)); it != wanted->counts.end()) {
        picked.insert(picked.end(), it->second, Picked{e->Number, e->State});
      }
      cur = e->Number;
    }
    if (ended || cur == last || picked.size() >= kMaxUpdLines || Clock::now() >= deadline) break;
  }
  if (!full) last = cur;
  std::vector<TPasspState> records;
  records.reserve(picked.size());
  for (const Picked& p : picked) records.push_back(p.state);
  size_t delivered;
  if (full) {
    AppendLines(records, lines, "GetFullPidsValue", delivered);
    type = "full";
    current = last;
    return seen;
  }
  if (!AppendLines(records, lines, "GetUpdPidsValue", delivered)) {
    // Continue from the last entry whose lines all went out, so that the client misses none.
    int32_t through = client;
    for (size_t i = 0; i < picked.size() && i < delivered; ++i)
      if (i + 1 == picked.size() || picked[i + 1].number != picked[i].number) through = picked[i].number;
    current = through;
    return seen;
  }
  current = last;
  return seen;
}

void TStations::GetUpdPidsValue(const rtl::TStringList* fields, rtl::TStringList& lines, int32_t client,
                                int32_t& current, AnsiString& type) const {
  const std::optional<Wanted> wanted = fields ? std::optional<Wanted>(std::in_place, *fields) : std::nullopt;
  UpdPass(wanted ? &*wanted : nullptr, lines, client, current, type,
          Clock::now() + std::chrono::milliseconds(std::max(TimeOutUpd, 0)));
}

void TStations::GetUpdPidsValueTimeOut(const rtl::TStringList* fields, rtl::TStringList& lines,
                                       int32_t client, int32_t& current, AnsiString& type) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeOutUpd, 0));
  // Parsed once for every pass, outside the lock.
  const std::optional<Wanted> wanted = fields ? std::optional<Wanted>(std::in_place, *fields) : std::nullopt;
  for (;;) {
    const uint64_t seen = UpdPass(wanted ? &*wanted : nullptr, lines, client, current, type, deadline);
    if (lines.Count() > 0) return;
    {
      // The wait holds none of the places of the module instances that serve requests; it gives its own
      // back before the lock is taken and takes one again after the lock is released.
      web::TParkedWait parked;
      std::unique_lock lock(mutex_);
      // Nothing new can answer differently until the journal or the store changes.
      if (!changed_.wait_until(lock, deadline, [&] { return generation_.load() != seen; })) return;
    }
    if (Clock::now() >= deadline) return;
  }
}

int32_t TStations::GetSnapshotCount() const {
  if (!WaitCompareFree(TimeOutUpd)) return 0;
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(journal_.Count());
}

void TStations::GetPollingInfoXML(rtl::TStringList* lines) const {
  if (!lines || !bound_) return;
  std::vector<int32_t> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& g : groups_) handles.push_back(g->Handle);
  }
  for (int32_t h : handles) {
    int32_t period = 0, passports = 0, bad = 0;
    const int32_t r = GetPollingInfo(0, h, &period, &passports, &bad);
    lines->Add(
        rtl::Format("<station hGroup=\"%d\" TimePeriod=\"%d\" QuanPassp=\"%d\" QuanBad=\"%d\" res=\"%d\"/>",
                    h, period, passports, bad, r));
  }
}

// --- the passport tree, built with the catalogue binding ---

std::unique_ptr<TPasspGroup> PasspTreeRoot;

namespace {

// The browse position is at the node's group. Passports first, then the child groups, each entered in
// turn; a group the catalogue does not let in stays a leaf.
void WalkPasspGroup(TPasspGroup& node) {
  int32_t count = 0;
  const TPasspState* const* records = nullptr;
  intptr_t reserved = 0;
  if (Tagsmith->ENUMPASSPORTS(&count, &records, &reserved) == 0 && count > 0 && records) {
    for (int32_t i = 0; i < count; ++i) {
      if (!records[i]) continue;
      const TPasspState copy = *records[i];
      if (Stations) Stations->AddPasspToPoll(copy);
    }
  }
  const TGroupInfo* groups = nullptr;
  if (Tagsmith->ENUMGROUPS2(&count, &groups) != 0 || count <= 0 || !groups) return;
  // Every child is made before any is entered: the group array lives only until the next call.
  for (int32_t i = 0; i < count; ++i) {
    auto child = std::make_unique<TPasspGroup>();
    const TGroupInfo& g = groups[i];
    child->Name = g.Name ? AnsiString(g.Name) : AnsiString();
    child->Id = g.Id;
    child->Parent = &node;
    node.Children.push_back(std::move(child));
  }
  for (const auto& child : node.Children) {
    if (Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_CHILD, child->Name.c_str()) != 0) continue;
    WalkPasspGroup(*child);
    Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_PARENT, nullptr);
  }
}

}  // namespace

int BuildPasspTree(AnsiString& result_text) {
  const AnsiString prefix = "Ошибка при построении дерева паспортов: "_a;
  if (!Tagsmith || !Tagsmith->Loaded) {
    result_text = prefix + "нет библиотеки паспортов"_a;
    return -1;
  }
  try {
    auto lock = Tagsmith->Lock();
    Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr);
    PasspTreeRoot = std::make_unique<TPasspGroup>();
    WalkPasspGroup(*PasspTreeRoot);
  } catch (const rtl::Exception& e) {
    result_text = prefix + e.Message();
    return -1;
  } catch (const std::exception& e) {
    result_text = prefix + e.what();
    return -1;
  }
  result_text = "Ok";
  return 0;
}

void FreePasspTree() {
  PasspTreeRoot.reset();
}
