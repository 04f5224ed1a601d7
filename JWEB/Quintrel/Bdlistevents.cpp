/*
 * Answers event-list requests from the events databases. GetEventList checks the dates and paging,
 * converts local times to UTC, re-reads each database's categories and groups, then reads either
 * the plain list or the change feed. Both go through one SQL statement built by
 * BuildEventStatement with named parameters, which ReadEvents binds and runs on each database in
 * turn under that database's lock, collecting XML event lines up to the limit. MakeEventRowLayout
 * finds the column positions once per result, and BuildEventLine with EventValueText turns each
 * row into a line. The first TBDListEvents made in the process loads the events configuration
 * once, under a mutex.
 */
#include "Bdlistevents.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Dbcategsgroups.h"
#include "Histrel_dll.h"
#include "Qvdatetime.h"
#include "Settings.h"
#include "Tagsmithdll.h"
#include "Webmodule.h"
#include "Xmltext.h"
#include "db/params.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// Guards the two values below; g_first_use_loads counts the loads actually started, for
// EventsFirstUseLoads.
std::mutex g_first_use_mutex;
bool g_first_use_done = false;
int g_first_use_loads = 0;

// One millisecond as a fraction of a TDateTime day.
constexpr double kMillisecond = 1.0 / 86400000.0;

const AnsiString kNoConnection = "Нет соединения с БД"_a;
const AnsiString kCancelled = "Запрос к БД выполнялся слишком долго и был отменён"_a;

// The lists are created before the configuration is loaded, and the zones are built last from
// both.
void FirstUseLoad() {
  CreateEvsLists();
  LoadEvsConfig();
  // Without the catalogue the zones are built without moving any browse position.
  if (!Tagsmith) {
    BuildEvsZones(*EvsZones, -1);
    return;
  }
  // The walk starts at the root: keep the catalogue's browse position ours until it is done.
  auto lock = Tagsmith->Lock();
  Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr);
  BuildEvsZones(*EvsZones, -1);
}

// A time within one millisecond of zero counts as not given; 0.5 ms is below the bound and so is
// treated as absent.
bool TimeGiven(rtl::TDateTime t) {
  return std::fabs(t) >= kMillisecond;
}

// The regional text of a fractional number: 15 significant digits, decimal comma, "E" exponent without "+"
// or leading zeros, as the class library writes floats.
AnsiString FloatText(double v) {
  // Worked example: 1.5e-07 prints as "1.5e-07"; the mantissa becomes "1,5", the 'e' becomes 'E',
  // the '-' is kept, the leading zero of "07" is skipped, giving "1,5E-7"; 1e+20 gives "1E20".
  AnsiString s = rtl::Format("%.15g", v);
  AnsiString out;
  const size_t e = s.find_first_of("eE");
  const AnsiString mantissa = s.substr(0, e);
  for (char c : mantissa) out += c == '.' ? rtl::kDecimalSeparator : c;
  if (e != AnsiString::npos) {
    out += 'E';
    size_t i = e + 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') out += '-';
      ++i;
    }
    while (i + 1 < s.size() && s[i] == '0') ++i;
    out += s.substr(i);
  }
  return out;
}

// Both the database name and the error text are escaped, as the message goes into XML.
AnsiString DbErrorMessage(const TDBEvents& db, std::string_view error) {
  return "Ошибка при чтении событий из БД '"_a + EscapeXMLText(db.Name) + "': " + EscapeXMLText(error);
}

