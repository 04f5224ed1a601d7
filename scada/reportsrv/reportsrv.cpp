// The report server stand-in: reports are definition files "Reports\*.rep" of the project, each with its
// identifier, name and sheets of passports; building one aggregates each passport's archived values over
// the period. The built report is written as a web page with its sheets, as one file per sheet, as one
// file of every sheet, or as a PDF document.
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include "history_source.h"
#include "servers/servers.h"
#include "standin_servers.h"

namespace standin {

namespace {

// One "Row" line of a definition. Value stays empty until Build sets it to the aggregate's text,
// or to "-" when Pid does not parse as an address.
struct TRow {
  std::string Pid, Description, Aggregate;
  std::string Value;  // after the build
};

// A sheet's title comes from a "Sheet" line, or from the report's title for rows that come before
// any "Sheet" line.
struct TSheet {
  std::string Title;
  std::vector<TRow> Rows;
};

// Name is what OpenReportByName compares against; Title falls back to Name when the definition has
// no "Title".
struct TReport {
  std::string Name, Title;
  std::vector<TSheet> Sheets;
};

// Walks the definition lines in file order, so sheets and rows keep the order of the file. A "Row"
// value is split at its first two bars: "1:2:3:4|Pump|max" gives Pid "1:2:3:4", Description "Pump"
// and Aggregate "max". "1:2:3:4|Pump" gets aggregate "avg", and a bare "1:2:3:4" uses the passport
// text as its description.
std::optional<TReport> ParseReport(const TDefinition& def) {
  TReport r;
  r.Name = ValueOf(def, "Name");
  r.Title = ValueOf(def, "Title");
  if (r.Title.empty()) r.Title = r.Name;
  for (const auto& [key, value] : def) {
    if (SameTextAscii(key, "Sheet")) {
      r.Sheets.push_back({value, {}});
    } else if (SameTextAscii(key, "Row")) {
      if (r.Sheets.empty()) r.Sheets.push_back({r.Title, {}});
      TRow row;
      const size_t a = value.find('|');
      const size_t b = a == std::string::npos ? std::string::npos : value.find('|', a + 1);
      row.Pid = value.substr(0, a);
      row.Description =
          a == std::string::npos ? row.Pid : value.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      row.Aggregate = b == std::string::npos ? "avg" : value.substr(b + 1);
      r.Sheets.back().Rows.push_back(std::move(row));
    }
  }
  return r;
}

// Three decimals in every case: 2.5 becomes "2.500".
std::string NumberText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Aggregate names match ignoring ASCII case. "count" is checked before the empty test, so a period
// with no samples gives "0" rather than "-". Any other name that is not recognised falls through
// to the mean.
std::string Aggregate(const std::vector<TSamplePoint>& samples, const std::string& how) {
  if (SameTextAscii(how, "count")) return std::to_string(samples.size());
  if (samples.empty()) return "-";
  // A discrete passport's sum counts its samples at 1, and its other aggregates but the mean are 0 or 1.
  const bool whole = std::all_of(samples.begin(), samples.end(), [](const auto& s) { return s.Discrete; });
  // When every sample is discrete, first, last, min, max and sum print as rounded integers. For
  // example, the discrete values 0, 1 and 1 summed print as "2".
  const auto text = [whole](double v) { return whole ? std::to_string(std::llround(v)) : NumberText(v); };
  if (SameTextAscii(how, "first")) return text(samples.front().Value);
  if (SameTextAscii(how, "last")) return text(samples.back().Value);
  // The extreme starting values make the first sample set both lo and hi.
  double sum = 0, lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  for (const auto& s : samples) {
    sum += s.Value;
    lo = std::min(lo, s.Value);
    hi = std::max(hi, s.Value);
  }
  if (SameTextAscii(how, "min")) return text(lo);
  if (SameTextAscii(how, "max")) return text(hi);
  if (SameTextAscii(how, "sum")) return text(sum);
  // The mean always prints with three decimals, even for discrete samples: the values 1, 2 and 4
  // give "2.333".
  return NumberText(sum / static_cast<double>(samples.size()));
}

// A report belongs to the user who asked for it: its files and folders are the service's and its group's
// only, whatever the process's umask.
bool KeepFromOthers(const std::filesystem::path& path, bool folder = false) {
  using std::filesystem::perms;
  // With the error_code overload a refused change returns false instead of throwing.
  std::error_code ec;
  // Replaces the mode outright. Folders get rwx for the owner and r-x for the group, so the group
  // can list and enter them. Files get rw for the owner and r for the group, and others get
  // nothing.
  std::filesystem::permissions(path,
                               folder ? perms::owner_all | perms::group_read | perms::group_exec
                                      : perms::owner_read | perms::owner_write | perms::group_read,
                               ec);
  return !ec;
}

// Truncates any existing file. Success needs both a good flush and the permission change.
bool WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush()) && KeepFromOthers(path);
}

