/*
 * Builds a report on the report server for a period and exports it, filling a list with the names
 * of what was written. BuildAndExportReport drives the server one step at a time: project, report
 * by GUID, window handle, period, build, then the export kind that ft chooses. Server failures
 * raise exceptions that carry escaped names; only a report the server cannot open returns
 * kReportNotFound. SplitSheetNames parses the name buffer of the sheet export.
 */
#include "Reportbuild.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Settings.h"
#include "Textcodecs.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "servers/servers.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// Size of the zero-filled buffer that the sheet export writes its names into.
constexpr size_t kSheetNamesSize = 1000;

// The application window handle that the server may own its windows by; this process has none.
uint32_t g_application_handle = 0;

// Every text passed to the server goes through this conversion from code page 1251 to UTF-8.
std::string ServerText(std::string_view cp1251) {
  return AnsiToUtf8Text(cp1251);
}

servers::TGUID StringToGUID(const AnsiString& text) {
  const auto guid = servers::TryStringToGuid(text);
  if (!guid) throw rtl::EConvertError("'" + rtl::EscapeControlChars(text) + "' is not a valid GUID value");
  return *guid;
}

void CheckExport(servers::HRESULT result, const AnsiString& file_name, const AnsiString& path) {
  if (result != servers::kOk)
    throw rtl::Exception(AnsiString("Ошибка при экспорте рапорта '"_a) + rtl::EscapeControlChars(file_name) +
                         "' в файл"_a + "\n" + rtl::EscapeControlChars(path));
}

}  // namespace

// A code of 0 takes errno. A positive code that the C library names gives its message as ANSI
// text. Any other code, a negative HRESULT included, gives its hex form: -2147467259 becomes
// 0x80004005.
void RaiseSystemError(int32_t code) {
  if (code == 0) code = errno;
  if (code > 0 && strerrorname_np(code) != nullptr) {
    char buf[256];
    throw rtl::Exception(Utf8ToAnsiText(strerror_r(code, buf, sizeof buf)));
  }
  throw rtl::Exception(rtl::Format("Error Code - 0x%08X", static_cast<uint32_t>(code)));
}

// Reads at most count names from the text before the first zero byte. Each name ends at a '|' or,
// once no '|' remains, at a '\x01'. A name with no terminator is skipped but still counted, so
// "A|B" with count 2 adds only "A".
void SplitSheetNames(std::string_view buffer, int32_t count, rtl::TStringList& list) {
  if (const size_t zero = buffer.find('\0'); zero != std::string_view::npos) buffer = buffer.substr(0, zero);
  for (int32_t i = 0; i < count; ++i) {
    size_t end = buffer.find('|');
    if (end == std::string_view::npos) end = buffer.find('\x01');
    if (end == std::string_view::npos) continue;
    list.Add(AnsiString(buffer.substr(0, end)));
    buffer.remove_prefix(end + 1);
  }
}

// Any ".." inside the name rejects it, so "a..b" fails as well.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Both date texts are parsed before the server is created. An ft other than 0, 1 or 3 exports
// nothing, leaves the list cleared and still returns kReportBuilt.
int32_t BuildAndExportReport(const AnsiString& rep_id, const AnsiString& folder, const AnsiString& file_name,
                             const AnsiString& from_text, const AnsiString& to_text, int32_t ft,
                             rtl::TStringList& list) {
  const rtl::TDateTime from = ParseDateTimeText(from_text);
  const rtl::TDateTime to = ParseDateTimeText(to_text);
  // Declared before server, so the server is released before this scope ends.
  servers::TComScope com(servers::Apartment::MultiThreaded);
  servers::Pause(1000);
  std::unique_ptr<servers::IJReportsSrv> server;
  if (const servers::HRESULT r = servers::CreateReportServer(server); r != servers::kOk) RaiseSystemError(r);
  servers::Pause(1000);
  server->SetProject(ServerText(Project));
  servers::Pause(2000);
  const servers::TGUID id = StringToGUID(rep_id);
  servers::Pause(1000);
  // A malformed GUID text has already thrown EConvertError. A well-formed GUID that the server
  // cannot open returns here, before any build.
  if (server->OpenReportById(id) != servers::kOk) return kReportNotFound;
  server->SetWindowHandle(&g_application_handle);
  servers::Pause(1000);
  server->SetPeriod(from, to);
  servers::Pause(1000);
  if (server->BuildOpenedReport(0) != servers::kOk)
    throw rtl::Exception(AnsiString("Ошибка при формировании рапорта '"_a) +
                         rtl::EscapeControlChars(file_name) + "'!");
  // The list is cleared only after a successful build, so a failed build leaves it as it was.
  list.Clear();
  const AnsiString path = folder + file_name;
  switch (ft) {
    case 0:
      CheckExport(server->ExportSingleFile(ServerText(path), 0), file_name, path);
      list.Add(file_name);
      break;
    case 1: {
      std::vector<char> buffer(kSheetNamesSize, '\0');
      char* names = buffer.data();
      // The server writes names through names and reports in count how many it wrote.
      int32_t count = 0;
      servers::Pause(1000);
      CheckExport(server->ExportSheets(ServerText(path), 0, &names, &count), file_name, path);
      SplitSheetNames(std::string_view(buffer.data(), buffer.size()), count, list);
      // Sheet names come back as UTF-8 and are converted in place.
      for (int i = 0; i < list.Count(); ++i) list[i] = Utf8ToAnsiText(list[i]);
      break;
    }
    case 3:
      CheckExport(server->ExportPdf(ServerText(path), 0), file_name, path);
      list.Add(file_name);
      break;
    default:
      break;
  }
  return kReportBuilt;
}