// Reads one database with the statement; lines go to out until it holds count; rows counts every row the
// database gave. Throws on any failure, leaving the transaction to the caller.
void ReadOneDatabase(TAnyDACSet& set, const db::TParamMap& map,
                     const std::map<AnsiString, db::TValue>& values, bool changes, TEventLines& out,
                     const rtl::TStringList& columns, int64_t count, int32_t& change_point, int64_t& rows) {
  // Driver throws when the set has no open connection; the transaction started next is left to the
  // caller if anything below throws.
  db::TConnection& conn = set.Connection.Driver();
  conn.StartTransaction();
  std::unique_ptr<db::TStatement> stmt = conn.Prepare(map.Sql);
  std::vector<db::TValue> params;
  params.reserve(map.Names.size());
  // Parameters are passed by position in the order MapNamedParams gives; a name with no value
  // binds a default TValue.
  for (const auto& name : map.Names) {
    const auto it = values.find(name);
    params.push_back(it == values.end() ? db::TValue() : it->second);
  }
  stmt->Execute(params);
  std::vector<AnsiString> names(stmt->ColumnCount());
  for (size_t i = 0; i < names.size(); ++i) names[i] = stmt->ColumnName(i);
  const TEventRowLayout layout = MakeEventRowLayout(names, columns);
  // Only these columns are copied into row; CHANGE_ID is read on its own below, and other columns
  // stay default.
  std::vector<int> wanted;
  if (layout.Number >= 0) wanted.push_back(layout.Number);
  if (layout.Timestamp >= 0) wanted.push_back(layout.Timestamp);
  for (const auto& [name, index] : layout.Attrs)
    if (index >= 0) wanted.push_back(index);
  std::vector<db::TValue> row(names.size());
  while (stmt->Fetch()) {
    // Rows past the limit are still counted and fetched, so the caller can tell that more exist.
    ++rows;
    // out is shared by all databases, so count bounds the total lines, not each database's.
    if (out.Count >= count) continue;
    for (int i : wanted) row[static_cast<size_t>(i)] = stmt->Column(static_cast<size_t>(i));
    out.Add(BuildEventLine(layout, row));
    if (changes && layout.ChangeId >= 0) {
      const db::TValue id = stmt->Column(static_cast<size_t>(layout.ChangeId));
      // Ends at the CHANGE_ID of the last kept line that has one.
      if (!id.IsNull()) change_point = static_cast<int32_t>(id.AsInteger());
    }
  }
  // The statement is closed and freed before the commit ends the transaction.
  stmt->Close();
  stmt.reset();
  conn.Commit();
}

// Returns 0 only when every database was read; any failure sets -1 for good, and msg holds the
// last failure's text, so a later success does not clear an earlier error.
int32_t ReadEvents(bool changes, int16_t type_req, int32_t from_point, int32_t& change_point,
                   rtl::TDateTime from_utc, rtl::TDateTime to_utc, TEventLines& out,
                   const std::vector<TDBEvents*>& dbs, const rtl::TStringList& filters,
                   rtl::TStringList& columns, const AnsiString& sort, const AnsiString& stype, int32_t count,
                   int32_t offset, uint8_t& part, AnsiString& msg, TDeadline deadline) {
  if (dbs.empty()) {
    msg = "Не найдена база данных событий"_a;
    return -1;
  }
  int refused = 0;
  // Built with the request's real offset and count, unlike the check in GetEventList.
  const std::optional<TEventStatement> st =
      BuildEventStatement(changes, from_utc, to_utc, filters, sort, stype, offset, count, refused);
  if (!st) {
    msg = EventFilterRefusal(refused);
    return -1;
  }
  // An empty column list is filled in place, from EventColumns when configured and not empty, else
  // from every attribute name; the caller sees the filled list.
  if (columns.Empty()) {
    if (EventColumns && !EventColumns->Empty())
      for (const auto& name : *EventColumns) columns.Add(name);
    else
      for (const auto name : EventAttrNames) columns.Add(AnsiString(name));
  }
  const db::TParamMap map = db::MapNamedParams(st->Sql);
  std::map<AnsiString, db::TValue> values;
  // The time bounds and change-feed values are bound only when both times are given.
  if (st->HasTime) {
    values["PDTBEG"] = db::TValue::DateTime(from_utc);
    values["PDTEND"] = db::TValue::DateTime(to_utc);
    if (changes) {
      values["TYPEREQ"] = db::TValue::Integer(type_req);
      values["FROMPOINT"] = db::TValue::Integer(from_point);
      // -1 means no groupid filter was given; it binds a default value.
      values["GROUPID"] = st->GroupID == -1 ? db::TValue() : db::TValue::Integer(st->GroupID);
    }
  }
  // Upper-cased like the fixed keys above; the statement's parameter names are looked up with
  // these keys.
  for (const auto& [name, value] : st->Filters) values[rtl::AnsiUpperCase(name)] = value;

  msg = "Ok";
  int32_t result = 0;
  int64_t rows = 0;
  const uint8_t stop = 0;  // nothing abandons a read's connect
  for (TDBEvents* db : dbs) {
    // Waits until the request's deadline; a lock not obtained is reported the same way as a
    // missing connection.
    const TDBLock lock = db->Lock(deadline);
    TAnyDACSet* set = nullptr;
    try {
      set = lock ? db->Connection(&stop) : nullptr;
      if (!set) {
        result = -1;
        msg = DbErrorMessage(*db, kNoConnection);
        continue;
      }
      ReadOneDatabase(*set, map, values, changes, out, columns, count, change_point, rows);
      // Example: offset 0, count 10 asks for ROWS 1 TO 11; 11 rows give 11 > 10 and part 1. With
      // several databases part reflects the last one read.
      part = rows > count ? 1 : 0;
    } catch (const db::ETimeoutError&) {
      // No rollback: the connection is closed and stamped, so the 30-second wait holds off the
      // next connect.
      if (set) DropTimedOutConnection(*set);
      result = -1;
      msg = DbErrorMessage(*db, kNoConnection);
    } catch (const db::ECancelledError&) {
      // The server is well, only this request ran too long; an aborted connection is made again at its
      // next use.
      if (set) {
        try {
          // Rollback errors are swallowed; the aborted connection is left for
          // ForgetAbortedConnection at its next use.
          if (set->Connection.Connected() && set->Connection.Driver().InTransaction())
            set->Connection.Driver().Rollback();
        } catch (const std::exception&) {
        }
      }
      result = -1;
      msg = DbErrorMessage(*db, kCancelled);
    } catch (const std::exception& e) {
      // Any other error rolls back only while connected, and reports the exception's own text.
      if (set && set->Connection.Connected()) {
        try {
          if (set->Connection.Driver().InTransaction()) set->Connection.Driver().Rollback();
        } catch (const std::exception&) {
        }
      }
      result = -1;
      msg = DbErrorMessage(*db, e.what());
    }
  }
  return result;
}

}  // namespace

