// The history stand-in: one SQLite archive per database alias in the project's "Histrel" folder, each
// holding its parameters (id, value kind, passport address) and timestamped samples. Reads deliver the
// samples of the range in time order to the caller's callback before they return. Entry points never
// throw: a failure is a result.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "histrel_api.h"
#include "histrel_control.h"
#include "standin_call_log.h"

// C linkage and default visibility keep the exported names unmangled and visible, so a host finds
// them with dlsym under exactly these names.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr double kUnixEpochDays = 25569.0;       // 1970-01-01 as a date-time
constexpr double kFileTimeEpochDays = 109205.0;  // days from 1601-01-01 to 1899-12-30

// These deleters let the smart pointers below close a connection or finalize a statement on every
// return path, including the early error returns.
struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// All process-wide state, reached only through S(). The two mutexes are taken one at a time and
// never one inside the other.
struct State {
  std::mutex mutex;  // folder, archives, forced errors
  bool initialized = false;
  std::filesystem::path folder;
  // Open connections, keyed by alias. They are shared so that a read in progress keeps its
  // connection open even if INITIALIZE or DEINITIALIZE empties the map meanwhile.
  std::map<std::string, std::shared_ptr<sqlite3>> archives;
  // Maps an alias to the code that reads of that alias return instead of querying. ForcedError
  // treats a code of 0 as no entry.
  std::map<std::string, int32_t> forced;
  // When set, INITIALIZE returns this code and leaves the state uninitialised.
  std::optional<int32_t> forced_initialize;

  std::mutex log_mutex;
  standin::TCallLog log;
  // Read once, when the state is first built. When empty, the call log is kept in memory only.
  std::string log_file = std::getenv("HISTREL_CALL_LOG") ? std::getenv("HISTREL_CALL_LOG") : "";

  State() {
    // A host process cannot reach the control entries: these can be forced from outside.
    if (const char* init = std::getenv("HISTREL_FORCE_INITIALIZE")) forced_initialize = std::atoi(init);
    // The value is ALIAS=CODE, split at its last '=', so an alias may itself contain '='. Text
    // without '=' forces nothing, and a code that atoi reads as 0 counts as no forced error.
    if (const char* f = std::getenv("HISTREL_FORCE_ERROR")) {
      std::string text = f;
      if (auto eq = text.rfind('='); eq != std::string::npos)
        forced[text.substr(0, eq)] = std::atoi(text.c_str() + eq + 1);
    }
  }
};

// The state is built on first use, so the environment is read at the first entry call rather than
// at load.
State& S() {
  static State state;
  return state;
}

// Date-time text of the call log, without any zone conversion.
std::string DateTimeText(double dt) {
  const auto ms = static_cast<long long>(std::llround((dt - kUnixEpochDays) * 86400000.0));
  // Rounds toward earlier seconds for instants before 1970: ms -1 gives secs -1 and, below, a
  // millisecond part of 999, which prints as 1969-12-31 23:59:59.999.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ((ms % 1000) + 1000) % 1000);
  return buf;
}

// Each line goes to the in-memory log. When HISTREL_CALL_LOG names a file, the line is also
// appended there at once, in the form TCallLog::Cut gives it. A file that cannot be opened is
// skipped silently.
void LogCall(const std::string& line) {
  State& s = S();
  std::lock_guard lock(s.log_mutex);
  s.log.Add(line);
  if (!s.log_file.empty()) {
    if (FILE* f = std::fopen(s.log_file.c_str(), "a")) {
      std::fputs((std::string(standin::TCallLog::Cut(line)) + "\n").c_str(), f);
      std::fclose(f);
    }
  }
}

