// Event queries: the per-request context of the event list, the reads of the events table over a time
// range and of the change feed, and the XML line of one event row.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Eventfilter.h"
#include "Jevstypes.h"
#include "db/value.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "rtl/stringlist.h"

// The context of one event-list request: the databases it reads (the default events database alone).
// The first one made in the process loads the events configuration, once, even when the first requests
// arrive together.
class TBDListEvents {
 public:
  TBDListEvents();
  TBDListEvents(const TBDListEvents&) = delete;
  TBDListEvents& operator=(const TBDListEvents&) = delete;

  std::vector<TDBEvents*> DBList;  // not owned
};

// How often the first-use load ran in this process (a test hook); ResetEventsFirstUse lets the next context
// load afresh (tests only: no context may exist then).
int EventsFirstUseLoads();
void ResetEventsFirstUse();

// The statement of one request, its placeholders' values by name.
struct TEventStatement {
  rtl::AnsiString Sql;
  std::vector<std::pair<rtl::AnsiString, db::TValue>> Filters;  // "F1" -> value, ...
  bool HasTime = false;
  int32_t GroupID = -1;  // -1: bound as NULL
};

// Builds the statement text of ReadEventRange (changes false) or ReadEventChanges. A refused FILTER[]
// entry gives nullopt with refused set to its position (from 1).
std::optional<TEventStatement> BuildEventStatement(bool changes, rtl::TDateTime from_utc,
                                                   rtl::TDateTime to_utc, const rtl::TStringList& filters,
                                                   const rtl::AnsiString& sort, const rtl::AnsiString& stype,
                                                   int64_t offset, int64_t count, int& refused);

// A column value as an attribute's text, before escaping: integers in decimal, texts as they are, other
// numbers and date-times in the regional formats.
rtl::AnsiString EventValueText(const db::TValue& value);

// The columns of a result that an event line reads: indices into the row, -1 when the result lacks one.
struct TEventRowLayout {
  int Number = -1;
  int Timestamp = -1;
  int ChangeId = -1;
  // One per name of the column list: the attribute name and its column's index; names the map does not know
  // are left out, a mapped column the result lacks has -1.
  std::vector<std::pair<rtl::AnsiString, int>> Attrs;
};
TEventRowLayout MakeEventRowLayout(const std::vector<rtl::AnsiString>& result_columns,
                                   const rtl::TStringList& column_list);
// `<event id=".." date=".." name="value" .../>`; values of the row by the layout. An attribute whose column
// the result lacks raises rtl::Exception.
rtl::AnsiString BuildEventLine(const TEventRowLayout& layout, const std::vector<db::TValue>& row);

// The history library's conversions when it has them, else the time-zone unit's.
rtl::TDateTime EventLocalToUTC(rtl::TDateTime local);
rtl::TDateTime EventUTCToLocal(rtl::TDateTime utc);

using TDeadline = std::chrono::steady_clock::time_point;

// The lines of one answer as one text, each followed by CR LF: an answer is held once, not line by line.
struct TEventLines {
  rtl::AnsiString Text;
  int32_t Count = 0;
  void Add(const rtl::AnsiString& line) {
    Text += line;
    Text += "\r\n";
    ++Count;
  }
};

// Reads of the databases of the list; 0 when every database was read, else -1 with msg telling the last
// failure. part is written only when a database gave its rows. A database whose lock is not had by the
// deadline, or whose server did not answer a call in time, is not read ("Нет соединения с БД"); a statement
// that ran past the bound on a server that answered its cancel is over, and the connection stays.
int32_t ReadEventRange(rtl::TDateTime from_utc, rtl::TDateTime to_utc, TEventLines& out,
                       const std::vector<TDBEvents*>& dbs, const rtl::TStringList& filters,
                       rtl::TStringList& columns, const rtl::AnsiString& sort, const rtl::AnsiString& stype,
                       int32_t count, int32_t offset, uint8_t& part, rtl::AnsiString& msg,
                       TDeadline deadline);
int32_t ReadEventChanges(int16_t type_req, int32_t from_point, int32_t& change_point, rtl::TDateTime from_utc,
                         rtl::TDateTime to_utc, TEventLines& out, const std::vector<TDBEvents*>& dbs,
                         const rtl::TStringList& filters, rtl::TStringList& columns,
                         const rtl::AnsiString& sort, const rtl::AnsiString& stype, int32_t count,
                         int32_t offset, uint8_t& part, rtl::AnsiString& msg, TDeadline deadline);

// The event list of one request as lines, each followed by CR LF. Local FROMDATE and TODATE of 0 (a text
// that did not parse), and a negative LIMITS or LIMITC, answer status -1 without a statement. The waits for
// the databases end TimeOutEventsDB after the call began. At most EventListMaxLines lines are given, part 1
// telling that more rows follow, so a client paging on with LIMITS by the lines received loses none.
rtl::AnsiString GetEventList(TBDListEvents& ctx, const rtl::AnsiString& type, bool change_feed,
                             int32_t from_point, int32_t& change_point, rtl::TDateTime from_date,
                             rtl::TDateTime to_date, const rtl::TStringList& filters,
                             rtl::TStringList& columns, const rtl::AnsiString& sort,
                             const rtl::AnsiString& stype, const rtl::AnsiString& limits,
                             const rtl::AnsiString& limitc, int32_t& status, rtl::AnsiString& msg,
                             int32_t& count, uint8_t& part);
