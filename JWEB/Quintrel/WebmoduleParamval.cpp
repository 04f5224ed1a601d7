// The live-value actions: "/paramval" (current values and changes, with its long poll), the two write
// actions and the two polling restarts.
#include <mutex>

#include "Da_types.h"
#include "Log.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "Writevalues.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/stringlist.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

AnsiString TimeText(rtl::TDateTime t) {
  return rtl::FormatDateTime(AnswerTimeFormat, t);
}

AnsiString FieldText(const TWebModuleMain& module, std::string_view name) {
  const rtl::TStringList* list = module.FieldListFor(name);
  return list ? TagParamText(*list, name) : AnsiString();
}

// A restart of the polling never overlaps a comparison: it holds the busy byte, or does not run (false).
template <typename Work>
bool WithCompareBusy(Work work) {
  // TakeCompareBusy is given TimeOutUpd, which the log message below reports in milliseconds. If
  // the byte is not taken, work does not run.
  if (!TakeCompareBusy(TimeOutUpd)) return false;
  // The busy byte is released on both the normal and the exception path; the rethrow keeps the
  // failure for the caller.
  try {
    work();
  } catch (...) {
    ReleaseCompareBusy();
    throw;
  }
  ReleaseCompareBusy();
  return true;
}

// The restart action's answer; one that did not run says so and is logged.
template <typename Work>
AnsiString RestartAnswer(std::string_view action, Work work) {
  // Without a store nothing runs and the answer still says OK.
  if (!Stations || WithCompareBusy(work)) return AnsiString(action) + " = OK";
  WriteLogLine(LogFileName, AnsiString(action) +
                                ": перезапуск опроса не выполнен, сравнение значений не закончилось за "_a +
                                rtl::IntToStr(TimeOutUpd) + " мс"_a);
  return AnsiString(action) + " = not run: the polling is busy";
}

// Restarts a polling whose last comparison began more than 60 periods ago; after a restart the next one
// may follow only 60 periods later, and concurrent requests make one restart.
std::mutex g_watchdog_mutex;
// A MonotonicMs time before which no new restart may run; 0 lets the first one through. It is read
// and written only under g_watchdog_mutex.
int64_t g_watchdog_quiet_until = 0;

void WatchdogRestart() {
  // The start time is read once. A value of zero or less means no comparison has begun, so nothing
  // is restarted. Example: a period of 1000 gives a limit of 60000, so a comparison begun 60001 ms
  // ago is overdue.
  const int64_t begun = BegTimeCompareMonoMs.load();
  const int64_t limit = static_cast<int64_t>(PeriodPollingGroupPassp) * 60;
  if (!Stations || begun <= 0 || MonotonicMs() - begun <= limit) return;
  // With try_to_lock, a request that finds another already checking skips the check instead of
  // waiting, so concurrent requests make at most one restart.
  std::unique_lock lock(g_watchdog_mutex, std::try_to_lock);
  if (!lock.owns_lock() || MonotonicMs() < g_watchdog_quiet_until) return;
  WithCompareBusy([] { Stations->RestartPollingGroups(); });
  // The quiet period begins even when WithCompareBusy did not run the restart because the
  // comparison was busy.
  g_watchdog_quiet_until = MonotonicMs() + limit;
}

AnsiString WriteAnswer(int32_t result) {
  // Result 0 reads OK; any other value reads Error, with the value echoed.
  return "<status val=\"" + rtl::IntToStr(result) + "\" " + (result == 0 ? "msg=\"OK\" " : "msg=\"Error\" ") +
         "times=\"" + TimeText(rtl::Now()) + "\"></status>";
}

