// The page action "/ShowPage": renders a template of the site folder whose tags show live values,
// pictures, sounds, passport descriptions, the date and the time.
#include "WebmoduleShowPage.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "Passptags.h"
#include "Reporttags.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Tagsmithdll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

namespace fs = std::filesystem;

// What the library needs after a restart of the polling before the values of new passports are in.
constexpr auto kRepollPause = std::chrono::milliseconds(400);

bool LiesInside(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == file.end() || *f != *p) return false;
  return p != file.end();
}

}  // namespace

std::optional<std::string> SiteTemplateFile(const AnsiString& site_folder, const AnsiString& item) {
  // The file system would read the name only up to a NUL, which names another page.
  if (item.find('\0') != AnsiString::npos) return std::nullopt;
  AnsiString path = site_folder + "\\" + item;
  for (char& c : path)
    if (c == '/') c = '\\';
  std::error_code ec;
  const fs::path site = fs::canonical(rtl::FsPath(site_folder), ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(rtl::FsPath(path), ec);
  if (ec || !LiesInside(site, file) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

AnsiString RenderPageTemplate(const std::string& file, bool& page_repoll) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw rtl::EInOutError("template not readable");
  const std::string doc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw rtl::EInOutError("template not readable");
  web::TPageProducer producer;
  producer.OnHTMLTag = [&page_repoll](web::TTag tag, const std::string& name, const rtl::TStringList& params,
                                      std::string& replace) {
    PageProducer1HTMLTag(tag, name, params, replace, page_repoll);
  };
  return producer.ContentFromString(doc);
}

void PageProducer1HTMLTag(web::TTag tag, const AnsiString& tag_string, const rtl::TStringList& params,
                          AnsiString& replace_text, bool& page_repoll) {
  if (tag != web::TTag::Custom) {
    replace_text.clear();
    return;
  }
  const auto& name = tag_string;
  if (name == "Report") {
    replace_text = RenderReportLink(params);
  } else if (name == "ReportGo") {
    replace_text = RenderReportGo(params);
  } else if (name == "History") {
    replace_text = RenderHistoryPicture(params);
  } else if (name == "Refresh") {
    replace_text = RenderRefresh(params);
  } else if (rtl::AnsiSameText(name, "PasspValue") || rtl::AnsiSameText(name, "PasspTimeStamp") ||
             rtl::AnsiSameText(name, "PasspQuality")) {
    if (Tagsmith)
      RenderPasspValue(params, name, replace_text, page_repoll);
    else
      replace_text = "Ошибка инициализации библиотеки Tagsmith.dll\n  Смотрите QUINTREL.log "_a;
  } else if (name == "PasspName" || name == "PasspCipher" || name == "PasspMeasure") {
    if (Tagsmith)
      replace_text = RenderPasspInfo(params, name);
    else
      replace_text = "Ошибка инициализации библиотеки Tagsmith.dll\n Смотрите QUINTREL.log "_a;
  } else if (name == "Date") {
    replace_text = rtl::FormatDateTime(rtl::kShortDateFormat, rtl::Now());
  } else if (name == "Time") {
    replace_text = rtl::FormatDateTime(rtl::kLongTimeFormat, rtl::Now());
  } else {
    replace_text.clear();
  }
}

AnsiString RenderRefresh(const rtl::TStringList& params) {
  const AnsiString content = params.Values("Content");
  const std::optional<int32_t> n = rtl::TryStrToInt(content);
  if (!n) throw rtl::EConvertError("'" + content + "' is not a valid integer value");
  return "<meta http-equiv=REFRESH CONTENT='" + rtl::IntToStr(*n) + "'>";
}

void TWebModuleMain::WebModuleMainWAShowPageAction(web::TWebRequest& request, web::TWebResponse& response,
                                                   bool& handled) {
  const rtl::TStringList& query = request.QueryFields();
  if (query.Empty()) return;
  // No template is remembered between requests, so another path has nothing to render again.
  if (!PathIs("/ShowPage")) return;
  const std::optional<std::string> file = SiteTemplateFile(WebServerDir, query[0]);
  // Per render: a passport that another request added never makes this one render twice.
  bool PageRepollFlag = false;
  try {
    if (file) response.Content = RenderPageTemplate(*file, PageRepollFlag);
  } catch (...) {
  }
  if (PageRepollFlag && Stations) {
    Stations->NeedStartPollingGroups();
    std::this_thread::sleep_for(kRepollPause);
    bool again = false;
    response.Content = RenderPageTemplate(*file, again);
  }
  handled = true;
}
