// The parameter description actions: "/paraminfo" describes passports from the catalogue, "/paramreplace"
// tells which passport each passport's path leads to once its pieces are rewritten.
#include <charconv>
#include <cstring>
#include <vector>

#include "Da_types.h"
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
#include "rtl/stringlist.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// A null text pointer from the catalogue becomes an empty text.
AnsiString CText(const char* text) {
  return text ? AnsiString(text) : AnsiString();
}

// Fixed notation with "." whatever the locale; a negative count of digits means six, as in "%.*f".
AnsiString LimitText(float value, int32_t digits) {
  // When the requested digits do not fit the buffer, to_chars reports an error and the text is
  // "0". For example, 1.5 with 2 digits gives "1.50".
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                               std::chars_format::fixed, digits < 0 ? 6 : digits);
  return r.ec == std::errc() ? AnsiString(buffer, r.ptr) : AnsiString("0");
}

AnsiString Attr(std::string_view name, const AnsiString& value) {
  return " " + AnsiString(name) + "=\"" + value + "\"";
}

AnsiString FieldText(const TWebModuleMain& module, std::string_view name) {
  const rtl::TStringList* list = module.FieldListFor(name);
  return list ? TagParamText(*list, name) : AnsiString();
}

// Every piece before a bar, empty ones too; the rest after the last bar only when it is not empty.
std::vector<AnsiString> SplitPieces(const AnsiString& text) {
  std::vector<AnsiString> pieces;
  size_t start = 0;
  // Example: "a||b|" gives "a", "", "b"; "a|" gives only "a"; an empty text gives no pieces.
  for (size_t bar = text.find('|'); bar != AnsiString::npos; bar = text.find('|', start)) {
    pieces.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// The pid texts of a repeated field, up to the first empty one or the first that does not parse.
template <typename Each>
void ForEachPid(const rtl::TStringList& fields, std::string_view name, Each each) {
  // A pid that ParsePidText rejects ends the walk, so valid pids after it are not described.
  for (int index = 0;; ++index) {
    const AnsiString text = NextArrayField(fields, name, index);
    if (text.empty()) return;
    // The state is zeroed before each parse so that no field of the previous pid carries over.
    TPasspState passp{};
    if (ParsePidText(text, passp) != 0) return;
    each(passp);
  }
}

AnsiString InfoLine(const TPasspState& passp) {
  // The lock is held across every catalogue call that builds the line, because the texts the
  // catalogue returns stay valid only until its next call.
  const auto lock = Tagsmith->Lock();
  const AnsiString pid = PidText(passp);
  const AnsiString number = rtl::IntToStr(static_cast<int32_t>(passp.Number));
  TPassportInfo info{};
  // A passport the catalogue does not know still gets a line, with "?" in place of its texts and
  // no limits, path, zone or device group.
  if (!Tagsmith->SPGETPASSPORTINFORMATION(&passp, &info))
    return "<param pid=\"" + pid + "\" pstation=\"?\" ptype=\"?\" pgroup=\"?\" pident=\"" + number +
           "\" pcipher=\"?\" pname=\"?\" pmeasure=\"?\"/>";
  // NuberOfDigits is read once, so all six limits share one precision.
  const int32_t digits = NuberOfDigits;
  // The catalogue's texts live until its next call: this line is made of them before the next one.
  AnsiString line =
      "<param" + Attr("pid", pid) + Attr("pstation", EscapeXMLText(CText(info.StationName))) +
      Attr("ptype", EscapeXMLText(CText(info.TypeName))) +
      Attr("pgroup", EscapeXMLText(CText(info.GroupName))) + Attr("pident", number) +
      Attr("pcipher", EscapeXMLText(CText(info.Cipher))) +
      Attr("pname", EscapeXMLText(CText(info.ParamName))) +
      Attr("pmeasure", EscapeXMLText(CText(info.Measure))) +
      Attr("psscope", LimitText(info.ScaleLow, digits)) + Attr("pescope", LimitText(info.ScaleHigh, digits)) +
      Attr("psnear", LimitText(info.WarnLow, digits)) + Attr("penear", LimitText(info.WarnHigh, digits)) +
      Attr("pscrash", LimitText(info.AlarmLow, digits)) + Attr("pecrash", LimitText(info.AlarmHigh, digits));
  const char* path = nullptr;
  // Here a nonzero result means the path was given, while for GETZONENAME below zero means the
  // zone was given. On failure the attribute is still written, empty.
  line += Attr("ppath", Tagsmith->GET_PATH_BY_PASSPORT(&passp, &path) != 0 ? EscapeXMLText(CText(path)) : "");
  const char* zone = nullptr;
  line += Attr("pzone", Tagsmith->GETZONENAME(&passp, &zone) == 0 ? EscapeXMLText(CText(zone)) : "");
  // The library writes the device group into this buffer through group_buffer. The last byte is
  // set to zero afterwards so the text ends inside the buffer even if the library fills it.
  char group[TAGSMITH_DEVGROUP_BUFFER] = {};
  char* group_buffer = group;
  int32_t value1 = 0, value2 = 0;
  const bool has_group = Tagsmith->GETDEVGROUPNAME(&passp, &group_buffer, &value1, &value2);
  group[sizeof group - 1] = '\0';
  line += Attr("pdgroup", has_group ? EscapeXMLText(AnsiString(group)) : "");
  return line + "/>";
}

// The passport's full path as the catalogue gives it, or none.
std::optional<AnsiString> FullPath(const TPasspState& passp) {
  // The caller holds the catalogue lock. For example, path "A\B" with cipher "C" gives "A\B\C".
  TPassportInfo info{};
  if (!Tagsmith->SPGETPASSPORTINFORMATION(&passp, &info)) return std::nullopt;
  const AnsiString cipher = CText(info.Cipher);
  const char* path = nullptr;
  if (Tagsmith->GET_PATH_BY_PASSPORT(&passp, &path) == 0) return std::nullopt;
  return CText(path) + "\\" + cipher;
}

AnsiString WriteParamInfoList(const rtl::TStringList& fields) {
  AnsiString lines;
  // Each described passport becomes one line ending in CRLF.
  ForEachPid(fields, "PARAMS[]", [&](const TPasspState& passp) { lines += InfoLine(passp) + "\r\n"; });
  return lines;
}

AnsiString ReadPidPairs(const rtl::TStringList& fields, const std::vector<AnsiString>& from,
                        const std::vector<AnsiString>& to) {
  AnsiString lines;
  ForEachPid(fields, "PIDS[]", [&](const TPasspState& passp) {
    // The lock covers the path lookup and every rewrite lookup for this passport.
    const auto lock = Tagsmith->Lock();
    std::optional<AnsiString> path = FullPath(passp);
    if (!path) return;
    // The rewrites pile up on one path. Each pair replaces the first match only, and the next pair
    // searches the already rewritten path. Each rewrite that the catalogue finds adds a line, so
    // one passport can give several. Example: path "S1\P" with from "S1|P" and to "S2|Q" gives
    // "S2\P", then "S2\Q".
    for (size_t i = 0; i < from.size(); ++i) {
      // Empty from pieces are skipped, as are pieces with no to piece at the same index.
      if (from[i].empty() || i >= to.size()) continue;
      const size_t at = path->find(from[i]);
      if (at == AnsiString::npos) continue;
      path->replace(at, from[i].size(), to[i]);
      TPasspState found{};
      if (Tagsmith->GETPASSPORTBYFULLPATH(path->c_str(), &found))
        lines += "<pid fid=\"" + PidText(passp) + "\" tid=\"" + PidText(found) + "\"/>\r\n";
    }
  });
  return lines;
}

}  // namespace

void TWebModuleMain::WebModuleMainWAparaminfoAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  // Requests without SESSID are left alone before any work starts.
  if (!PathHasLower("/paraminfo") || RequestIsEmpty() || !FieldListFor("SESSID")) return;
  RunLogged("paraminfo", [&] {
    bool has_sessid = false;
    const std::optional<TSession> session = FindRequestSession(has_sessid);
    response.ContentType = "text/xml; charset=utf-8";
    if (!session) {
      response.Content = AnsiString("<paramsinfo status=\"2\" msg=\"нет доступа\"></paramsinfo>"_a);
      // The refusal text already holds its closing tag, so an empty tag only triggers the UTF-8
      // conversion.
      CompleteXmlAnswer("");
      return;
    }
    response.Content = "<paramsinfo status=\"0\" msg=\"OK\">";
    // Without the catalogue or the store, the answer is an OK head with no param lines.
    if (Tagsmith && Stations) {
      if (const rtl::TStringList* params = FieldListFor("PARAMS[]")) {
        WardenDLL->TouchSession(session->SessionId);
        response.Content += WriteParamInfoList(*params);
      } else {
        // Without PARAMS[] a single param element with empty attributes is sent, and the session's
        // access time is left alone.
        response.Content +=
            "<param pid=\"\" pstation=\"\" ptype=\"\" pgroup=\"\" pident=\"\" pcipher=\"\" pname=\"\" "
            "pmeasure=\"\"/>";
      }
    }
    CompleteXmlAnswer("</paramsinfo>");
  });
}

