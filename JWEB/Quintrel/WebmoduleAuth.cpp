// The log-in action "/auth": logs a user in through the user-rights library or restores a session.
#include "Reqfields.h"
#include "Textcodecs.h"
#include "Wardendll.h"
#include "Webmodule.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// Ends the auth element. It holds the server's current time in AnswerTimeFormat and the time zone
// bias the caller passes, then the end tag, so each of the four forms below is a complete element.
AnsiString TimeAttributes(int32_t stzone) {
  return " stime=\"" + rtl::FormatDateTime(AnswerTimeFormat, rtl::Now()) + "\" stzone=\"" +
         rtl::IntToStr(stzone) + "\"></auth>";
}

AnsiString Status(int32_t status) {
  return "<auth status=\"" + rtl::IntToStr(status) + "\"";
}

// The four forms of the auth element.
AnsiString FormA(const AnsiString& new_sessid, int32_t stzone) {
  // FormA answers an accepted log-in; the caller has already Base64-encoded the library's session
  // id.
  return Status(0) + " msg=\"OK\" newsessid=\"" + new_sessid + "\"" + TimeAttributes(stzone);
}
AnsiString FormB(const AnsiString& sessid, int32_t stzone) {
  // FormB answers a restored session by echoing the client's own SESSID text, which the caller has
  // escaped.
  return Status(0) + " msg=\"\" newsessid=\"" + sessid + "\"" + TimeAttributes(stzone);
}
AnsiString FormC(int32_t status, std::string_view msg, int32_t stzone) {
  // FormC carries a refusal status with its message; the message is put in unescaped, so only the
  // fixed texts below are passed.
  return Status(status) + " msg=\"" + AnsiString(msg) + "\" newsessid=\"\"" + TimeAttributes(stzone);
}
AnsiString FormD(int32_t stzone) {
  // FormD, with status 1, answers a request that lacks the fields its command needs.
  return Status(1) + " msg=\"" + AnsiString("ошибка авторизации"_a) + "\" newsessid=\"\"" +
         TimeAttributes(stzone);
}

constexpr auto kWrongPassword = "Неверное имя пользователя или пароль, попробуйте еще раз"_a;
constexpr auto kNotRestored = "не удалось восстановить предыдущую сессию"_a;
constexpr auto kLockedOut = "Превышено количество попыток ввода пароля, повторите позже"_a;

}  // namespace

void TWebModuleMain::WebModuleMainWAAuthAction(web::TWebRequest& request, web::TWebResponse& response,
                                               bool&) {
  // Without the user-rights library loaded, the action answers nothing.
  if (!WardenDLL) return;
  if (!PathHasLower("/auth") || RequestIsEmpty()) return;
  const rtl::TStringList* com_list = FieldListFor("COM");
  // A request without COM is left unanswered by this action.
  if (!com_list) return;

  RunLogged("Auth", [&] {
    const int32_t stzone = rtl::CurrentTimeZoneBias();
    const rtl::TStringList* ip_list = FieldListFor("IPVAR");
    const AnsiString ip_var = ip_list ? TagParamText(*ip_list, "IPVAR") : AnsiString();
    response.ContentType = "text/xml; charset=utf-8";
    response.Content = "<result>";

    AnsiString auth;
    AnsiString user_name;  // of an accepted log-in or a restored session
    // COM is compared upper-cased, so "auth" also logs in; any other COM is taken as a restore of
    // the session named in SESSID.
    if (rtl::AnsiUpperCase(TagParamText(*com_list, "COM")) == "AUTH") {
      const rtl::TStringList* user_list = FieldListFor("USER");
      const rtl::TStringList* pass_list = FieldListFor("PASS");
      if (!user_list || !pass_list) {
        auth = FormD(stzone);
      } else {
        // The user name arrives in UTF-8 and is converted to the ANSI code page before the library
        // sees it; the password is passed as received.
        const AnsiString user = Utf8ToAnsiText(TagParamText(*user_list, "USER"));
        const AnsiString password = TagParamText(*pass_list, "PASS");
        const rtl::TStringList* hash_list = FieldListFor("HASH");
        // A missing HASH field, or one whose integer is 0, leaves the flag false.
        const bool hash_flag = hash_list && TagParamInt(*hash_list, "HASH") != 0;
        const TLoginResult r =
            WardenDLL->LogIn(user, password, hash_flag, request.UserAgent(), ip_var, request.RemoteAddr());
        // Only an accepted log-in records the user name. A locked-out account gets its own status
        // and message, and any other status is answered as a wrong name or password.
        if (r.Status == AuthOk) {
          auth = FormA(Base64Encode(r.SessionId), stzone);
          user_name = user;
        } else if (r.Status == AuthLockedOut)
          auth = FormC(AuthLockedOut, kLockedOut, stzone);
        else
          auth = FormC(AuthRefused, kWrongPassword, stzone);
      }
    } else {
      const rtl::TStringList* sess_list = FieldListFor("SESSID");
      if (!sess_list) {
        auth = FormD(stzone);
      } else {
        const AnsiString sessid = TagParamText(*sess_list, "SESSID");
        const TRestoreResult r =
            WardenDLL->Restore(Base64Decode(sessid), request.UserAgent(), ip_var, request.RemoteAddr());
        if (r.Status == AuthOk) {
          auth = FormB(EscapeXMLText(sessid), stzone);
          user_name = r.UserName;
        } else
          auth = FormC(AuthRestoreRefused, kNotRestored, stzone);
      }
    }
    response.Content += auth;
    // The schema list is added only after an accepted log-in or restore, and only when the library
    // builds it; otherwise the answer has no shemas element.
    if (!user_name.empty()) {
      AnsiString shemas = "<shemas>";
      if (WardenDLL->BuildShemasXML(shemas, user_name)) response.Content += shemas + "</shemas>";
    }
    // All text up to here is in the ANSI code page; it is converted to UTF-8 once, with the
    // closing tag.
    CompleteXmlAnswer("</result>");
  });
}