// The store's answer to a write of the value text; 255 for a passport the store does not poll.
int32_t WriteValue(const TSession& session, TPasspState record, std::string_view value, bool whole_float) {
  if (!Stations) return -1;
  const std::optional<TPasspState> stored = Stations->FindPassp(record);
  if (!stored) return 255;
  // The time stamp is set to the current UTC time in file-time form before the value is parsed
  // into the record.
  record.Time = rtl::DateTimeToFileTime(rtl::NowUTC());
  // The text is parsed by the kind the store holds for the passport, not by anything in the
  // request.
  switch (SetRecordValue(record, stored->Kind, value, whole_float)) {
    case TValueResult::BadValue:
      return -1;
    case TValueResult::BadKind:
      return -2;
    case TValueResult::Ok:
      break;
  }
  // The store is written only when MayWrite allows the kind under the session's AC and DC rights;
  // otherwise the result is -2, the same as a bad kind.
  return MayWrite(stored->Kind, session.RightAC, session.RightDC) ? Stations->WritePasspValue(record) : -2;
}

constexpr auto kNoAuth = "ошибка авторизации"_a;
constexpr auto kNoAccess = "нет доступа"_a;

}  // namespace

void TWebModuleMain::WebModuleMainWAParamValAction(web::TWebRequest& request, web::TWebResponse& response,
                                                   bool&) {
  if (!PathHas("/paramval") || RequestIsEmpty()) return;
  // The arrival time is taken before any lookup or long poll and is echoed as reqtime; todatetime
  // is taken when the head is built.
  const rtl::TDateTime reqtime = rtl::Now();
  const rtl::TStringList* type_list = FieldListFor("TYPE");
  // A request without TYPE gets no answer from this action.
  if (!type_list) return;
  RunLogged("ParamVal", [&] {
    AnsiString type = TagParamText(*type_list, "TYPE");
    response.ContentType = "text/xml; charset=utf-8";
    rtl::TStringList lines;
    TFullValues full;
    auto head_start = [&] {
      return "<params type=\"" + EscapeXMLText(type) + "\" reqtime=\"" + TimeText(reqtime) +
             "\" todatetime=\"" + TimeText(rtl::Now()) + "\"";
    };
    AnsiString head;
    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    // A missing SESSID gives status 1 and an unknown session status 2; neither head has counts or
    // points.
    if (!has_sessid) {
      head = head_start() + " status=\"1\" msg=\"" + AnsiString(kNoAuth) + "\">";
    } else if (!session) {
      head = head_start() + " status=\"2\" msg=\"" + AnsiString(kNoAccess) + "\">";
    } else {
      // The watchdog runs before the read, so an ordinary request can restart a polling that has
      // stalled.
      WatchdogRestart();
      // The mode is compared trimmed and upper-cased, while the head echoes the type as sent,
      // escaped.
      const AnsiString mode = rtl::AnsiUpperCase(rtl::Trim(type));
      const rtl::TStringList* pids = FieldListFor("PIDS[]");
      if (mode == "FULL" && Tagsmith && Stations) {
        try {
          full = Stations->GetFullPidsValue(pids);
        } catch (const rtl::Exception& e) {
          WriteLogLine(LogFileName, "Ошибка при вызове функции GetFullPidsValue:"_a);
          WriteLogLine(LogFileName, e.Message());
          // After a failure the head still reports the store's last number as topoint, with the
          // count left at its default.
          full.topoint = Stations->LastNumber();
        } catch (...) {
          WriteLogLine(LogFileName, "Неизвестная ошибка при вызове функции GetFullPidsValue"_a);
          full.topoint = Stations->LastNumber();
        }
        head = head_start() + " countpassp=\"" + rtl::IntToStr(full.count) + "\" topoint=\"" +
               rtl::IntToStr(full.topoint) + "\" status=\"0\" msg=\"OK\">";
      } else if (mode == "UPD" && Stations) {
        const rtl::TStringList* from_list = FieldListFor("FROMPOINT");
        // A missing FROMPOINT reads as 0, and the head then leaves out the frompoint attribute.
        const int32_t from = from_list ? TagParamInt(*from_list, "FROMPOINT") : 0;
        int32_t current = 0;
        try {
          // GetUpdPidsValueTimeOut fills lines and current; if it throws, current stays 0 and
          // topoint reports 0.
          Stations->GetUpdPidsValueTimeOut(pids, lines, from, current, type);
        } catch (const rtl::Exception& e) {
          WriteLogLine(LogFileName, "Ошибка при вызове функции GetUpdPidsValueTimeOut:"_a);
          WriteLogLine(LogFileName, e.Message());
          // Only an rtl::Exception asks the store to start the polling groups again; any other
          // failure is only logged.
          Stations->NeedStartPollingGroups();
        } catch (...) {
          WriteLogLine(LogFileName, "Неизвестная ошибка при вызове функции GetUpdPidsValueTimeOut"_a);
        }
        head = head_start();
        if (from_list) head += " frompoint=\"" + rtl::IntToStr(from) + "\"";
        head += " topoint=\"" + rtl::IntToStr(current) + "\" countpassp=\"" + rtl::IntToStr(lines.Count()) +
                "\" status=\"0\" msg=\"OK\">";
      }
      // Any found session is touched, even when the mode matched nothing or the store or catalogue
      // was missing.
      WardenDLL->TouchSession(session->SessionId);
    }
    // With a session but no mode to answer, the answer is the closing tag alone.
    size_t size = head.size() + 9 + (full.text ? full.text->size() : 0);
    for (const auto& line : lines) size += line.size() + 2;
    response.Content.reserve(size);
    response.Content = head;
    if (full.text) response.Content += *full.text;
    for (const auto& line : lines) response.Content.append(line).append("\r\n");
    response.Content += "</params>";
    // The content already ends with its closing tag, so the empty tag only converts it to UTF-8.
    CompleteXmlAnswer("");
  });
}

