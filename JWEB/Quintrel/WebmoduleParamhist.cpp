// The history action "/paramhist": archived values of parameters for a time range.
#include <utility>

#include "Histrel_dll.h"
#include "Log.h"
#include "Paramhist.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

AnsiString StatusHead(int32_t status, const AnsiString& msg) {
  return "<paramhist status=\"" + rtl::IntToStr(status) + "\" msg=\"" + msg + "\">";
}

AnsiString ReadingHead(int32_t status, const AnsiString& msg, const AnsiString& from, const AnsiString& to) {
  return "<paramhist status=\"" + rtl::IntToStr(status) + "\" msg=\"" + msg + "\" reqtime=\"" +
         rtl::FormatDateTime(AnswerTimeFormat, rtl::Now()) + "\" fromdate=\"" + EscapeXMLText(from) +
         "\" todate=\"" + EscapeXMLText(to) + "\">";
}

// A read that throws (a "DBPIDS[]" value that is no integer) is logged as the handler logs its failures
// and answered as a failed read, so that the client still gets a complete answer.
AnsiString ReadGuarded(const AnsiString& type, const rtl::TStringList& fields, const AnsiString& from,
                       const AnsiString& to, int32_t& status, AnsiString& msg, std::string_view alias,
                       const THistWrite& write) {
  try {
    return GetParamHist(type, fields, from, to, status, msg, alias, write);
  } catch (const rtl::Exception& e) {
    WriteLogLine(LogFileName, "Ошибка при обработке запроса paramhist:"_a);
    WriteLogLine(LogFileName, rtl::EscapeControlChars(e.Message()));  // it quotes the client's field
    msg = e.Message();
  } catch (...) {
    WriteLogLine(LogFileName, "Неизвестная ошибка при обработке запроса paramhist"_a);
    msg = "Неизвестная ошибка при обработке запроса paramhist"_a;
  }
  status = 10;
  return {};
}

}  // namespace

void TWebModuleMain::WebModuleMainWAparamhistAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  if (RequestIsEmpty() || !PathHas("/paramhist")) return;
  RunLogged("paramhist", [&] {
    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    if (!has_sessid) return;
    response.ContentType = "text/xml; charset=utf-8";
    const rtl::TStringList* from_list = FieldListFor("FROMDATE");
    const rtl::TStringList* to_list = FieldListFor("TODATE");
    if (!session) {
      response.Content = StatusHead(2, "нет доступа"_a);
    } else if (!Tagsmith) {
      response.Content = StatusHead(6, "нет доступа к библиотеке Tagsmith.dll"_a);
    } else if (!Stations) {
      response.Content = StatusHead(7, "нет доступа к библиотеке Feedlink.dll"_a);
    } else if (HistrelState != 0) {
      response.Content = StatusHead(8, "нет доступа к библиотеке Histrel.dll"_a);
    } else if (!from_list) {
      response.Content = StatusHead(3, "не задано поле fromdate"_a);
    } else if (!to_list) {
      response.Content = StatusHead(3, "не задано поле todate"_a);
    } else {
      WardenDLL->TouchSession(session->SessionId);
      const AnsiString from = TagParamText(*from_list, "FROMDATE");
      const AnsiString to = TagParamText(*to_list, "TODATE");
      const rtl::TStringList* type_list = FieldListFor("TYPE");
      const AnsiString type = type_list ? TagParamText(*type_list, "TYPE") : AnsiString("full");
      const rtl::TStringList* dbpids = FieldListFor("DBPIDS[]");
      const rtl::TStringList* pids = FieldListFor("PIDS[]");
      int32_t status = 0;
      AnsiString msg;
      AnsiString lines;
      // A long answer goes out block by block while it is read. Its head waits for the first block, so
      // that a database that fails before then still gives the failure head.
      bool streaming = false;
      bool refused = false;  // the client took no more; the read stopped for that, not for a failure
      size_t msg_at_start = 0;
      const THistWrite write = [&](AnsiString& block) {
        if (!streaming) {
          streaming = true;
          msg_at_start = msg.size();
          if (status != 0) response.Content = ReadingHead(status, EscapeXMLText(msg), from, to);
          block.insert(0, response.Content);
          response.Content.clear();
        }
        std::string utf8 = AnsiToUtf8InPlace(std::move(block));
        refused = !response.SendContentPart(utf8);
        block = std::move(utf8);  // its buffer serves the next block
        return !refused;
      };
      if (dbpids) {
        const rtl::TStringList* alias_list = FieldListFor("DBALIAS");
        const AnsiString alias = alias_list ? TagParamText(*alias_list, "DBALIAS") : AnsiString();
        if (alias.empty()) {
          response.Content = StatusHead(3, "не задано поле dbalias"_a);
          CompleteXmlAnswer("</paramhist>");
          return;
        }
        response.Content = ReadingHead(0, "OK", from, to);
        lines = ReadGuarded(type, *dbpids, from, to, status, msg, alias, write);
      } else if (pids) {
        response.Content = ReadingHead(0, "OK", from, to);
        lines = ReadGuarded(type, *pids, from, to, status, msg, "", write);
      } else {
        response.Content = StatusHead(3, "не задано поле pids[]"_a);
        CompleteXmlAnswer("</paramhist>");
        return;
      }
      if (streaming) {
        if (msg.size() > msg_at_start) {
          // The head went out before this failure: the log tells it, and the answer stays unclosed so
          // that a client cannot take it for whole.
          if (!refused) WriteLogLine(LogFileName, rtl::EscapeControlChars(msg.substr(msg_at_start)));
          response.Content = AnsiToUtf8InPlace(std::move(lines));
        } else {
          response.Content = AnsiToUtf8InPlace(std::move(lines) + "</paramhist>");
        }
        xml_converted_ = true;
        return;
      }
      if (status != 0) response.Content = ReadingHead(status, EscapeXMLText(msg), from, to);
      // The lines can be large: the head goes in front of them rather than the lines after a copy.
      lines.insert(0, response.Content);
      response.Content = std::move(lines);
    }
    CompleteXmlAnswer("</paramhist>");
  });
}