// Compares only the fields a clock shows; tm_isdst, tm_wday and tm_yday play no part.
bool SameClock(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The local clock reading (given as if it were UTC) as an instant, by the machine's zone rules. mktime with
// tm_isdst -1 settles a reading of the repeated hour by its previous call's guess, so each offset is tried
// explicitly: a reading the clock showed twice is its first occurrence (summer time), one it skipped is
// read in standard time.
time_t LocalClockToUtc(time_t clock) {
  struct tm fields {};
  gmtime_r(&clock, &fields);
  std::optional<time_t> first;
  // Summer time is tried first. An offset counts only if converting its instant back to local time
  // shows the same reading.
  for (const int isdst : {1, 0}) {
    struct tm tm = fields;
    tm.tm_isdst = isdst;
    const time_t utc = mktime(&tm);
    struct tm shown {};
    if (utc == static_cast<time_t>(-1) || !localtime_r(&utc, &shown) || !SameClock(shown, fields)) continue;
    // When both offsets reproduce the reading, as in the repeated hour, the earlier instant wins.
    if (!first || utc < *first) first = utc;
  }
  if (first) return *first;
  // A reading in the skipped hour matches neither offset, so it is read in standard time.
  struct tm tm = fields;
  tm.tm_isdst = 0;
  return mktime(&tm);
}

// The machine's zone rules, at the instant converted.
double ToUtc(double local) {
  // Works in whole milliseconds: the whole seconds go through the zone rules and the sub-second
  // part is added back unchanged. For example, 25569.5 gives ms_total 43200000, secs 43200 and a
  // fraction of 0.
  const double ms_total = std::round((local - kUnixEpochDays) * 86400000.0);
  const double secs = std::floor(ms_total / 1000.0);
  const time_t utc = LocalClockToUtc(static_cast<time_t>(secs));
  return (static_cast<double>(utc) + (ms_total / 1000.0 - secs)) / 86400.0 + kUnixEpochDays;
}

double ToLocal(double utc_dt) {
  const double ms_total = std::round((utc_dt - kUnixEpochDays) * 86400000.0);
  const double secs = std::floor(ms_total / 1000.0);
  time_t utc = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&utc, &tm);
  // timegm of the local fields counts the local reading as if it were UTC seconds, which is the
  // inverse of ToUtc's view.
  const time_t local = timegm(&tm);
  return (static_cast<double>(local) + (ms_total / 1000.0 - secs)) / 86400.0 + kUnixEpochDays;
}

// Date-times hold whole milliseconds; rounding to them keeps a bound from missing its own instant.
uint64_t FileTimeOf(double utc_dt) {
  // Converts days since 1601 to milliseconds, then to 10000 ticks of 100 ns per millisecond. For
  // example, 25569.0 becomes 134774 days, 11644473600000 ms and 116444736000000000 ticks. Instants
  // at or before 1601 clamp to 0.
  const double ms = std::round((utc_dt + kFileTimeEpochDays) * 86400000.0);
  return ms <= 0 ? 0 : static_cast<uint64_t>(ms) * 10000;
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Samples are indexed by time, which is the range query's filter, and params by passport address
// for the lookup by address. The value column holds a sample's 32-bit pattern.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS params(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, station INTEGER NOT "
    "NULL, ptype INTEGER NOT NULL, grp INTEGER NOT NULL, number INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS samples(id INTEGER NOT NULL, time INTEGER NOT NULL, timei REAL NOT NULL, "
    "qlow INTEGER NOT NULL, qhigh INTEGER NOT NULL, kind INTEGER NOT NULL, value INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS samples_by_time ON samples(time);"
    "CREATE INDEX IF NOT EXISTS params_passport ON params(station, ptype, grp, number);";

// The archive of an alias, opened once; null when it does not exist and create is false.
std::shared_ptr<sqlite3> Archive(const std::string& alias, bool create, int32_t& code) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  if (!s.initialized) {
    code = HIST_ERR_NOT_INITIALIZED;
    return nullptr;
  }
  // A cached connection is returned before the alias is checked or the file is looked up, so an
  // archive removed from disk stays usable while it is open.
  if (auto it = s.archives.find(alias); it != s.archives.end()) return it->second;
  // Rejecting separators and a leading dot keeps the archive file inside the Histrel folder.
  if (alias.empty() || alias.find_first_of("/\\") != std::string::npos || alias[0] == '.') {
    code = HIST_ERR_NO_ALIAS;
    return nullptr;
  }
  const auto file = s.folder / (alias + ".sqlite");
  std::error_code ec;
  if (!create && !std::filesystem::exists(file, ec)) {
    code = HIST_ERR_NO_ALIAS;
    return nullptr;
  }
  // The folder is made only when writing. If this fails, the failure surfaces as the open failing.
  if (create) std::filesystem::create_directories(s.folder, ec);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(file.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, and closing a null handle does
    // nothing.
    sqlite3_close_v2(raw);
    code = HIST_ERR_QUERY;
    return nullptr;
  }
  // The connection is owned before the schema runs, so a schema failure closes it on return.
  std::shared_ptr<sqlite3> db(raw, SqliteCloser{});
  // Waits up to 5000 ms for a lock held by another connection, such as another process writing the
  // same file, instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  // Every statement uses IF NOT EXISTS, so opening an existing archive leaves its tables and rows
  // as they are.
  if (!Exec(raw, kSchema)) {
    code = HIST_ERR_QUERY;
    return nullptr;
  }
  // Only a fully set-up connection is cached. Later calls with this alias reuse it until
  // INITIALIZE or DEINITIALIZE clears the map.
  s.archives.emplace(alias, db);
  return db;
}

