#include "Reportfolders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "Log.h"
#include "Qvdatetime.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "Workwithtempfiles.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"
#include "servers/guid.h"

using rtl::AnsiString;

namespace {

// Guards the upkeep of both kinds of folders and the set of folders being exported into.
std::mutex g_upkeep_mutex;
std::set<AnsiString> g_busy_folders;

constexpr uint64_t kTwoSeconds = 20'000'000;  // in file-time units

AnsiString Join(const AnsiString& folder, std::string_view name) {
  if (folder.empty()) return AnsiString(name);
  if (folder.back() == '\\' || folder.back() == '/') return folder + AnsiString(name);
  return folder + "\\" + AnsiString(name);
}

bool IsDots(std::string_view name) {
  return name == "." || name == "..";
}

// Birth time where the file system keeps one, else the last write; 0 when the entry cannot be read.
uint64_t CreationFileTime(const AnsiString& path) {
  struct statx sx;
  std::memset(&sx, 0, sizeof sx);
  if (::statx(AT_FDCWD, rtl::FsPath(path).c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0)
    return 0;
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return rtl::UnixToFileTime(t.tv_sec, t.tv_nsec);
}

// Removes an entry of temp and its companion: a report page and its "_files" folder go together. True
// when the entry itself is gone.
bool RemoveWithCompanion(const AnsiString& site, const AnsiString& temp, const AnsiString& name,
                         const AnsiString& log_file) {
  const size_t files = rtl::AnsiPos("_files", name);
  if (files != AnsiString::npos) {
    const bool removed = DeleteTempSubfolder(site, name, log_file);
    AnsiString page = name;
    page.erase(files, 6);
    if (rtl::FileExists(Join(temp, page + ".html"))) DeleteTempFile(site, page + ".html");
    return removed;
  }
  const bool removed = DeleteTempFile(site, name);
  AnsiString companion = name;
  if (const size_t html = rtl::AnsiPos(".html", companion); html != AnsiString::npos)
    companion.erase(html, 5);
  companion += "_files";
  if (rtl::DirectoryExists(Join(temp, companion))) DeleteTempSubfolder(site, companion, log_file);
  return removed;
}

}  // namespace

void RotateTempFolder(const AnsiString& site, const AnsiString& log_file) {
  std::lock_guard lock(g_upkeep_mutex);
  EnsureTempFolders(site, log_file);
  const AnsiString temp = TempFolder(site);
  std::vector<rtl::TSearchRec> entries = rtl::FindFiles(temp, "*.*");
  std::erase_if(entries, [](const rtl::TSearchRec& e) { return IsDots(e.Name) || e.Name == "RepList"; });
  if (entries.size() < static_cast<size_t>(kTempFolderLimit)) return;
  // Entries come sorted by name, so of equal times the first one keeps its place.
  std::stable_sort(entries.begin(), entries.end(), [](const rtl::TSearchRec& a, const rtl::TSearchRec& b) {
    return a.LastWriteTime / kTwoSeconds < b.LastWriteTime / kTwoSeconds;
  });
  // An entry that cannot be removed would otherwise stay the earliest for good, and temp would only grow.
  for (const rtl::TSearchRec& e : entries) {
    try {
      if (RemoveWithCompanion(site, temp, e.Name, log_file)) return;
    } catch (const rtl::Exception& ex) {
      WriteLogLine(log_file, ex.Message());
    } catch (const std::exception& ex) {
      WriteLogLine(log_file, ex.what());
    }
  }
}

bool IsReportFolderName(std::string_view name) {
  if (name.size() != 52 || name.back() != '=') return false;
  for (char c : name.substr(0, 51))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  return servers::TryStringToGuid(Base64Decode(name)).has_value();
}

void ExpireReportFolders(const AnsiString& report_dir, rtl::TDateTime now_local) {
  const rtl::TDateTime life = LifeTimeReport / 1440.0;
  std::lock_guard lock(g_upkeep_mutex);
  for (const rtl::TSearchRec& e : rtl::FindFiles(report_dir, "*.*")) {
    // Names starting with "." are the hidden entries of this file system.
    if (e.Name.empty() || e.Name.front() == '.') continue;
    if (!e.IsDirectory || !IsReportFolderName(e.Name) || g_busy_folders.count(e.Name)) continue;
    const AnsiString folder = report_dir + e.Name;
    const uint64_t created = CreationFileTime(folder);
    if (created == 0) continue;
    const rtl::TDateTime created_local = UTCToLocalTime(FileTimeToUTCDateTime(created));
    if (now_local - created_local > life) {
      DeleteFilesByMask(folder + "\\", "*.*");
      rtl::RemoveDir(folder);
    }
  }
}

void ExpireReportFolders(const AnsiString& report_dir) {
  ExpireReportFolders(report_dir, UTCToLocalTime(rtl::NowUTC()));
}

void DeleteFilesByMask(const AnsiString& folder, const AnsiString& mask) {
  for (const rtl::TSearchRec& e : rtl::FindFiles(folder, mask))
    if (!IsDots(e.Name)) rtl::DeleteFile(folder + e.Name);
}

TReportFolder::TReportFolder(const AnsiString& report_dir, const AnsiString& name)
    : name_(name), path_(report_dir + name + "\\") {
  std::lock_guard lock(g_upkeep_mutex);
  ok_ = rtl::CreateDirWithMode(report_dir + name, 0750);
  if (ok_) g_busy_folders.insert(name_);
}

TReportFolder::~TReportFolder() {
  if (!ok_) return;
  std::lock_guard lock(g_upkeep_mutex);
  g_busy_folders.erase(name_);
}