// Calls must come in order: SetProject, then OpenReportById or OpenReportByName, optionally
// SetPeriod, then a build, then saves or exports. Every save fails until a build has succeeded
// since the last open.
class TReportServer final : public servers::IJReportsSrv {
 public:
  servers::HRESULT SetProject(const std::string& project_path) override {
    folder_ = ProjectFolder(project_path) / "Reports";
    return servers::kOk;
  }
  servers::HRESULT OpenReportById(const servers::TGUID& id) override {
    // A file whose "Id" does not parse as a GUID never matches.
    return Open([&](const TDefinition& def) {
      const auto own = servers::TryStringToGuid(ValueOf(def, "Id"));
      return own && *own == id;
    });
  }
  servers::HRESULT OpenReportByName(const std::string& name) override {
    // A case-sensitive, exact comparison.
    return Open([&](const TDefinition& def) { return ValueOf(def, "Name") == name; });
  }
  servers::HRESULT SetWindowHandle(const uint32_t*) override { return servers::kOk; }
  // Stored unchecked; Build replaces a period that is not usable.
  servers::HRESULT SetPeriod(double from, double to) override {
    from_ = from;
    to_ = to;
    return servers::kOk;
  }
  // The integer arguments are ignored; both calls build the report that is currently open.
  servers::HRESULT BuildReport(int32_t) override { return Build(); }
  servers::HRESULT BuildOpenedReport(int32_t) override { return Build(); }