// Collects the aliases of the files in the folder plus those of the open connections, sorted and
// without duplicates. A missing folder yields only the open ones, and an uninitialised state
// yields none.
std::vector<std::string> KnownAliases() {
  State& s = S();
  std::vector<std::string> aliases;
  std::lock_guard lock(s.mutex);
  if (!s.initialized) return aliases;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(s.folder, ec))
    if (entry.path().extension() == ".sqlite") aliases.push_back(entry.path().stem().string());
  for (const auto& [alias, db] : s.archives) aliases.push_back(alias);
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  return aliases;
}

int32_t ForcedError(const std::string& alias) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  auto it = s.forced.find(alias);
  return it == s.forced.end() ? 0 : it->second;
}

int32_t ReadSamples(const char* name, const char* alias, int32_t count, const int32_t* ids, double from_utc,
                    double to_utc, CB_GetDBParamsData* callback, void* context) {
  // A negative count, missing ids for a nonzero count, or a missing callback is rejected before
  // any lookup.
  if (!alias || count < 0 || (count > 0 && !ids) || !callback) return HIST_ERR_BAD_ARGUMENTS;
  std::string id_list;
  // The ids are formatted integers, so the IN list holds only numbers, signs and commas.
  for (int32_t i = 0; i < count; ++i) id_list += (i ? "," : "") + std::to_string(ids[i]);
  // A forced error for the alias wins over the archive, even when the archive does not exist.
  if (int32_t forced = ForcedError(alias)) return forced;
  int32_t code = 0;
  auto db = Archive(alias, false, code);
  if (!db) return code;
  // BETWEEN includes both bounds. Samples with the same time come out in insertion order through
  // rowid.
  const std::string sql =
      "SELECT id, time, timei, qlow, qhigh, kind, value FROM samples WHERE time BETWEEN ?1 AND ?2 AND id IN "
      "(" +
      id_list + ") ORDER BY time, rowid";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return HIST_ERR_QUERY;
  Stmt stmt(raw);
  // The bounds are compared as file-time ticks, the unit stored in the time column.
  sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(FileTimeOf(from_utc)));
  sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(FileTimeOf(to_utc)));
  (void)name;
  int32_t delivered = 0;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    THistSample sample{};
    sample.Id = sqlite3_column_int(raw, 0);
    sample.Time = static_cast<uint64_t>(sqlite3_column_int64(raw, 1));
    sample.TimeI = sqlite3_column_double(raw, 2);
    sample.QualLow = static_cast<uint8_t>(sqlite3_column_int(raw, 3));
    sample.QualHigh = static_cast<uint8_t>(sqlite3_column_int(raw, 4));
    sample.Kind = static_cast<uint8_t>(sqlite3_column_int(raw, 5));
    // The value column holds the 32-bit pattern, which is copied back bytewise into the union
    // whatever the kind.
    const uint32_t bits = static_cast<uint32_t>(sqlite3_column_int64(raw, 6));
    std::memcpy(sample.Value.Bytes, &bits, 4);
    // The sample is counted before the callback runs, but a stop returns HIST_ERR_STOPPED rather
    // than the count.
    ++delivered;
    if (!callback(context, &sample)) return HIST_ERR_STOPPED;
  }
  // A finished query returns the number of samples delivered, which is 0 for an empty range. Any
  // other step result is a query error.
  return rc == SQLITE_DONE ? delivered : HIST_ERR_QUERY;
}

