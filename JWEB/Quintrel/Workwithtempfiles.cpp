#include "Workwithtempfiles.h"

#include "Log.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"

using rtl::operator""_a;

namespace {

rtl::AnsiString Join(const rtl::AnsiString& folder, const rtl::AnsiString& name) {
  if (folder.empty()) return name;
  if (folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "\\" + name;
}

bool IsDots(const rtl::AnsiString& name) {
  return name == "." || name == "..";
}

void EnsureRepList(const rtl::AnsiString& temp, const rtl::AnsiString& log_file) {
  const rtl::AnsiString replist = Join(temp, "RepList");
  if (rtl::DirectoryExists(replist)) return;
  try {
    rtl::CreateDir(replist);
  } catch (...) {
    WriteLogLine(log_file, "Не могу создать RepList директорию в Temp директории"_a);
  }
}

}  // namespace

rtl::AnsiString TempFolder(const rtl::AnsiString& site) {
  return Join(site, "temp");
}

void EnsureTempFolders(const rtl::AnsiString& site, const rtl::AnsiString& log_file) {
  const rtl::AnsiString temp = TempFolder(site);
  if (!rtl::DirectoryExists(temp)) {
    try {
      rtl::CreateDir(temp);
    } catch (...) {
      WriteLogLine(log_file, "Не могу создать Temp директорию"_a);
    }
    return;
  }
  EnsureRepList(temp, log_file);
}

void DeleteTempSubfolder(const rtl::AnsiString& site, const rtl::AnsiString& name,
                         const rtl::AnsiString& log_file) {
  try {
    const rtl::AnsiString folder = Join(TempFolder(site), name);
    for (const auto& entry : rtl::FindFiles(folder, "*.*"))
      if (!IsDots(entry.Name)) rtl::DeleteFile(Join(folder, entry.Name));
    rtl::RemoveDir(folder);
  } catch (...) {
    WriteLogLine(log_file, "Не могу удалить временные файлы в Temp директории"_a);
  }
}

void ClearTempFolder(const rtl::AnsiString& site, const rtl::AnsiString& log_file) {
  const rtl::AnsiString temp = TempFolder(site);
  if (!rtl::DirectoryExists(temp)) return;
  try {
    for (const auto& entry : rtl::FindFiles(temp, "*.*")) {
      if (IsDots(entry.Name)) continue;
      if (rtl::AnsiPos("_files", entry.Name) != rtl::AnsiString::npos || entry.Name == "RepList")
        DeleteTempSubfolder(site, entry.Name, log_file);
      else
        rtl::DeleteFile(Join(temp, entry.Name));
    }
  } catch (...) {
    WriteLogLine(log_file, "Не могу удалить временные файлы в Temp директории"_a);
  }
  EnsureRepList(temp, log_file);
}