  // Writes an index page plus a folder named after its stem. "C:\Out\Week.htm" gives the folder
  // "Week_files", which holds Sheet0.htm, Sheet1.htm and so on, and the index links to
  // "Week_files/Sheet0.htm".
  servers::HRESULT SaveAsWebPage(const std::string& path, int32_t) override {
    if (!built_) return servers::kFail;
    const std::filesystem::path page = FsPathOf(path);
    std::filesystem::path files = page;
    files.replace_extension();
    files += "_files";
    std::error_code ec;
    // A folder that already exists sets no error, so it is reused and its permissions are reset.
    std::filesystem::create_directory(files, ec);
    if (ec || !KeepFromOthers(files, true)) return servers::kFail;
    std::string index =
        Head(report_->Title) + "<h1>" + HtmlEscape(report_->Title) + "</h1>" + PeriodLine() + "<ul>";
    for (size_t i = 0; i < report_->Sheets.size(); ++i) {
      const std::string sheet = "Sheet" + std::to_string(i) + ".htm";
      // The sheet files share one folder, so they link to each other by bare file name.
      if (!WriteText(files / sheet,
                     Head(report_->Sheets[i].Title) +
                         SheetLinks(i, [](size_t j) { return "Sheet" + std::to_string(j) + ".htm"; }) +
                         SheetBody(i) + "</body></html>\n"))
        return servers::kFail;
      index += "<li><a href=\"" + files.filename().string() + "/" + sheet + "\">" +
               HtmlEscape(report_->Sheets[i].Title) + "</a></li>";
    }
    return WriteText(page, index + "</ul></body></html>\n") ? servers::kOk : servers::kFail;
  }
  servers::HRESULT ExportSingleFile(const std::string& path, int32_t) override {
    if (!built_) return servers::kFail;
    std::string text = Head(report_->Title) + "<h1>" + HtmlEscape(report_->Title) + "</h1>" + PeriodLine();
    for (size_t i = 0; i < report_->Sheets.size(); ++i) text += SheetBody(i);
    return WriteText(FsPathOf(path), text + "</body></html>\n") ? servers::kOk : servers::kFail;
  }
  // Path is a prefix. Sheet i goes to "<path>i.html", and the titles are listed into *names with a
  // bar after each, as in "Day|Night|".
  servers::HRESULT ExportSheets(const std::string& path, int32_t, char** names, int32_t* count) override {
    if (!built_ || !names || !*names || !count) return servers::kFail;
    std::string listed;
    int32_t listed_count = 0;
    // The last component of the path, e.g. "Shift" for "C:\Out\Shift", so the links are relative
    // ("Shift0.html").
    const std::string stem = FsPathOf(path).filename().string();
    for (size_t i = 0; i < report_->Sheets.size(); ++i) {
      const std::filesystem::path file = FsPathOf(path + std::to_string(i) + ".html");
      const std::string links =
          SheetLinks(i, [&](size_t j) { return UrlPathEscape(stem + std::to_string(j) + ".html"); });
      if (!WriteText(file, Head(report_->Sheets[i].Title) + links + SheetBody(i) + "</body></html>\n"))
        return servers::kFail;
      // The caller's buffer holds 1000 bytes with its final zero; names that do not fit are not listed.
      const std::string entry = report_->Sheets[i].Title + "|";
      // The strict comparison leaves room for the final zero byte. A title that does not fit is
      // skipped, but a later shorter one can still be listed.
      if (listed.size() + entry.size() < kNamesBuffer) {
        listed += entry;
        ++listed_count;
      }
    }
    // Copies the terminating zero too; with no sheets, only the zero is written.
    std::memcpy(*names, listed.c_str(), listed.size() + 1);
    *count = listed_count;
    return servers::kOk;
  }
  servers::HRESULT ExportPdf(const std::string& path, int32_t) override {
    if (!built_) return servers::kFail;
    const std::filesystem::path file = FsPathOf(path);
    return WritePdf(file) && KeepFromOthers(file) ? servers::kOk : servers::kFail;
  }

 private:
  static constexpr size_t kNamesBuffer = 1000;

  // Clears the open report first, so a failed open leaves nothing to build. Files are tried in
  // name order and the first match wins; files that cannot be read are skipped.
  template <class Match>
  servers::HRESULT Open(Match match) {
    report_.reset();
    built_ = false;
    for (const auto& file : DefinitionFiles(folder_, "rep")) {
      const auto def = ReadDefinition(file);
      if (def && match(*def)) {
        report_ = ParseReport(*def);
        return servers::kOk;
      }
    }
    return servers::kFail;
  }

  servers::HRESULT Build() {
    if (!report_) return servers::kFail;
    // A period whose start is not positive, or whose end is not after its start, becomes the span
    // of 1.0 ending now. The replacement is kept for later builds until SetPeriod is called again.
    if (!(from_ > 0 && to_ > from_)) {
      to_ = NowLocal();
      from_ = to_ - 1.0;
    }
    // Rebuilding overwrites every row's Value, so a report can be built again for a new period.
    for (auto& sheet : report_->Sheets)
      for (auto& row : sheet.Rows) {
        const auto pid = ParsePid(row.Pid);
        row.Value = pid ? Aggregate(ReadHistory(*pid, from_, to_), row.Aggregate) : "-";
      }
    built_ = true;
    return servers::kOk;
  }