// Shared by both read entries. It converts local bounds to UTC when asked, turns exceptions into
// HIST_ERR_UNKNOWN, and logs every call whatever its result.
int32_t LoggedRead(const char* name, const char* alias, int32_t count, const int32_t* ids, double from,
                   double to, bool local, CB_GetDBParamsData* callback, void* context) noexcept {
  int32_t result;
  try {
    result = ReadSamples(name, alias, count, ids, local ? ToUtc(from) : from, local ? ToUtc(to) : to,
                         callback, context);
  } catch (...) {
    result = HIST_ERR_UNKNOWN;
  }
  // The log shows the bounds as the caller gave them, before any conversion. A failure while
  // logging is swallowed so that the read's result is still returned.
  try {
    std::string line = std::string(name) + " " + (alias ? alias : "") + " " + DateTimeText(from) + " " +
                       DateTimeText(to) + " ";
    for (int32_t i = 0; ids && i < count; ++i) line += (i ? "," : "") + std::to_string(ids[i]);
    LogCall(line + " -> " + std::to_string(result));
  } catch (...) {
  }
  return result;
}

}  // namespace

EXPORT int32_t INITIALIZE(const char* project_path, int32_t /*flags*/) noexcept {
  try {
    State& s = S();
    int32_t result = 0;
    {
      std::lock_guard lock(s.mutex);
      std::string project = project_path ? project_path : "";
      // Backslash separators become slashes so that a Windows-style project path resolves.
      for (char& c : project)
        if (c == '\\') c = '/';
      std::error_code ec;
      // A forced result is reported without touching the current folder or archives.
      if (s.forced_initialize) {
        result = *s.forced_initialize;
      } else if (project.empty() || !std::filesystem::is_directory(project, ec)) {
        result = HIST_ERR_BAD_PROJECT;
      } else {
        // Connections from a previous project are dropped so that no alias resolves into the old
        // folder. The Histrel folder itself is created only when something is first written.
        s.archives.clear();
        s.folder = std::filesystem::path(project) / "Histrel";
        s.initialized = true;
      }
    }
    LogCall(std::string("INITIALIZE ") + (project_path ? project_path : "") + " -> " +
            std::to_string(result));
    return result;
  } catch (...) {
    return HIST_ERR_UNKNOWN;
  }
}

EXPORT int32_t DEINITIALIZE() noexcept {
  try {
    State& s = S();
    std::lock_guard lock(s.mutex);
    // Forced errors and the call log are kept. Reads fail with HIST_ERR_NOT_INITIALIZED until
    // INITIALIZE succeeds again.
    s.archives.clear();
    s.initialized = false;
    return 0;
  } catch (...) {
    return HIST_ERR_UNKNOWN;
  }
}

EXPORT double LOCALTIMETOUTC(double local) noexcept {
  return ToUtc(local);
}
EXPORT double UTCTOLOCALTIME(double utc) noexcept {
  return ToLocal(utc);
}

