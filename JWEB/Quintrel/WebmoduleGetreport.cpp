// The report action "/getreport": the report server builds a report for a period and exports it into a
// new output folder under ReportDir; the answer lists the files made.
#include <optional>

#include "Log.h"
#include "Reportbuild.h"
#include "Reportfolders.h"
#include "Reporttags.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "servers/guid.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

AnsiString Field(const TWebModuleMain& module, std::string_view name) {
  const rtl::TStringList* list = module.FieldListFor(name);
  return list ? TagParamText(*list, name) : AnsiString();
}

// kReportNotFound and 10 have their own texts; any other status, including the 12 used after an
// exception below, reads as an unknown error.
AnsiString StatusHead(int32_t status) {
  AnsiString head = "<rep status=\"" + rtl::IntToStr(status) + "\" msg=";
  if (status == kReportNotFound) return head + "\"Отчет не найден\">"_a;
  if (status == 10) return head + "\"Нет соединения с одной из БД\">"_a;
  return head + "\"Неизвестная ошибка\">"_a;
}

// Kinds whose output file takes its name from FNAME.
bool NamesAFile(int32_t ft) {
  // For these kinds FNAME must pass IsPlainFileName. Other kinds skip that check, including the -1
  // that stands for a missing or non-integer FT.
  return ft == 0 || ft == 1 || ft == 3;
}

}  // namespace

void TWebModuleMain::WebModuleMainWAgetreportAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  // Both conditions must hold; this action tests emptiness before the path.
  if (RequestIsEmpty() || !PathHas("/getreport")) return;
  bool failed = false;
  RunLogged("getreport", [&] {
    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    if (!has_sessid) return;
    response.ContentType = "text/xml; charset=utf-8";
    if (!session) {
      response.Content = "<rep status=\"2\" msg=\"нет доступа\">"_a;
      CompleteXmlAnswer("</rep>");
      return;
    }
    try {
      const AnsiString rep_id = Field(*this, "REPID");
      AnsiString file_name = Field(*this, "FNAME");
      const AnsiString from = Field(*this, "FDATE");
      const AnsiString to = Field(*this, "TDATE");
      const int32_t ft = WholeDecimal(Field(*this, "FT")).value_or(-1);
      // Expired output folders are cleared before a new one is made, and only when ReportDir is
      // set.
      if (!ReportDir.empty()) ExpireReportFolders(ReportDir);
      // Each request gets a fresh GUID, Base64-encoded, as its folder name, so requests never
      // share a folder. The same text goes back to the client as dir.
      const AnsiString dir = Base64Encode(servers::GuidToString(servers::NewGuid()));
      // For FT 1 the name is always "sheet", so the name check passes and the files come back as
      // sheet0.html, sheet1.html, and so on.
      if (ft == 1) file_name = "sheet";
      rtl::TStringList list;
      // The status stays kReportNotFound when the name is refused or the folder cannot be made.
      int32_t status = kReportNotFound;
      if (!NamesAFile(ft) || IsPlainFileName(file_name)) {
        TReportFolder folder(ReportDir, dir);
        if (folder.Ok()) status = BuildAndExportReport(rep_id, folder.Path(), file_name, from, to, ft, list);
      }
      AnsiString answer = StatusHead(status);
      if (status == kReportBuilt) {
        answer = "<rep status=\"0\" msg=\"OK\" repid=\"" + EscapeXMLText(rep_id) + "\" fdate=\"" +
                 EscapeXMLText(from) + "\" tdate=\"" + EscapeXMLText(to) + "\" dir=\"" + dir + "\">";
        const AnsiString name = EscapeXMLText(file_name);
        // One file element is written per entry the export put in list. FT 1 appends the entry's
        // index to the name; other kinds repeat the same name.
        for (int i = 0; i < list.Count(); ++i) {
          const AnsiString file = ft == 1 ? name + rtl::IntToStr(i) + ".html" : name;
          answer += "<file name=\"" + file + "\" desc=\"" + EscapeXMLText(list[i]) + "\"/>";
        }
      }
      response.Content = std::move(answer);
      CompleteXmlAnswer("</rep>");
    } catch (...) {
      // The flag lets the code after RunLogged replace a half-built answer; the rethrow lets
      // RunLogged log the failure.
      failed = true;
      throw;
    }
  });
  if (failed) {
    // Logged above; the client still gets a closed answer.
    response.ContentType = "text/xml; charset=utf-8";
    // This content is set after RunLogged has returned, so it is converted to UTF-8 here directly.
    response.Content = AnsiToUtf8Text(StatusHead(12) + "</rep>");
  }
}