void TWebModuleMain::WebModuleMainWASetParamValAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  if (!PathHasLower("/setparamval") || RequestIsEmpty()) return;
  RunLogged("SetParamVal", [&] {
    response.ContentType = "text/xml; charset=utf-8";
    // PID and VAL are checked before the session, so a request missing them gets -4 or -5 even
    // without a valid session.
    if (!FieldListFor("PID")) {
      response.Content = "<status val=\"-4\" msg=\"no pid\"></status>";
    } else if (!FieldListFor("VAL")) {
      response.Content = "<status val=\"-5\" msg=\"no val\"></status>";
    } else {
      bool has_sessid = false;
      const std::optional<TSession> session = FindRequestSession(has_sessid);
      if (!has_sessid) {
        response.Content = "<status val=\"1\" msg=\"" + AnsiString(kNoAuth) + "\"></status>";
      } else if (!session) {
        response.Content = "<status val=\"2\" msg=\"" + AnsiString(kNoAccess) + "\"></status>";
      } else {
        TPasspState record{};
        // A PID that ParseWritePid rejects gives -1 without a store lookup. The value is parsed
        // with whole_float false here, while setparamvalatime passes true.
        const int32_t result = ParseWritePid(FieldText(*this, "PID"), record)
                                   ? WriteValue(*session, record, FieldText(*this, "VAL"), false)
                                   : -1;
        response.Content = WriteAnswer(result);
        // The data change is marked after every write attempt, whatever its result.
        WardenDLL->MarkDataChange(session->SessionId);
      }
    }
    CompleteXmlAnswer("");
  });
}

