/*
 * Starts up and tears down the web extension once per process, and routes request paths to handler
 * methods. The first instance created runs the start-up under a shared mutex. It finds its own
 * library file, derives the log and settings files from it, reads the settings, binds the outside
 * libraries into globals and prepares the site's temp folders. The last instance destroyed writes
 * the live-data counter back to the settings file and releases those globals. Each handler runs
 * with xml_converted_ reset. RunLogged and CompleteXmlAnswer share that flag, so an answer is
 * converted from cp1251 to UTF-8 at most once per request.
 */
#include "Webmodule.h"

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "Histrel_dll.h"
#include "Log.h"
#include "Reqfields.h"
#include "Settings.h"
#include "Settingscheck.h"
#include "Stationlist.h"
#include "Stderrecho.h"
#include "Tagsmithdll.h"
#include "Textcodecs.h"
#include "Workwithtempfiles.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/inifile.h"
#include "rtl/paths.h"
#include "web/application.h"

using rtl::AnsiString;
using rtl::operator""_a;

// Set under the lifecycle mutex before the start-up runs and cleared at tear-down; while it is
// true, a newly created instance skips the start-up.
bool ExtensionStarted = false;
AnsiString LogFileName;
AnsiString IniFileName;
AnsiString ComputerName;
AnsiString HostName;
AnsiString BaseURL;
AnsiString ProjectPath;
// -1 when not every history function could be bound; otherwise the code that the library's
// Initialize returned, where 0 is success.
int32_t HistrelState = 0;
std::unique_ptr<rtl::TStringList> EventColumns;
const AnsiString AnswerTimeFormat = "yyyy-mm-dd hh:nn:ss.zzz";

