// The session list actions: "/getsesslist" for a logged-in user and the diagnostics page "/writesess".
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "Qvdatetime.h"
#include "Settings.h"
#include "Stationlist.h"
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

AnsiString LocalText(rtl::TDateTime utc) {
  return rtl::FormatDateTime(AnswerTimeFormat, UTCToLocalTime(utc));
}

AnsiString Attr(std::string_view name, const AnsiString& value) {
  return " " + AnsiString(name) + "=\"" + value + "\"";
}

// 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6.
bool IsLoopbackAddress(const AnsiString& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

void TWebModuleMain::WebModuleMainWAgetsesslistAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  if (!PathHasLower("/getsesslist") || RequestIsEmpty() || !FieldListFor("SESSID")) return;
  RunLogged("getsesslist", [&] {
    bool has_sessid = false;
    const std::optional<TSession> own = FindRequestSession(has_sessid);
    response.ContentType = "text/xml; charset=utf-8";
    if (!own) {
      response.Content = AnsiString("<sesslist status=\"2\" msg=\"нет доступа\"></sesslist>"_a);
      CompleteXmlAnswer("");
      return;
    }
    rtl::TStringList lines;
    lines.Add("<sesslist status=\"0\" msg=\"OK\">");
    // An error ends the lines where it happened; the closing line still goes out.
    try {
      for (const TSession& s : WardenDLL->Sessions()) {
        const bool is_own = s.SessionId == own->SessionId;
        lines.Add("<sess" + Attr("id", is_own || ViewOtherIDSess ? Base64Encode(s.SessionId) : AnsiString()) +
                  Attr("user", EscapeXMLText(s.UserName)) +
                  Attr("ip", is_own || ViewOtherIP ? EscapeXMLText(s.RemoteAddr) : AnsiString()) +
                  Attr("ipvar", is_own || ViewOtherIP ? EscapeXMLText(s.IpVar) : AnsiString()) +
                  Attr("agent", EscapeXMLText(s.UserAgent)) + Attr("timec", LocalText(s.CreateTime)) +
                  Attr("timeu", LocalText(s.LastAccessTime)) + "/>");
      }
    } catch (...) {
    }
    lines.Add("</sesslist>");
    response.Content = lines.Text();
    CompleteXmlAnswer("");
  });
}

void TWebModuleMain::WebModuleMainWAwritesessAction(web::TWebRequest& request, web::TWebResponse& response,
                                                    bool& handled) {
  // Every session's user, agent and addresses, without a session: for the host alone. The host has
  // already put the client a trusted proxy names in REMOTE_ADDR. Anyone else is answered as for a path
  // that is not served, so the page does not even show that it exists.
  if (!IsLoopbackAddress(request.RemoteAddr())) {
    handled = false;
    return;
  }
  if (!PathHas("/writesess")) return;
  RunLogged("writesess", [&] {
    // The sessions are copied out before the journal statistics, which may wait for a comparison.
    const std::vector<TSession> sessions = WardenDLL ? WardenDLL->Sessions() : std::vector<TSession>();
    const int32_t snapshots = Stations ? Stations->GetSnapshotCount() : 0;
    rtl::TStringList lines;
    lines.Add("<sessinfo" + Attr("count", rtl::IntToStr(static_cast<int64_t>(sessions.size()))) +
              Attr("countss", rtl::IntToStr(snapshots)) +
              Attr("currentss", rtl::IntToStr(Stations ? Stations->LastNumber() : 0)) +
              Attr("countpassp", rtl::IntToStr(Stations ? Stations->GetPasspCount() : 0)) +
              Attr("begtimecompare", rtl::FormatDateTime(AnswerTimeFormat, BegTimeCompare.load())) +
              Attr("endtimecompare", rtl::FormatDateTime(AnswerTimeFormat, EndTimeCompare.load())) +
              Attr("flagcompare", CompareBusy.load() ? "1" : "0") + ">");
    try {
      for (const TSession& s : sessions)
        lines.Add("<sess id=\"\"" + Attr("user", EscapeXMLText(s.UserName)) +
                  Attr("agent", EscapeXMLText(s.UserAgent)) + Attr("addrip", EscapeXMLText(s.IpVar)) +
                  Attr("remoteaddr", EscapeXMLText(s.RemoteAddr)) +
                  Attr("timecreatesessutc", LocalText(s.CreateTime)) +
                  Attr("timelastchangedatautc", LocalText(s.LastChangeDataTime)) +
                  Attr("timelastquerydatautc", LocalText(s.LastQueryDataTime)) +
                  Attr("timelastaccessutc", LocalText(s.LastAccessTime)) + "/>");
    } catch (...) {
    }
    if (Stations) Stations->GetPollingInfoXML(&lines);
    lines.Add("</sessinfo>");
    response.ContentType = "text/xml; charset=utf-8";
    response.Content = lines.Text();
    CompleteXmlAnswer("");
  });
}