TBDListEvents::TBDListEvents() {
  {
    // A second constructor waits here until the first load ends. The flag is set after the load,
    // so a throw from FirstUseLoad leaves it unset and the next constructor loads again, counting
    // once more.
    std::lock_guard lock(g_first_use_mutex);
    if (!g_first_use_done) {
      ++g_first_use_loads;
      FirstUseLoad();
      g_first_use_done = true;
    }
  }
  // The default events database is the only one added here; with none, DBList stays empty.
  if (DefaultDBEvents) DBList.push_back(DefaultDBEvents);
}

int EventsFirstUseLoads() {
  std::lock_guard lock(g_first_use_mutex);
  return g_first_use_loads;
}

// Clears only the flag; the load count keeps growing across resets.
void ResetEventsFirstUse() {
  std::lock_guard lock(g_first_use_mutex);
  g_first_use_done = false;
}

// On a refused filter returns nullopt and sets refused to that filter's 1-based position in the
// list.
std::optional<TEventStatement> BuildEventStatement(bool changes, rtl::TDateTime from_utc,
                                                   rtl::TDateTime to_utc, const rtl::TStringList& filters,
                                                   const AnsiString& sort, const AnsiString& stype,
                                                   int64_t offset, int64_t count, int& refused) {
  TEventStatement st;
  st.Sql = "SELECT *";
  st.Sql +=
      changes
          ? " FROM (SELECT * FROM get_event_change(:TypeReq, :PDTBeg, :PDTEnd, :FromPoint, :GroupID)) WHERE "
          : " FROM list_events WHERE ";
  st.HasTime = TimeGiven(from_utc) && TimeGiven(to_utc);
  if (st.HasTime) st.Sql += "(EVENT_TIMESTAMP BETWEEN :PDTBeg AND :PDTEnd)";
  // Numbers the filter parameters across the whole statement: ParseEventFilter starts at next, and
  // each bound value advances it.
  int next = 1;
  for (int i = 0; i < filters.Count(); ++i) {
    AnsiString entry;
    // Double quotes are removed from each entry before it is parsed.
    for (char c : filters[i])
      if (c != '"') entry += c;
    if (changes && entry.find("groupid=") != AnsiString::npos)
      st.GroupID = rtl::StrToIntDef(entry.size() > 8 ? std::string_view(entry).substr(8) : "", 0);
    std::optional<TEventFilter> f = ParseEventFilter(entry, next);
    if (!f) {
      refused = i + 1;
      return std::nullopt;
    }
    st.Sql += " AND (" + f->Condition + ")";
    for (const TFilterValue& v : f->Values) {
      db::TValue bound;
      switch (v.Kind) {
        case TFilterValue::TKind::Integer:
          bound = db::TValue::Integer(v.Integer);
          break;
        case TFilterValue::TKind::Decimal:
          // The digits as written: the server converts them to the column's type without rounding here.
          bound = db::TValue::Text(v.Text);
          break;
        case TFilterValue::TKind::Text:
          bound = db::TValue::Text(v.Text);
          break;
      }
      st.Filters.emplace_back(EventFilterParamName(next++), std::move(bound));
    }
  }
  const AnsiString order = EventAttrToColumn(sort);
  // A sort name without a column mapping adds no ORDER BY; any sort type other than "DESC", in any
  // case, is ascending.
  if (!order.empty())
    st.Sql += " ORDER BY " + order + (rtl::AnsiUpperCase(stype) == "DESC" ? " DESC" : " ASC");
  // Asks for one row beyond the page: offset 20, count 10 gives ROWS 21 TO 31, which lets
  // ReadEvents set part when the 31st row exists.
  st.Sql += " ROWS " + rtl::IntToStr(offset + 1) + " TO " + rtl::IntToStr(offset + count + 1);
  return st;
}

