// The event list action "/eventlist": events of a time range, or the change feed after a client's last
// change number, from the default events database.
#include "Bdlistevents.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// The head of a refusal carries no lines; the message goes in unescaped, so callers pass only
// fixed texts.
AnsiString StatusHead(int32_t status, const AnsiString& msg) {
  return "<eventlist status=\"" + rtl::IntToStr(status) + "\" msg=\"" + msg + "\">";
}

// The field's value, or empty when the request does not have it.
AnsiString FieldText(const rtl::TStringList* list, std::string_view name) {
  return list ? TagParamText(*list, name) : AnsiString();
}

// Entries of a repeated field in request order, up to the first empty one.
void ReadArrayField(const rtl::TStringList* list, std::string_view name, rtl::TStringList& out) {
  // A field the request lacks leaves out untouched. The index rises by one after each read, so
  // entries keep request order.
  if (!list) return;
  int index = 0;
  for (AnsiString value = NextArrayField(*list, name, index); !value.empty();
       value = NextArrayField(*list, name, ++index))
    out.Add(value);
}

}  // namespace

void TWebModuleMain::WebModuleMainWAeventlistAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  // PathHas matches the path as received, so this action, unlike "/auth", does not match other
  // letter cases.
  if (!PathHas("/eventlist") || RequestIsEmpty()) return;
  RunLogged("eventlist", [&] {
    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    // Without SESSID the action writes nothing, not even the content type; a SESSID naming no
    // session gets status 2 below.
    if (!has_sessid) return;
    response.ContentType = "text/xml; charset=utf-8";
    const rtl::TStringList* from_list = FieldListFor("FROMDATE");
    const rtl::TStringList* to_list = FieldListFor("TODATE");
    // The checks run in order: session, then fromdate, then todate. The first failure gives a head
    // with no lines, closed by CompleteXmlAnswer at the end.
    if (!session) {
      response.Content = StatusHead(2, "нет доступа"_a);
    } else if (!from_list) {
      response.Content = StatusHead(3, "не задано поле fromdate"_a);
    } else if (!to_list) {
      response.Content = StatusHead(3, "не задано поле todate"_a);
    } else {
      // Only a request that passes every check updates the session's last-access time.
      WardenDLL->TouchSession(session->SessionId);
      const AnsiString from = TagParamText(*from_list, "FROMDATE");
      const AnsiString to = TagParamText(*to_list, "TODATE");
      const AnsiString type = FieldText(FieldListFor("TYPE"), "TYPE");
      // A FROMPOINT that is missing or not an integer becomes 0.
      const int32_t from_point = rtl::StrToIntDef(FieldText(FieldListFor("FROMPOINT"), "FROMPOINT"), 0);
      const AnsiString sort = FieldText(FieldListFor("SORT"), "SORT");
      const AnsiString stype = FieldText(FieldListFor("STYPE"), "STYPE");
      const AnsiString limits = FieldText(FieldListFor("LIMITS"), "LIMITS");
      const AnsiString limitc = FieldText(FieldListFor("LIMITC"), "LIMITC");
      rtl::TStringList filters, columns;
      ReadArrayField(FieldListFor("FILTER[]"), "FILTER[]", filters);
      ReadArrayField(FieldListFor("COLUMN[]"), "COLUMN[]", columns);

      TBDListEvents context;
      int32_t change_point = 0, status = 0, count = 0;
      uint8_t part = 0;
      AnsiString msg;
      // GetEventList fills change_point, status, msg, count and part through reference parameters,
      // so the head can only be built after it returns.
      AnsiString lines = GetEventList(context, type, IsGetEventChange, from_point, change_point,
                                      ParseDateTimeText(from), ParseDateTimeText(to), filters, columns, sort,
                                      stype, limits, limitc, status, msg, count, part);
      // The echoed limits default to 0 and limitc to 1000 when missing or not integers. The
      // client's type, from and to are escaped; msg goes in as GetEventList returned it.
      const AnsiString head = rtl::Format(
          "<eventlist type=\"%s\" status=\"%d\" msg=\"%s\" frompoint=\"%d\" topoint=\"%d\" reqtime=\"%s\" "
          "fromdate=\"%s\" todate=\"%s\" part=\"%d\" limits=\"%d\" limitc=\"%d\" count=\"%d\">",
          EscapeXMLText(type).c_str(), status, msg.c_str(), from_point, change_point,
          rtl::FormatDateTime(AnswerTimeFormat, rtl::Now()).c_str(), EscapeXMLText(from).c_str(),
          EscapeXMLText(to).c_str(), part, rtl::StrToIntDef(limits, 0), rtl::StrToIntDef(limitc, 1000),
          count);
      // The lines are the bulk of the answer: they become it, with the head put before them.
      response.Content = std::move(lines);
      // Inserting at 0 moves the lines once within their own buffer instead of copying them into a
      // new string.
      response.Content.insert(0, head);
    }
    // Every branch that has a session reaches this point, so each such answer is closed and
    // converted to UTF-8 here.
    CompleteXmlAnswer("</eventlist>");
  });
}