void TWebModuleMain::WebModuleMainWAsetparamvalatimeAction(web::TWebRequest&, web::TWebResponse& response,
                                                           bool&) {
  if (!PathHas("/setparamvalatime") || RequestIsEmpty()) return;
  RunLogged("setparamvalatime", [&] {
    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    if (!has_sessid) {
      // This refusal is sent before the content type is set.
      response.Content = "<status val=\"1\" msg=\"" + AnsiString(kNoAuth) + "\"></status>";
      CompleteXmlAnswer("");
      return;
    }
    response.ContentType = "text/xml; charset=utf-8";
    if (!session) {
      response.Content = "<status val=\"2\" msg=\"" + AnsiString(kNoAccess) + "\"></status>";
      CompleteXmlAnswer("");
      return;
    }
    const AnsiString seq = FieldText(*this, "SEQ"), val = FieldText(*this, "VAL"),
                     range = FieldText(*this, "RANGE"), atime = FieldText(*this, "ATIME"),
                     pid = FieldText(*this, "PID");
    TPasspState record{};
    TPasspState checked{};
    // The pid must pass both parsers: ParsePidText fills the record used for the lookup and write,
    // while ParseWritePid fills a record that is only checked.
    if (ParsePidText(pid, record) != 0 || !ParseWritePid(pid, checked) || seq.empty() || val.empty() ||
        range.empty() || atime.empty()) {
      response.Content =
          "<status val=\"-1\" msg=\"ошибка запроса, отсутствует или пуст один из параметров: pid, seq, val, "
          "range, atime\"></status>"_a;
      CompleteXmlAnswer("");
      return;
    }
    // A SEQ of "puls" in any letter case makes a pulse, and then RANGE and ATIME must also be
    // valid.
    const bool pulse = rtl::AnsiLowerCase(seq) == "puls";
    int32_t result;
    std::optional<TPasspState> stored;
    if (!Stations) {
      WriteLogLine(LogFileName, "Ошибка при обработке запроса setparamvalatime:"_a);
      WriteLogLine(LogFileName, "Хранилище текущих значений не создано"_a);
      result = -1;
    } else if (!(stored = Stations->FindPassp(record))) {
      result = 255;
    } else {
      // The checks parse into a copy, so only WriteValue fills the record that is written; RANGE
      // is parsed by the same kind as VAL.
      TPasspState probe = *stored;
      const bool val_ok = SetRecordValue(probe, stored->Kind, val, true) != TValueResult::BadValue;
      const bool range_ok =
          !pulse || SetRecordValue(probe, stored->Kind, range, true) != TValueResult::BadValue;
      // Only a pulse needs ATIME to give a delay.
      const bool atime_ok = !pulse || PulseDelayMs(atime).has_value();
      if (!val_ok) {
        WriteLogLine(LogFileName, "Ошибка при обработке запроса setparamvalatime:"_a);
        WriteLogLine(LogFileName,
                     "'" + rtl::EscapeControlChars(val) + "' is not a valid " +
                         (stored->Kind == PASSP_KIND_ANALOG ? "floating point value" : "integer value"));
      }
      // A pulse that could not complete is refused before its first write; a one-time write waits for
      // nothing and so takes no room.
      result = val_ok && range_ok && atime_ok && (!pulse || WardenDLL->PulseJobRoom(*session))
                   ? WriteValue(*session, record, val, true)
                   : -1;
    }
    // A pulse job is queued only after the first write returned 0, and the queue's result replaces
    // that 0 in the answer.
    if (result == 0) result = WardenDLL->QueuePulseWrite(*session, pid, val, range, seq, atime);
    response.Content = WriteAnswer(result);
    CompleteXmlAnswer("");
  });
}

void TWebModuleMain::WebModuleMainWArestartpollgroupAction(web::TWebRequest&, web::TWebResponse& response,
                                                           bool&) {
  // This action does not test for an empty request or a session: any path that contains
  // "/restartpollgroup" when lower-cased gets a plain-text answer.
  if (!PathHasLower("/restartpollgroup")) return;
  response.Content = RestartAnswer("restartpollgroup", [] { Stations->NeedStartPollingGroups(); });
}

void TWebModuleMain::WebModuleMainWArestartpollgroup2Action(web::TWebRequest&, web::TWebResponse& response,
                                                            bool&) {
  if (!PathHasLower("/restartpollgroup2")) return;
  // This action calls RestartPollingGroups, where the one above calls NeedStartPollingGroups; both
  // go through the busy byte.
  response.Content = RestartAnswer("restartpollgroup2", [] { Stations->RestartPollingGroups(); });
}