AnsiString EventValueText(const db::TValue& value) {
  switch (value.Kind()) {
    case db::TFieldKind::Null:
      return {};
    case db::TFieldKind::Integer:
      return rtl::IntToStr(value.AsInteger());
    case db::TFieldKind::Float:
      return FloatText(value.AsFloat());
    case db::TFieldKind::DateTime: {
      // The driver gives TIME columns as a time of day without a date: those show the time alone.
      const rtl::TDateTime t = value.AsDateTime();
      // Values in [0, 1) show only the time: 0.5 gives noon in the long time format.
      if (t >= 0 && t < 1) return rtl::FormatDateTime(rtl::kLongTimeFormat, t);
      return rtl::DateTimeToStr(t);
    }
    case db::TFieldKind::Text:
    case db::TFieldKind::Blob:
      // Text and blob values are returned as their raw bytes; escaping is left to BuildEventLine.
      return value.Bytes();
  }
  return {};
}

TEventRowLayout MakeEventRowLayout(const std::vector<AnsiString>& result_columns,
                                   const rtl::TStringList& column_list) {
  // Matches case-insensitively, takes the first match and gives -1 when the result lacks the
  // column.
  auto index_of = [&](std::string_view column) {
    for (size_t i = 0; i < result_columns.size(); ++i)
      if (rtl::AnsiSameText(result_columns[i], column)) return static_cast<int>(i);
    return -1;
  };
  TEventRowLayout layout;
  // Found in the result whatever the requested list holds; BuildEventLine writes id and date only
  // when present.
  layout.Number = index_of("NUMBER");
  layout.Timestamp = index_of("EVENT_TIMESTAMP");
  layout.ChangeId = index_of("CHANGE_ID");
  for (const AnsiString& name : column_list) {
    // Names with no column mapping are skipped without error.
    const AnsiString column = EventAttrToColumn(name);
    if (column.empty()) continue;
    // An attribute twice in one element is no XML: a repeated name keeps its first place.
    const bool seen = std::any_of(layout.Attrs.begin(), layout.Attrs.end(),
                                  [&](const auto& attr) { return attr.first == name; });
    // A missing column is kept as -1; the error comes only when a row is built.
    if (!seen) layout.Attrs.emplace_back(name, index_of(column));
  }
  return layout;
}

AnsiString BuildEventLine(const TEventRowLayout& layout, const std::vector<db::TValue>& row) {
  AnsiString line = "<event";
  if (layout.Number >= 0 && !row[static_cast<size_t>(layout.Number)].IsNull())
    line += " id=\"" +
            rtl::IntToStr(static_cast<int32_t>(row[static_cast<size_t>(layout.Number)].AsInteger())) + "\"";
  if (layout.Timestamp >= 0 && !row[static_cast<size_t>(layout.Timestamp)].IsNull())
    line += " date=\"" +
            rtl::FormatDateTime(AnswerTimeFormat,
                                EventUTCToLocal(row[static_cast<size_t>(layout.Timestamp)].AsDateTime())) +
            "\"";
  for (const auto& [name, index] : layout.Attrs) {
    // Checked per row, so a result without rows never raises it.
    if (index < 0) throw rtl::Exception("Field '" + EventAttrToColumn(name) + "' not found");
    // Only the value is escaped; the attribute name is written as given.
    line += " " + name + "=\"" + EscapeXMLText(EventValueText(row[static_cast<size_t>(index)])) + "\"";
  }
  line += "/>";
  return line;
}

rtl::TDateTime EventLocalToUTC(rtl::TDateTime local) {
  // The Histrel_dll conversion is used when its function is loaded, else the local one.
  return Histrel_dll::LocalTimeToUTC ? Histrel_dll::LocalTimeToUTC(local) : LocalTimeToUTC(local);
}