EXPORT int32_t GETDBPARAMINFO(const char* alias, int32_t id, THistParamInfo* info) noexcept {
  try {
    if (!alias || !info) return HIST_ERR_BAD_ARGUMENTS;
    int32_t code = 0;
    auto db = Archive(alias, false, code);
    if (!db) return code;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT kind, station, ptype, grp, number FROM params WHERE id = ?1", -1,
                           &raw, nullptr) != SQLITE_OK)
      return HIST_ERR_QUERY;
    Stmt stmt(raw);
    sqlite3_bind_int(raw, 1, id);
    // An unknown id gives HIST_ERR_NO_PARAM and leaves info untouched. Otherwise info is zeroed
    // first, so any field not read here is 0.
    if (sqlite3_step(raw) != SQLITE_ROW) return HIST_ERR_NO_PARAM;
    *info = THistParamInfo{};
    info->Id = id;
    info->Kind = static_cast<uint8_t>(sqlite3_column_int(raw, 0));
    info->Station = static_cast<uint8_t>(sqlite3_column_int(raw, 1));
    info->PasspType = static_cast<uint8_t>(sqlite3_column_int(raw, 2));
    info->Group = static_cast<uint8_t>(sqlite3_column_int(raw, 3));
    info->Number = static_cast<uint16_t>(sqlite3_column_int(raw, 4));
    return 0;
  } catch (...) {
    return HIST_ERR_UNKNOWN;
  }
}

EXPORT int32_t GETDBPARAMBYPASSPEX(uint8_t station, uint8_t passp_type, uint8_t group, uint16_t number,
                                   THistParamByPassp* answer) noexcept {
  try {
    if (!answer) return HIST_ERR_BAD_ARGUMENTS;
    // answer->Alias points into this per-thread string, so it stays valid until the same thread's
    // next successful lookup.
    thread_local std::string found_alias;
    // Aliases are tried in sorted order; the first one with a match wins, and within it the lowest
    // id. Archives that fail to open or prepare are skipped, and an uninitialised state gives no
    // aliases and so HIST_ERR_NO_PASSPORT.
    for (const std::string& alias : KnownAliases()) {
      int32_t code = 0;
      auto db = Archive(alias, false, code);
      if (!db) continue;
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(
              db.get(),
              "SELECT id FROM params WHERE station = ?1 AND ptype = ?2 AND grp = ?3 AND number = ?4 "
              "ORDER BY id LIMIT 1",
              -1, &raw, nullptr) != SQLITE_OK)
        continue;
      Stmt stmt(raw);
      sqlite3_bind_int(raw, 1, station);
      sqlite3_bind_int(raw, 2, passp_type);
      sqlite3_bind_int(raw, 3, group);
      sqlite3_bind_int(raw, 4, number);
      if (sqlite3_step(raw) == SQLITE_ROW) {
        found_alias = alias;
        answer->Alias = found_alias.c_str();
        answer->Id = sqlite3_column_int(raw, 0);
        return 0;
      }
    }
    return HIST_ERR_NO_PASSPORT;
  } catch (...) {
    return HIST_ERR_UNKNOWN;
  }
}

// The bounds are already UTC and reach the query unconverted.
EXPORT int32_t GETDBPARAMSDATAUTC(const char* alias, int32_t count, const int32_t* ids, double from,
                                  double to, CB_GetDBParamsData* callback, void* context) noexcept {
  return LoggedRead("GETDBPARAMSDATAUTC", alias, count, ids, from, to, false, callback, context);
}

// The same read, with bounds in local time that ToUtc converts before the query.
EXPORT int32_t GETDBPARAMSDATA(const char* alias, int32_t count, const int32_t* ids, double from, double to,
                               CB_GetDBParamsData* callback, void* context) noexcept {
  return LoggedRead("GETDBPARAMSDATA", alias, count, ids, from, to, true, callback, context);
}