// No catch here: a failure goes to the framework's error page.
void TWebModuleMain::WebModuleMainWAparamreplaceAction(web::TWebRequest&, web::TWebResponse& response,
                                                       bool&) {
  if (!PathHas("/paramreplace") || RequestIsEmpty()) return;
  // The arrival time is taken before the session lookup and the catalogue work, and is echoed as
  // reqtime.
  const rtl::TDateTime reqtime = rtl::Now();
  if (!FieldListFor("SESSID")) return;
  bool has_sessid = false;
  const std::optional<TSession> session = FindRequestSession(has_sessid);
  response.ContentType = "text/xml; charset=utf-8";
  if (!session) {
    response.Content = AnsiString("<replace status=\"2\" msg=\"нет доступа\"></replace>"_a);
    CompleteXmlAnswer("");
    return;
  }
  const AnsiString fpath = Utf8ToAnsiText(FieldText(*this, "FPATH"));
  const AnsiString tpath = Utf8ToAnsiText(FieldText(*this, "TPATH"));
  if (!Tagsmith) return;
  const rtl::TStringList* pids = FieldListFor("PIDS[]");
  // Both paths are split on bars into lists of pieces matched by index. A request without PIDS[]
  // gets an OK answer with no lines.
  const AnsiString lines = pids ? ReadPidPairs(*pids, SplitPieces(fpath), SplitPieces(tpath)) : AnsiString();
  // todatetime is taken after the lookups while reqtime is the arrival time, so the two bracket
  // the work.
  response.Content = "<replace status=\"0\" msg=\"OK\"" + Attr("fpath", EscapeXMLText(fpath)) +
                     Attr("tpath", EscapeXMLText(tpath)) +
                     Attr("todatetime", rtl::FormatDateTime(AnswerTimeFormat, rtl::Now())) +
                     Attr("reqtime", rtl::FormatDateTime(AnswerTimeFormat, reqtime)) + ">" + lines;
  CompleteXmlAnswer("</replace>");
}
