// The extension's web module: the action table, the start-up that the first instance runs and the
// tear-down that the last one runs, and the conventions every action shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Wardendll.h"
#include "rtl/ansistring.h"
#include "rtl/stringlist.h"
#include "web/pageproducer.h"
#include "web/webmodule.h"

// Process-wide state, written by the start-up under its lock and by the tear-down.
extern bool ExtensionStarted;
extern rtl::AnsiString LogFileName;
extern rtl::AnsiString IniFileName;
extern rtl::AnsiString ComputerName;
extern rtl::AnsiString HostName;
extern rtl::AnsiString BaseURL;
extern rtl::AnsiString ProjectPath;
extern int32_t HistrelState;
extern std::unique_ptr<rtl::TStringList> EventColumns;
extern const rtl::AnsiString AnswerTimeFormat;

// The application object's title, as the live-data binding names the program in its log texts.
rtl::AnsiString ApplicationTitle();

// The root-relative path of the site's project folder ("/" + folder, "\" written as "/"; empty for no
// folder), so that links work on whatever host, port and scheme the page was served from.
rtl::AnsiString MakeBaseURL(const rtl::AnsiString& project_dir);

void ReadComputerName();
void ReadHostName();

class TWebModuleMain : public web::TWebModule {
 public:
  TWebModuleMain();
  ~TWebModuleMain() override;

  web::TPageProducer PageProducer1;

  // Request conventions shared by the actions.
  const rtl::TStringList* FieldListFor(std::string_view name) const;
  bool RequestIsEmpty() const;
  // The path, lower-cased, contains the action path in lower case.
  bool PathHasLower(std::string_view action_path) const;
  // The path as received contains the action path as written.
  bool PathHas(std::string_view action_path) const;
  // The path equals the action path exactly, letters' case included.
  bool PathIs(std::string_view action_path) const;
  // Reads "SESSID" and "IPVAR" and looks the session up; has_sessid tells whether "SESSID" was given.
  // Leaves the session's last-access time alone: each action says when that changes.
  std::optional<TSession> FindRequestSession(bool& has_sessid) const;
  // Appends the closing tag and converts the whole answer to UTF-8, when the content is not empty.
  void CompleteXmlAnswer(std::string_view closing_tag);
  // Runs an action's work catching every exception and logging it under the handler's name; an XML
  // answer left unconverted by an exception is converted on the way out.
  void RunLogged(std::string_view handler_name, const std::function<void()>& work);

 private:
  void WebModuleCreate();
  void RunStartUp();
  void WebModuleDestroy();

  void WebModuleMainWACFGAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWATestAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAShowPageAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAAuthAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAgetshemaAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAParamValAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWASetParamValAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAsetparamvalatimeAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWArestartpollgroupAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWArestartpollgroup2Action(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAgetsesslistAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAwritesessAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAparaminfoAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAparamreplaceAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAparamhistAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAeventlistAction(web::TWebRequest&, web::TWebResponse&, bool&);
  void WebModuleMainWAgetreportAction(web::TWebRequest&, web::TWebResponse&, bool&);

  bool xml_converted_ = false;
};