// Entries the extension binds but never calls.
#define HISTREL_UNUSED(name)       \
  EXPORT int32_t name() noexcept { \
    return HIST_ERR_NOT_SUPPORTED; \
  }
HISTREL_UNUSED(GETDBINFO)
HISTREL_UNUSED(SELECTDB)
HISTREL_UNUSED(SELECTDBPARAMS)
HISTREL_UNUSED(SELECTDBPARAMSEX)
HISTREL_UNUSED(GETDBPARAMSFIRSTDATA)
HISTREL_UNUSED(GETDBPARAMSFIRSTSAMPLEUTC)
HISTREL_UNUSED(GETDBPARAMSLASTSAMPLEUTC)
HISTREL_UNUSED(GETDBPARAMSLIMITEDDATA)
HISTREL_UNUSED(GETDBPARAMSLIMITEDDATAUTC)
HISTREL_UNUSED(GETDBPARAMSINTEGRAL)
HISTREL_UNUSED(GETDBPARAMSINTEGRALUTC)
HISTREL_UNUSED(GETDBPARAMTIMESTAT)
HISTREL_UNUSED(GETDBPARAMTIMESTATUTC)
HISTREL_UNUSED(GETDBPARAMDERANGESTAT)
HISTREL_UNUSED(GETDBPARAMDERANGESTATUTC)
HISTREL_UNUSED(GETDBDAYSSTAT)
HISTREL_UNUSED(GETDBPARAMBYPASSP)
HISTREL_UNUSED(GETDBPARAMSONESAMPLE)
HISTREL_UNUSED(GETDBPARAMSONESAMPLEUTC)
HISTREL_UNUSED(GETDBPARAMSONESAMPLEEXUTC)
HISTREL_UNUSED(GETDBPARAMSLIMITEDDATAEXUTC)
HISTREL_UNUSED(GETTEMPORARYSTATSFROMPARAM)
HISTREL_UNUSED(ADDSAMPLEUTC)
HISTREL_UNUSED(DELETESAMPLEUTC)
HISTREL_UNUSED(EDITSAMPLEUTC)
HISTREL_UNUSED(ALT_INITIALIZE)
HISTREL_UNUSED(ALT_ADDDB)
HISTREL_UNUSED(INITIALIZE_WO_CS)
HISTREL_UNUSED(R_CREATEGROUP)
HISTREL_UNUSED(R_DELETEGROUP)
HISTREL_UNUSED(R_GETPARAMID)
HISTREL_UNUSED(R_ADDPARAM)
HISTREL_UNUSED(R_DELETEPARAM)
HISTREL_UNUSED(R_SETPARAMINFO)

EXPORT int32_t HistrelTest_AddParam(const char* alias, int32_t id, uint8_t kind, uint8_t station,
                                    uint8_t passp_type, uint8_t group, uint16_t number) noexcept {
  try {
    // Starting from HIST_ERR_BAD_ARGUMENTS makes a null alias return that code, while Archive
    // overwrites it on its own failures.
    int32_t code = HIST_ERR_BAD_ARGUMENTS;
    // With create set, the folder and archive file are made on first use.
    auto db = alias ? Archive(alias, true, code) : nullptr;
    if (!db) return code;
    sqlite3_stmt* raw = nullptr;
    // INSERT OR REPLACE means adding an existing id overwrites its kind and address.
    if (sqlite3_prepare_v2(db.get(), "INSERT OR REPLACE INTO params VALUES(?1, ?2, ?3, ?4, ?5, ?6)", -1, &raw,
                           nullptr) != SQLITE_OK)
      return HIST_ERR_QUERY;
    Stmt stmt(raw);
    const int values[] = {id, kind, station, passp_type, group, number};
    for (int i = 0; i < 6; ++i) sqlite3_bind_int(raw, i + 1, values[i]);
    return sqlite3_step(raw) == SQLITE_DONE ? 0 : HIST_ERR_QUERY;
  } catch (...) {
    return HIST_ERR_UNKNOWN;
  }
}

