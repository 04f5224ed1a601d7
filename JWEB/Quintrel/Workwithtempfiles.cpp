#include "Workwithtempfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Log.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"

using rtl::operator""_a;

namespace {

// Deeper than any export writes; a bound keeps a hostile tree from exhausting the stack or descriptors.
constexpr int kMaxDepth = 32;

// Removes name in the open folder dir: a file or a link by unlinking it, a folder with everything inside.
// Every step is relative to an open folder and links are never followed, so nothing outside dir is touched.
bool RemoveTreeAt(int dir, const char* name, bool folders, int depth) {
  if (::unlinkat(dir, name, 0) == 0) return true;
  // Linux answers EISDIR for a folder, POSIX EPERM.
  if (!folders || (errno != EISDIR && errno != EPERM) || depth >= kMaxDepth) return false;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const auto close_dir = [](DIR* p) { ::closedir(p); };
  std::unique_ptr<DIR, decltype(close_dir)> d(::fdopendir(fd), close_dir);
  if (!d) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    RemoveTreeAt(fd, e->d_name, true, depth + 1);
  }
  d.reset();
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// The file-system name of an entry of temp: its own bytes when they exist, else the entry that the path
// helper finds ignoring case. Empty for names that are no single entry.
std::string EntryName(int temp_fd, const rtl::AnsiString& temp, const rtl::AnsiString& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != rtl::AnsiString::npos) return {};
  std::string own = rtl::Cp1251ToUtf8(name);
  struct stat st;
  if (::fstatat(temp_fd, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return own;
  // A "\" in a name of this file system belongs to the name; only a plain name is looked up.
  if (name.find('\\') != rtl::AnsiString::npos) return {};
  std::string found = std::filesystem::path(rtl::FsPath(temp + "\\" + name)).filename().string();
  if (found.empty() || found == "." || found == ".." ||
      ::fstatat(temp_fd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return {};
  return found;
}

bool RemoveTempEntryAt(const rtl::AnsiString& site, const rtl::AnsiString& name, bool folders) {
  const rtl::AnsiString temp = TempFolder(site);
  const int temp_fd = ::open(rtl::FsPath(temp).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp_fd < 0) return false;
  const std::string entry = EntryName(temp_fd, temp, name);
  const bool removed = !entry.empty() && RemoveTreeAt(temp_fd, entry.c_str(), folders, 0);
  ::close(temp_fd);
  return removed;
}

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
    rtl::CreateDirWithMode(replist, 0750);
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
      rtl::CreateDirWithMode(temp, 0750);
    } catch (...) {
      WriteLogLine(log_file, "Не могу создать Temp директорию"_a);
    }
    return;
  }
  EnsureRepList(temp, log_file);
}

bool DeleteTempSubfolder(const rtl::AnsiString& site, const rtl::AnsiString& name,
                         const rtl::AnsiString& log_file) {
  try {
    return RemoveTempEntryAt(site, name, true);
  } catch (...) {
    WriteLogLine(log_file, "Не могу удалить временные файлы в Temp директории"_a);
  }
  return false;
}

bool DeleteTempFile(const rtl::AnsiString& site, const rtl::AnsiString& name) {
  return RemoveTempEntryAt(site, name, false);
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
        DeleteTempFile(site, entry.Name);
    }
  } catch (...) {
    WriteLogLine(log_file, "Не могу удалить временные файлы в Temp директории"_a);
  }
  EnsureRepList(temp, log_file);
}