namespace {

// Guards the start-up, the tear-down and the count of live instances.
std::mutex g_lifecycle_mutex;
// Raised only after WebModuleCreate succeeds and lowered by WebModuleDestroy; only the instance
// that brings it to zero tears down.
int g_live_instances = 0;
// Guards against a second tear-down once the count has reached zero.
bool g_torn_down = false;

// A library path longer than this is returned as empty, and RunStartUp then does nothing.
constexpr size_t kMaxModulePath = 300;

void Log(std::string_view message) {
  WriteLogLine(LogFileName, message);
}

// The file of the library that holds this code, or empty when it cannot be had.
AnsiString OwnLibraryPath() {
  Dl_info info{};
  // dladdr on the address of this function finds the shared object that contains it; realpath
  // resolves links, and the raw name is used when that fails.
  if (!dladdr(reinterpret_cast<void*>(&OwnLibraryPath), &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  const char* path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  AnsiString text = rtl::Utf8ToCp1251(path);
  if (text.size() > kMaxModulePath) return {};
  return text;
}

AnsiString HostProgramPath() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the returned length n bounds the view; zero or an error
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return rtl::Utf8ToCp1251(std::string_view(buf, static_cast<size_t>(n)));
}

// Loaded in this order into EventColumns during the start-up.
const char* const kEventColumns[] = {
    "groupid", "clientid",   "timestamp", "dateutc",  "timeutc", "datelocal", "timelocal", "text",  "number",
    "user",    "etype",      "guid",      "cipher",   "value",   "atype",     "priority",  "ack",   "acktime",
    "auser",   "pstationid", "pptype",    "pgroupid", "ppid",    "ptime",     "aetime",    "coment"};

// "Ошибка инициализации библиотеки %d " with the library's code.
AnsiString InitErrorText(int32_t code) {
  return AnsiString("Ошибка инициализации библиотеки "_a) + rtl::IntToStr(code) + " ";
}

// The current folder is set back to the binary folder before each step, so every library starts
// from it whatever the step before left.
void BindOutsideLibraries() {
  // The live-data client.
  rtl::SetCurrentDir(QuarvelBin);
  Stations = std::make_unique<TStations>();
  const AnsiString feedlink = QuarvelBin + "Feedlink.dll";
  int r = Stations->StartFeedlink(feedlink, ProjectPath);
  if (r == -1)
    Log(AnsiString("Не загружена библиотека "_a) + feedlink + "  (LoadFeedlinkDLL() = false)");
  else if (r != 0)
    Log(InitErrorText(r) + feedlink);
  else
    Log(AnsiString("Успешная загрузка "_a) + feedlink);
  // Only a started client is kept. A failed one is dropped, so the later checks of Stations,
  // including the polling start and the counter write at tear-down, skip it.
  if (r != 0)
    Stations.reset();
  else
    Stations->SetLastNumber(Current);

  // The history library.
  rtl::SetCurrentDir(QuarvelBin);
  const AnsiString histrel = QuarvelBin + "Histrel.dll";
  if (!LoadHistrel_DLL(histrel)) {
    Log(AnsiString("Загрузились не все функции библиотеки "_a) + "0 " + histrel);
    // Only the initialisation code is stored on a successful bind, so -1 here tells the two
    // failures apart.
    HistrelState = -1;
  } else {
    Log(AnsiString("Успешная загрузка "_a) + histrel);
    HistrelState = Histrel_dll::Initialize(ProjectPath.c_str(), 0);
    if (HistrelState == 0)
      Log(AnsiString("Успешная инициализация библиотеки "_a) + histrel);
    else
      Log(InitErrorText(HistrelState) + histrel);
  }

  // The user-rights library; its binding object stays whatever the result.
  rtl::SetCurrentDir(QuarvelBin);
  // Kept even when loading fails: FindRequestSession needs it to be non-null, and LogIn then
  // refuses whenever LOGIN is unbound.
  WardenDLL = std::make_unique<TWardenDLL_SH>();
  const AnsiString warden = QuarvelBin + "Warden.Dll";
  r = WardenDLL->LoadWardenDLL(warden, ProjectPath);
  if (r == -3)
    Log(AnsiString("Не загружена библиотека "_a) + warden);
  else if (r != 0)
    Log(InitErrorText(r) + warden);
  else
    Log(AnsiString("Успешная загрузка "_a) + warden);

  // Scheme permissions.
  rtl::SetCurrentDir(QuarvelBin);
  AnsiString error_text;
  // The scheme permission list; on failure error_text carries the reason, which is logged as it
  // is.
  if (WardenDLL->LoadMnemoList(QuarvelBin, ProjectPath, error_text))
    Log("Успешная загрузка JVision\\Mnemos\\MnemoList.xml"_a);
  else
    Log(error_text);

  rtl::SetCurrentDir(QuarvelBin);
  EventColumns = std::make_unique<rtl::TStringList>();
  for (const char* name : kEventColumns) EventColumns->Add(name);

  // The parameter catalogue.
  rtl::SetCurrentDir(QuarvelBin);
  const AnsiString tagsmith = QuarvelBin + "Tagsmith.dll";
  Tagsmith = std::make_unique<TTagsmith>(tagsmith);
  // The catalogue object survives only when the library is loaded and SPINITIALIZE returns true;
  // each failure drops it after logging.
  if (!Tagsmith->Loaded) {
    Log(Tagsmith->ErrorText + tagsmith);
    Tagsmith.reset();
  } else if (Tagsmith->SPINITIALIZE(0, 0, ProjectPath.c_str())) {
    Log(AnsiString("Успешная загрузка "_a) + tagsmith);
  } else {
    Log(AnsiString("Ошибка при инициализации паспортов! "_a) + tagsmith);
    Tagsmith.reset();
  }

  Log("Инициализация дерева паспортов: "_a);
  AnsiString tree_text;
  // The tree is built whether or not the catalogue was kept. Polling starts only with a live-data
  // client, and the tree text is logged after polling has started.
  BuildPasspTree(tree_text);
  if (Stations) Stations->StartPollingGroups();
  Log(tree_text);
}

}  // namespace

AnsiString ApplicationTitle() {
  return web::Application().Title();
}

// Example: "\\web\\proj\\" becomes "/web/proj/", the leading slash is cut to give "web/proj/", the
// trailing one is stripped to "web/proj", and the result is "/web/proj".
AnsiString MakeBaseURL(const AnsiString& project_dir) {
  AnsiString folder = project_dir;
  for (char& c : folder)
    if (c == '\\') c = '/';
  // A leading "//" would name another host.
  const size_t first = folder.find_first_not_of('/');
  // An empty folder, or one made only of slashes, gives an empty base URL.
  if (first == AnsiString::npos) return {};
  folder.erase(0, first);
  while (folder.back() == '/') folder.pop_back();
  return "/" + folder;
}

void ReadComputerName() {
  ComputerName.clear();
  char buf[256] = {};
  // The buffer starts zeroed and one byte is kept spare, so the name stays terminated even when
  // gethostname truncates it.
  if (gethostname(buf, sizeof buf - 1) != 0) return;
  std::string_view name(buf);
  // Keeps the text before the first dot, at most 15 characters, upper-cased: "plant-server.local"
  // gives "PLANT-SERVER".
  name = name.substr(0, name.find('.'));
  ComputerName = rtl::AnsiUpperCase(name.substr(0, 15));
}

void ReadHostName() {
  HostName.clear();
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  // On a failed lookup HostName stays empty, as it was cleared above.
  if (getaddrinfo(buf, nullptr, &hints, &info) != 0 || !info) return;
  if (info->ai_canonname) HostName = rtl::Utf8ToCp1251(info->ai_canonname);
  freeaddrinfo(info);
}

TWebModuleMain::TWebModuleMain() {
  using H = void (TWebModuleMain::*)(web::TWebRequest&, web::TWebResponse&, bool&);
  // Each handler is wrapped so that xml_converted_, left over from the last request on this
  // instance, is reset before it runs.
  auto bind = [this](H handler) {
    return [this, handler](web::TWebRequest& rq, web::TWebResponse& rs, bool& handled) {
      xml_converted_ = false;
      (this->*handler)(rq, rs, handled);
    };
  };
  AddAction("WACFG", "/CFG", bind(&TWebModuleMain::WebModuleMainWACFGAction));
  AddAction("WAShowPage", "/ShowPage", bind(&TWebModuleMain::WebModuleMainWAShowPageAction));
  AddAction("WATest", "/test", bind(&TWebModuleMain::WebModuleMainWATestAction));
  AddAction("WAParamVal", "/paramval", bind(&TWebModuleMain::WebModuleMainWAParamValAction));
  AddAction("WASetParamVal", "/setparamval", bind(&TWebModuleMain::WebModuleMainWASetParamValAction));
  AddAction("WAAuth", "/auth", bind(&TWebModuleMain::WebModuleMainWAAuthAction));
  AddAction("WAparaminfo", "/paraminfo", bind(&TWebModuleMain::WebModuleMainWAparaminfoAction));
  AddAction("WAwritesess", "/writesess", bind(&TWebModuleMain::WebModuleMainWAwritesessAction));
  AddAction("WAsetparamvalatime", "/setparamvalatime",
            bind(&TWebModuleMain::WebModuleMainWAsetparamvalatimeAction));
  AddAction("WAparamhist", "/paramhist", bind(&TWebModuleMain::WebModuleMainWAparamhistAction));
  AddAction("WAeventlist", "/eventlist", bind(&TWebModuleMain::WebModuleMainWAeventlistAction));
  AddAction("WAgetshema", "/getshema", bind(&TWebModuleMain::WebModuleMainWAgetshemaAction));
  AddAction("WAgetsesslist", "/getsesslist", bind(&TWebModuleMain::WebModuleMainWAgetsesslistAction));
  AddAction("WArestartpollgroup", "/restartpollgroup",
            bind(&TWebModuleMain::WebModuleMainWArestartpollgroupAction));
  AddAction("WArestartpollgroup2", "/restartpollgroup2",
            bind(&TWebModuleMain::WebModuleMainWArestartpollgroup2Action));
  AddAction("WAparamreplace", "/paramreplace", bind(&TWebModuleMain::WebModuleMainWAparamreplaceAction));
  AddAction("WAgetreport", "/getreport", bind(&TWebModuleMain::WebModuleMainWAgetreportAction));
  // Runs after every action is registered; if it throws, the instance is never counted as live.
  WebModuleCreate();
}

TWebModuleMain::~TWebModuleMain() {
  // Destructors are implicitly noexcept, so an escaping exception would call std::terminate and
  // end the host process.
  try {
    WebModuleDestroy();
  } catch (...) {
  }
}

void TWebModuleMain::WebModuleCreate() {
  std::lock_guard lock(g_lifecycle_mutex);
  if (!ExtensionStarted) {
    // Set before anything else: a failed or partial start-up is not repeated by later instances.
    ExtensionStarted = true;
    RunStartUp();
  }
  // Counted only once created: an instance whose start-up threw never lives.
  ++g_live_instances;
}

void TWebModuleMain::RunStartUp() {
  const TStderrEcho echo;
  const AnsiString library_path = OwnLibraryPath();
  // Without its own path there is no log file or settings file, so the whole start-up is skipped,
  // temp folders included.
  if (library_path.empty()) return;
  LogFileName = rtl::ChangeFileExt(library_path, ".log");

  Log(" ");
  Log(AnsiString("Загрузка библиотеки Quintrel.dll "_a) + rtl::DateTimeToStr(rtl::Now()));
  Log(AnsiString("Имя исполняемого модуля Web-сервера: "_a) + HostProgramPath());
  Log(AnsiString("Имя модуля библиотеки: "_a) + library_path);
  ReadComputerName();
  Log(AnsiString("Имя компьютера : "_a) + ComputerName);
  ReadHostName();
  Log(AnsiString("Адрес : "_a) + HostName);
  Log(" ");
  Log("Начинается инициализация..."_a);

  IniFileName = rtl::ChangeFileExt(library_path, ".ini");
  if (!rtl::FileExists(IniFileName)) {
    Log(AnsiString("Не найден конфигурационный файл  "_a) + IniFileName);
  } else {
    Log(AnsiString("Считываем конфигурацию из файла: "_a) + IniFileName);
    rtl::TIniFile ini(IniFileName);
    LogUnknownSettings(ini, LogFileName);
    // A settings or binding failure is logged, and the lines after the try still run, so the
    // request limit and the site folder are applied anyway.
    try {
      ReadSettings(ini, LogFileName);
      ProjectPath = Project;
      BindOutsideLibraries();
    } catch (const rtl::Exception& e) {
      Log(e.Message());
      Log("Инициализация не завершена !"_a);
    }
    web::Application().SetMaxPerClient(MaxRequestsPerClient);
    // The project folder is appended to the server folder, and the temp folders are cleared and
    // created under the combined path.
    WebServerDir += WebProjectDir;
    Log("Инициализация завершена..."_a);
  }
  Log("");
  Log(AnsiString(34, '='));

  // Without a site folder "temp" would be the one of the host's current folder, holding anyone's files.
  if (WebServerDir.empty()) {
    Log("Папка Web сервера не задана: временные файлы не удаляются"_a);
  } else {
    ClearTempFolder(WebServerDir, LogFileName);
    EnsureTempFolders(WebServerDir, LogFileName);
  }
  PageProducer1.HTMLDoc.clear();
  // Derived from the project folder alone, in the form that MakeBaseURL traces.
  BaseURL = MakeBaseURL(WebProjectDir);
}

void TWebModuleMain::WebModuleDestroy() {
  std::lock_guard lock(g_lifecycle_mutex);
  // Earlier instances only lower the count; the last one passes through once, because g_torn_down
  // then stays set.
  if (--g_live_instances > 0 || g_torn_down) return;
  g_torn_down = true;
  const TStderrEcho echo;

  // Cleared so that a later WebModuleCreate runs the start-up again.
  ExtensionStarted = false;
  if (!WebServerDir.empty()) ClearTempFolder(WebServerDir, LogFileName);
  Log("");
  Log("Деинициализация завершена..."_a);
  // The counter is written only when a live-data client exists. Any failure is caught, so the
  // releases below still happen.
  if (Stations) {
    try {
      rtl::TIniFile ini(IniFileName);
      ini.WriteInteger("snapshot", "Current", Stations->LastNumber());
    } catch (const rtl::Exception& e) {
      LogSettingsWriteFailure(LogFileName, IniFileName, e);
    } catch (...) {
    }
  }
  WardenDLL.reset();
  Stations.reset();
  FreePasspTree();
  Tagsmith.reset();
  Log(AnsiString("Выгрузка библиотеки Quintrel.dll "_a) + rtl::DateTimeToStr(rtl::Now()));
  EventColumns.reset();
}

// --- request conventions ---

const rtl::TStringList* TWebModuleMain::FieldListFor(std::string_view name) const {
  // Query fields win over content fields when both hold the name.
  if (ListHasName(Request().QueryFields(), name)) return &Request().QueryFields();
  if (ListHasName(Request().ContentFields(), name)) return &Request().ContentFields();
  return nullptr;
}

bool TWebModuleMain::RequestIsEmpty() const {
  return Request().QueryFields().Empty() && Request().ContentFields().Empty();
}

bool TWebModuleMain::PathHasLower(std::string_view action_path) const {
  // A case-insensitive substring test, unlike PathHas, which is case-sensitive; PathIs needs the
  // exact path.
  return rtl::AnsiLowerCase(Request().PathInfo()).find(rtl::AnsiLowerCase(action_path)) != AnsiString::npos;
}

bool TWebModuleMain::PathHas(std::string_view action_path) const {
  return Request().PathInfo().find(action_path) != AnsiString::npos;
}

bool TWebModuleMain::PathIs(std::string_view action_path) const {
  return Request().PathInfo() == action_path;
}

std::optional<TSession> TWebModuleMain::FindRequestSession(bool& has_sessid) const {
  const rtl::TStringList* sess_list = FieldListFor("SESSID");
  // Reports whether the field was present even when no session is found, so a caller can tell a
  // missing field from a stale session.
  has_sessid = sess_list != nullptr;
  if (!has_sessid) return std::nullopt;
  const AnsiString session_id = Base64Decode(TagParamText(*sess_list, "SESSID"));
  const rtl::TStringList* ip_list = FieldListFor("IPVAR");
  // A missing IPVAR field becomes an empty text, and the lookup still runs with it.
  const AnsiString ip_var = ip_list ? TagParamText(*ip_list, "IPVAR") : AnsiString();
  // No session can be found before the start-up binds the library or after the tear-down releases
  // it.
  if (!WardenDLL) return std::nullopt;
  return WardenDLL->FindSession(session_id, Request().UserAgent(), ip_var, Request().RemoteAddr());
}

void TWebModuleMain::CompleteXmlAnswer(std::string_view closing_tag) {
  web::TWebResponse& rs = Response();
  // Empty content gets no closing tag, and content that is already converted is left alone, so
  // repeated calls change nothing.
  if (rs.Content.empty() || xml_converted_) return;
  rs.Content += closing_tag;
  rs.Content = AnsiToUtf8InPlace(std::move(rs.Content));
  xml_converted_ = true;
}

void TWebModuleMain::RunLogged(std::string_view handler_name, const std::function<void()>& work) {
  try {
    work();
  } catch (const rtl::Exception& e) {
    Log(AnsiString("Ошибка при обработке запроса "_a) + AnsiString(handler_name) + ":");
    Log(e.Message());
  } catch (...) {
    Log(AnsiString("Неизвестная ошибка при обработке запроса "_a) + AnsiString(handler_name));
  }
  // A client never receives cp1251 bytes under a UTF-8 content type.
  web::TWebResponse& rs = Response();
  // The prefix test also matches types such as "text/xml; charset=utf-8". Exceptions were already
  // swallowed above, so partial content is converted too.
  if (!xml_converted_ && !rs.Content.empty() && rs.ContentType.rfind("text/xml", 0) == 0) {
    rs.Content = AnsiToUtf8InPlace(std::move(rs.Content));
    xml_converted_ = true;
  }
}

// --- "/CFG" and "/test" ---

void TWebModuleMain::WebModuleMainWACFGAction(web::TWebRequest&, web::TWebResponse& response, bool&) {
  try {
    // Read whole before the answer starts, so a failure cannot leave half a file sent.
    std::string bytes = rtl::ReadFileBytes(IniFileName);
    // The file is sent byte for byte. Its type is not text/xml, so RunLogged leaves it in cp1251.
    response.ContentType = "text/plain; charset=windows-1251";
    response.Content = std::move(bytes);
  } catch (...) {
    response.ContentType = "text/html";
    response.Content = "При попытке передать конфигурационный файл возникло исключение !"_a;
  }
}

void TWebModuleMain::WebModuleMainWATestAction(web::TWebRequest& request, web::TWebResponse& response,
                                               bool& handled) {
  AnsiString page = "<HTML><BODY>";
  // Every client-supplied value is escaped so that it cannot add markup to the page.
  page += "Remote IP address :" + EscapeXMLText(request.RemoteAddr()) + "<BR>";
  page += "RemoteHost : " + EscapeXMLText(request.RemoteHost()) + "<BR>";
  page += "From : " + EscapeXMLText(request.Host()) + "<BR>";
  page += "URL : " + EscapeXMLText(request.URL()) + "<BR>";
  page += "UserAgent : " + EscapeXMLText(request.UserAgent());
  page += "<BODY><HTML>";
  response.Content = std::move(page);
  handled = true;
}