EXPORT int32_t HistrelTest_AddSamples(const char* alias, const THistSample* samples, int32_t count) noexcept {
  try {
    int32_t code = HIST_ERR_BAD_ARGUMENTS;
    // A null alias, a negative count, or null samples with a nonzero count are rejected. A count
    // of 0 still creates the archive and commits an empty transaction.
    auto db = alias && count >= 0 && (samples || count == 0) ? Archive(alias, true, code) : nullptr;
    if (!db) return code;
    // BEGIN IMMEDIATE takes the write lock up front, so either all the rows go in or, on any
    // failure, none do.
    if (!Exec(db.get(), "BEGIN IMMEDIATE")) return HIST_ERR_QUERY;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "INSERT INTO samples VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &raw,
                           nullptr) != SQLITE_OK) {
      Exec(db.get(), "ROLLBACK");
      return HIST_ERR_QUERY;
    }
    Stmt stmt(raw);
    for (int32_t i = 0; i < count; ++i) {
      const THistSample& smp = samples[i];
      uint32_t bits;
      // Analog and discrete values share the column as a 32-bit pattern. Binding the unsigned
      // pattern as int64 keeps it non-negative.
      std::memcpy(&bits, smp.Value.Bytes, 4);
      sqlite3_bind_int(raw, 1, smp.Id);
      sqlite3_bind_int64(raw, 2, static_cast<sqlite3_int64>(smp.Time));
      sqlite3_bind_double(raw, 3, smp.TimeI);
      sqlite3_bind_int(raw, 4, smp.QualLow);
      sqlite3_bind_int(raw, 5, smp.QualHigh);
      sqlite3_bind_int(raw, 6, smp.Kind);
      sqlite3_bind_int64(raw, 7, bits);
      if (sqlite3_step(raw) != SQLITE_DONE) {
        Exec(db.get(), "ROLLBACK");
        return HIST_ERR_QUERY;
      }
      // Reset lets the statement run again, and each row rebinds all seven parameters.
      sqlite3_reset(raw);
    }
    return Exec(db.get(), "COMMIT") ? 0 : HIST_ERR_QUERY;
  } catch (...) {
    return HIST_ERR_UNKNOWN;
  }
}

EXPORT void HistrelTest_ForceError(const char* alias, int32_t code) noexcept {
  try {
    State& s = S();
    std::lock_guard lock(s.mutex);
    // A code of 0 clears the alias's entry. A null alias is keyed as the empty string.
    if (code == 0)
      s.forced.erase(alias ? alias : "");
    else
      s.forced[alias ? alias : ""] = code;
  } catch (...) {
  }
}

EXPORT void HistrelTest_KeepCallLog(int32_t on) noexcept {
  State& s = S();
  std::lock_guard lock(s.log_mutex);
  s.log.Keep(on != 0);
}

// Returns the log's length without the terminator. The text, with terminator, is copied only when
// size exceeds that length, so a call with a null buffer tells the caller how much to allocate.
// Returns -1 if building the text throws.
EXPORT int32_t HistrelTest_CallLog(char* buf, int32_t size) noexcept {
  try {
    State& s = S();
    std::lock_guard lock(s.log_mutex);
    const std::string text = s.log.Text();
    const auto length = static_cast<int32_t>(text.size());
    if (buf && size > length) std::memcpy(buf, text.c_str(), text.size() + 1);
    return length;
  } catch (...) {
    return -1;
  }
}

// Clears the forced errors, including those from the environment, and the log's lines. It keeps
// the open archives and the initialised state, and takes the two locks one after the other.
EXPORT void HistrelTest_Reset() noexcept {
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    s.forced.clear();
  }
  std::lock_guard lock(s.log_mutex);
  s.log.Clear();
}