rtl::TDateTime EventUTCToLocal(rtl::TDateTime utc) {
  return Histrel_dll::UTCToLocalTime ? HistUTCToLocalTime(utc) : UTCToLocalTime(utc);
}

int32_t ReadEventRange(rtl::TDateTime from_utc, rtl::TDateTime to_utc, TEventLines& out,
                       const std::vector<TDBEvents*>& dbs, const rtl::TStringList& filters,
                       rtl::TStringList& columns, const AnsiString& sort, const AnsiString& stype,
                       int32_t count, int32_t offset, uint8_t& part, AnsiString& msg, TDeadline deadline) {
  // The plain list has no change point; this one is written and dropped.
  int32_t unused = 0;
  return ReadEvents(false, 0, 0, unused, from_utc, to_utc, out, dbs, filters, columns, sort, stype, count,
                    offset, part, msg, deadline);
}

int32_t ReadEventChanges(int16_t type_req, int32_t from_point, int32_t& change_point, rtl::TDateTime from_utc,
                         rtl::TDateTime to_utc, TEventLines& out, const std::vector<TDBEvents*>& dbs,
                         const rtl::TStringList& filters, rtl::TStringList& columns, const AnsiString& sort,
                         const AnsiString& stype, int32_t count, int32_t offset, uint8_t& part,
                         AnsiString& msg, TDeadline deadline) {
  return ReadEvents(true, type_req, from_point, change_point, from_utc, to_utc, out, dbs, filters, columns,
                    sort, stype, count, offset, part, msg, deadline);
}

AnsiString GetEventList(TBDListEvents& ctx, const AnsiString& type, bool change_feed, int32_t from_point,
                        int32_t& change_point, rtl::TDateTime from_date, rtl::TDateTime to_date,
                        const rtl::TStringList& filters, rtl::TStringList& columns, const AnsiString& sort,
                        const AnsiString& stype, const AnsiString& limits, const AnsiString& limitc,
                        int32_t& status, AnsiString& msg, int32_t& count, uint8_t& part) {
  // One bound for all the waits of the request on its databases; each call on a server has its own.
  const TDeadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOutEventsDB);
  // Set first so every early return reports zero lines.
  count = 0;
  if (!TimeGiven(from_date) || !TimeGiven(to_date)) {
    status = -1;
    msg = "Неверный формат даты"_a;
    return {};
  }
  // Text that is not a number gives 1000 lines and offset 0.
  int32_t limit = rtl::StrToIntDef(limitc, 1000);
  const int32_t offset = rtl::StrToIntDef(limits, 0);
  // The server would refuse a negative ROWS bound with a message of its own.
  if (offset < 0 || limit < 0) {
    status = -1;
    msg = offset < 0 ? "Неверное значение поля limits"_a : "Неверное значение поля limitc"_a;
    return {};
  }
  // One answer is held whole in memory: beyond the ceiling the client pages on.
  limit = std::min(limit, std::max(EventListMaxLines, 1));
  const rtl::TDateTime from_utc = EventLocalToUTC(from_date);
  const rtl::TDateTime to_utc = EventLocalToUTC(to_date);
  // A request whose filter is refused runs no statement at all, the re-read of the categories included.
  int refused = 0;
  // Only a check, with offset and count 0, and the statement is dropped; with no databases it is
  // skipped and ReadEvents reports the missing database.
  if (!ctx.DBList.empty() &&
      !BuildEventStatement(change_feed, from_utc, to_utc, filters, sort, stype, 0, 0, refused)) {
    status = -1;
    msg = EventFilterRefusal(refused);
    return {};
  }
  for (TDBEvents* db : ctx.DBList) {
    // Each database's categories and groups are refreshed under the same deadline before any event
    // is read.
    ReadDBCategsGroups(*db, nullptr, deadline);
    MergeEvsGroups(*db, deadline);
  }
  TEventLines out;
  if (change_feed) {
    // "upd" asks for type 1; any other type asks for 0.
    const int16_t type_req = type == "upd" ? 1 : 0;
    status = ReadEventChanges(type_req, from_point, change_point, from_utc, to_utc, out, ctx.DBList, filters,
                              columns, sort, stype, limit, offset, part, msg, deadline);
    // When no line set a change point, the client gets its own from_point back to resume from.
    if (out.Count == 0 && change_point == 0) change_point = from_point;
  } else {
    status = ReadEventRange(from_utc, to_utc, out, ctx.DBList, filters, columns, sort, stype, limit, offset,
                            part, msg, deadline);
  }
  count = out.Count;
  return std::move(out.Text);
}