  static std::string Head(const std::string& title) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title></head><body>\n";
  }
  std::string PeriodLine() const {
    return "<p>" + HtmlEscape(DateTimeText(from_) + " - " + DateTimeText(to_)) + "</p>\n";
  }
  // A line naming every sheet of the report, each but the current one a link to its file, so that a
  // reader who lands on any sheet reaches the others.
  template <class FileOf>
  std::string SheetLinks(size_t current, FileOf file_of) const {
    // file_of maps a sheet index to its href, and that href is HTML-escaped before it goes into
    // the attribute.
    std::string line = "<p class=\"sheets\">";
    for (size_t j = 0; j < report_->Sheets.size(); ++j) {
      const std::string title = HtmlEscape(report_->Sheets[j].Title);
      line += (j ? " | " : "");
      line += j == current ? "<b>" + title + "</b>"
                           : "<a href=\"" + HtmlEscape(file_of(j)) + "\">" + title + "</a>";
    }
    return line + "</p>\n";
  }
  // Keeps the unreserved characters and percent-encodes every other byte: a space becomes "%20",
  // and each byte of a multi-byte UTF-8 character is encoded separately.
  static std::string UrlPathEscape(const std::string& name) {
    std::string out;
    for (const unsigned char c : name) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        // Four bytes hold "%XX" plus the zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  std::string SheetBody(size_t i) const {
    const TSheet& sheet = report_->Sheets[i];
    std::string body = "<h2>" + HtmlEscape(sheet.Title) + "</h2>\n" + PeriodLine() + "<table border=\"1\">\n";
    for (const TRow& row : sheet.Rows)
      body += "<tr><td>" + HtmlEscape(row.Pid) + "</td><td>" + HtmlEscape(row.Description) + "</td><td>" +
              HtmlEscape(row.Aggregate) + "</td><td>" + HtmlEscape(row.Value) + "</td></tr>\n";
    return body + "</table>\n";
  }

  // Each sheet starts a new A4 page with the report title, the sheet title and the period. Rows
  // are 16 points apart from y = 125, so the first page takes 43 rows (the last at y = 797).
  // Continuation pages start at y = 50, carry no headings and take 48 rows.
  bool WritePdf(const std::filesystem::path& path) const {
    constexpr double kWidth = 595, kHeight = 842;  // A4 in points
    // Called before any cairo drawing, as the helper requires.
    ReleaseFontCachesAtExit();
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_pdf_surface_create(path.c_str(), kWidth, kHeight), &cairo_surface_destroy);
    // An unwritable path shows up as an error status on the new surface.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
    cairo_select_font_face(cr.get(), "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    auto line = [&](double x, double y, double size, const std::string& text) {
      cairo_set_font_size(cr.get(), size);
      cairo_move_to(cr.get(), x, y);
      cairo_show_text(cr.get(), text.c_str());
    };
    for (const TSheet& sheet : report_->Sheets) {
      line(40, 50, 16, report_->Title);
      line(40, 75, 13, sheet.Title);
      line(40, 95, 10, DateTimeText(from_) + " - " + DateTimeText(to_));
      double y = 125;
      for (const TRow& row : sheet.Rows) {
        if (y > kHeight - 40) {
          cairo_show_page(cr.get());
          y = 50;
        }
        line(40, y, 10, row.Pid);
        line(120, y, 10, row.Description);
        line(400, y, 10, row.Aggregate);
        line(450, y, 10, row.Value);
        y += 16;
      }
      cairo_show_page(cr.get());
    }
    // The context is destroyed before the surface is finished, and the status is read again after
    // finishing so that write errors are caught.
    cr.reset();
    cairo_surface_finish(surface.get());
    return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS;
  }

  std::filesystem::path folder_;
  std::optional<TReport> report_;
  bool built_ = false;
  double from_ = 0, to_ = 0;
};

}  // namespace

// The factory makes a separate server each time it is called.
void RegisterReportServerStandin() {
  servers::RegisterReportServer([] { return std::make_unique<TReportServer>(); });
}

namespace {
// Registered when the library holding it is loaded, as a server registers its class.
const bool g_registered = (RegisterReportServerStandin(), true);
}  // namespace

}  // namespace standin
