/*
 * Turns the Report, ReportGo and History tags into replacement text. Report rotates temp and
 * writes, once per report name, a stub page in temp\RepList whose only tag is ReportGo, then links
 * or redirects to it. When that page is rendered, ReportGo has the report server build the report
 * into temp under a fresh GUID name and redirects to its first sheet. History has the trend-panel
 * server save a picture into temp. Each server object lives inside its own single-threaded COM
 * scope.
 */
#include "Reporttags.h"

#include <unistd.h>

#include <charconv>
#include <memory>

#include "Log.h"
#include "Reportfolders.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Webmodule.h"
#include "Workwithtempfiles.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "servers/servers.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// Adds a backslash only when folder lacks a separator: ("a", "b") and ("a\", "b") both give "a\b",
// and ("", "b") gives "b".
AnsiString Join(const AnsiString& folder, std::string_view name) {
  if (folder.empty()) return AnsiString(name);
  if (folder.back() == '\\' || folder.back() == '/') return folder + AnsiString(name);
  return folder + "\\" + AnsiString(name);
}

// Names and paths here are cp1251 text, while the report and trend servers are given UTF-8.
std::string ServerText(std::string_view cp1251) {
  return AnsiToUtf8Text(cp1251);
}

// The stub page is written whole under a private name and then linked into place, so that concurrent
// renders of one report never interleave their lines and an existing page is never replaced.
void WriteStubPage(const AnsiString& stub_path, const AnsiString& name) {
  if (rtl::FileExists(stub_path)) return;
  // The GUID in the scratch name keeps two renders of one report from writing into one scratch
  // file.
  const AnsiString scratch = stub_path + "." + servers::GuidToString(servers::NewGuid()) + ".tmp";
  const AnsiString lines[] = {"<html>",         "<head>", "<title> Name </title>",
                              "<head> </head>", "<body>", "<#ReportGo Name=\"" + name + "\">",
                              "</body>"};
  for (const AnsiString& line : lines) WriteLogLineNow(scratch, line);
  const std::string from = rtl::FsPath(scratch);
  // link fails when stub_path already exists, so a page that another render placed first is kept
  // as it is.
  if (::link(from.c_str(), rtl::FsPath(stub_path).c_str()) != 0) {
    // The folder's file system may not know hard links; a rename then still writes the page whole.
    if (!rtl::FileExists(stub_path)) ::rename(from.c_str(), rtl::FsPath(stub_path).c_str());
  }
  ::unlink(from.c_str());
}

}  // namespace

std::optional<int32_t> WholeDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // The sign is taken off first so that the digit check below rejects a second one; "+-5" would
  // otherwise reach from_chars as "-5".
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t value = 0;
  // A digit run too long for 64 bits gives result_out_of_range and so no value.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (text.front() == '-') value = -value;
  // The range check comes after negation, so "-2147483648" passes while "2147483648" fails.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

AnsiString RenderReportLink(const rtl::TStringList& params) {
  RotateTempFolder(WebServerDir, LogFileName);
  const AnsiString name = params.Values("Name");
  const AnsiString stub_path = Join(Join(TempFolder(WebServerDir), "RepList"), "rep." + name + ".html");
  WriteStubPage(stub_path, name);
  const AnsiString target =
      BaseURL + "/Quintrel.dll/ShowPage?temp/RepList/rep." + UrlEncodeAll(name) + ".html\">";
  // The type is compared upper-cased, so "viewreport" also gives the immediate redirect; any other
  // type gives a link.
  if (rtl::AnsiUpperCase(params.Values("Type")) == "VIEWREPORT")
    return "<meta http-equiv=REFRESH CONTENT=\"0;URL=" + target;
  return "<A HREF =\"" + target + name + "</A>";
}

AnsiString RenderReportGo(const rtl::TStringList& params) {
  const AnsiString name = params.Values("Name");
  servers::TComScope com(servers::Apartment::SingleThreaded);
  std::unique_ptr<servers::IJReportsSrv> server;
  // Without a COM scope or a server, the tag is replaced by nothing.
  if (!com.Ok() || servers::CreateReportServer(server) != servers::kOk) return {};
  try {
    const AnsiString guid = servers::GuidToString(servers::NewGuid());
    server->SetProject(ServerText(Project));
    // A report that the server cannot open by name gives an error text naming it instead of a
    // redirect.
    if (server->OpenReportByName(ServerText(name)) != servers::kOk)
      return AnsiString("Рапорт \""_a) + name + "\" не создан !"_a;
    RotateTempFolder(WebServerDir, LogFileName);
    // The redirect below is returned whether or not the build succeeded.
    if (server->BuildReport(0) == servers::kOk)
      server->SaveAsWebPage(ServerText(Join(TempFolder(WebServerDir), guid + ".html")), 0);
    server.reset();
    return "<meta http-equiv=REFRESH CONTENT='0;URL=" + BaseURL + "/temp/" + UrlEncodeAll(guid) +
           "_files/Sheet0.htm'>";
  } catch (...) {
    return AnsiString("При попытке передать cформированный рапорт \""_a) + name +
           "\" возникло исключение !"_a;
  }
}

AnsiString RenderHistoryPicture(const rtl::TStringList& params) {
  servers::TComScope com(servers::Apartment::SingleThreaded);
  std::unique_ptr<servers::IEPanel> panel;
  if (!com.Ok() || servers::CreateTrendPanel(panel) != servers::kOk) return {};
  AnsiString guid;
  try {
    guid = servers::GuidToString(servers::NewGuid());
    servers::ComBool done = servers::kComFalse;
    const std::string project = ServerText(Project);
    panel->Init(project, &done);
    const AnsiString panel_name = params.Values("PanelName");
    servers::ComBool opened = servers::kComFalse;
    panel->OpenPanel(ServerText(panel_name), project, &opened);
    // -100 from OpenPanel is the only result treated as a panel that could not be opened.
    if (opened == -100) return "График не создан !"_a;
    RotateTempFolder(WebServerDir, LogFileName);
    const std::optional<int32_t> width = WholeDecimal(params.Values("Width"));
    const std::optional<int32_t> height = WholeDecimal(params.Values("Height"));
    // Both sizes must read as whole numbers. For example, Width "640" with Height "x" gives the
    // default 400 by 300.
    if (width && height)
      panel->SetPictureSize(*width, *height);
    else
      panel->SetPictureSize(400, 300);
    const AnsiString format = params.Values("FormatFile");
    AnsiString ext;
    // A format containing "jpg" or "JPG" becomes the extension as written. Its quality comes from
    // PictureQuality, or 70 when that is no whole number.
    if (rtl::AnsiPos("jpg", format) != AnsiString::npos || rtl::AnsiPos("JPG", format) != AnsiString::npos) {
      const int32_t quality = WholeDecimal(params.Values("PictureQuality")).value_or(70);
      panel->SetPictureQuality(quality, &done);
      ext = format;
    } else if (rtl::AnsiPos("bmp", format) != AnsiString::npos ||
               rtl::AnsiPos("BMP", format) != AnsiString::npos) {
      ext = "bmp";
    } else {
      // Any other format, an empty one included, is saved as gif.
      ext = "gif";
    }
    panel->SavePanelToFile(ServerText(panel_name),
                           ServerText(Join(TempFolder(WebServerDir), guid + "." + ext)), &done);
    return "<IMG  src=\"" + BaseURL + "/Temp/" + guid + "." + ext + "\" alt=\"" + panel_name + "\">";
  } catch (...) {
    return AnsiString("При попытке передать cформированный график \""_a) + guid + "\" возникла ошибка !"_a;
  }
}
