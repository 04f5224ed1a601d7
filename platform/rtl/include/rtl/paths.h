// Paths in settings and project files are Windows-style cp1251 texts ("Configurator\Stations.ini").
// Every file-system call goes through FsPath, which turns "\" into "/", converts to UTF-8, never turns
// an empty base into the root folder, and, when the exact name is missing, matches each segment
// ignoring case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/ansistring.h"

namespace rtl {

// The file-system path (UTF-8) for a cp1251 path text. A relative text stays relative to the current
// folder; the empty text is the current folder ".".
std::string FsPath(std::string_view path);

bool FileExists(std::string_view path);       // a regular file
bool DirectoryExists(std::string_view path);  // a folder
bool CreateDir(std::string_view path);        // one level; false when it fails or exists
// One level with exactly this mode, whatever the process's umask; false when it fails or exists.
bool CreateDirWithMode(std::string_view path, unsigned mode);
// Opens a file to append to, creating it with exactly this mode (whatever the umask) when it is missing;
// -1 with errno set when it cannot. flags: more open flags (O_NONBLOCK).
int OpenForAppend(std::string_view path, unsigned mode, int flags = 0);
// The same for a path already in the file system's form (UTF-8, "/").
int OpenNativeForAppend(const std::string& native_path, unsigned mode, int flags = 0);
bool ForceDirectories(std::string_view path);
bool DeleteFile(std::string_view path);  // a file, not a folder
bool RemoveDir(std::string_view path);   // an empty folder
bool SetCurrentDir(std::string_view path);
AnsiString GetCurrentDir();

// Whole file read into bytes; throws EInOutError when it cannot be opened or read.
std::string ReadFileBytes(std::string_view path);
// The same for a path in the file system's form, without throwing: 0, or the errno of the failure (and
// *opened says whether the open had worked).
int ReadNativeFile(const std::string& native_path, std::string& bytes, bool* opened = nullptr);
// Whole file written; throws EInOutError on failure.
void WriteFileBytes(std::string_view path, std::string_view bytes);
// Whole file replaced: written to a new file beside it, flushed and renamed over it, keeping its mode (and
// its owner where this process may). A linked file is replaced where it lies. On failure the old file stays
// whole, the new one is removed, and EInOutError is thrown.
void ReplaceFileBytes(std::string_view path, std::string_view bytes);

struct TSearchRec {
  AnsiString Name;  // cp1251
  bool IsDirectory = false;
  uint64_t Size = 0;
  uint64_t LastWriteTime = 0;  // file time, UTC
  uint64_t CreationTime = 0;   // file time, UTC (the status-change time where no birth time exists)
};
// Entries of a folder matching a mask of "*" and "?" ("*.*" matches every name), ignoring case,
// "." and ".." included first as the Windows enumeration gives them. Empty when the folder is missing.
std::vector<TSearchRec> FindFiles(std::string_view folder, std::string_view mask);
// Whether a cp1251 name matches a mask as FindFiles matches it: "*" any run, "?" one character,
// ignoring case; a "." followed only by "*"s at the mask's end also matches a name without a dot.
bool MatchesMask(std::string_view name, std::string_view mask);

// Path text helpers (either delimiter accepted, "\" written).
AnsiString IncludeTrailingBackslash(std::string_view path);
AnsiString ExcludeTrailingBackslash(std::string_view path);
AnsiString ExtractFilePath(std::string_view path);  // up to and including the last delimiter
AnsiString ExtractFileName(std::string_view path);
AnsiString ChangeFileExt(std::string_view path, std::string_view ext);

}  // namespace rtl
