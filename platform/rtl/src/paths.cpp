/*
 * Maps cp1251 paths written with backslashes onto the UTF-8, slash-separated file system, and
 * wraps POSIX calls on the result. FsPath is the step most functions go through: it normalises the
 * delimiters and, when the written path is absent, picks for each segment an entry whose name
 * differs only in letter case. ReadFileBytes and the two writers raise EInOutError carrying the
 * errno text; the other calls report failure as false, -1 or an empty result. ReplaceFileBytes
 * writes a scratch file beside the target and renames it over the target. FindFiles lists a folder
 * against a Windows-style mask.
 */
#include "rtl/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"

namespace rtl {

namespace {

// lstat, so a symlink whose target is gone still counts as an existing entry.
bool EntryExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Lets every early return close the directory stream.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The name in folder dir (UTF-8, "" for the current folder) equal to segment ignoring case; the
// smallest such name when several match, so the choice does not depend on the enumeration order.
bool FindEntryIgnoringCase(const std::string& dir, const std::string& segment, std::string& found) {
  DirPtr d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return false;
  // Both names are compared as cp1251 text, the form the caller wrote the segment in.
  const std::string want = Utf8ToCp1251(segment);
  bool any = false;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string cp = Utf8ToCp1251(name);
    if (!AnsiSameText(cp, want)) continue;
    // A name with characters cp1251 lacks cannot be what a cp1251 text names.
    if (Cp1251ToUtf8(cp) != name) continue;
    // Example: if "Readme" and "README" both match "readme", "README" is kept because 'E' sorts
    // before 'e' byte-wise.
    if (!any || name < found) found.assign(name);
    any = true;
  }
  return any;
}

// Example: "a\\\\b//c" becomes "a/b/c"; a leading "\\\\x" becomes "/x".
std::string Slashed(std::string_view cp) {
  std::string p = Cp1251ToUtf8(cp);
  // "\" to "/", runs of "/" to one.
  std::string out;
  out.reserve(p.size());
  for (char c : p) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string ErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  const char* m = ::strerror_r(err, buf, sizeof buf);
  return m;
}

// The message reads as what, the quoted path as the caller wrote it, then the system's error text.
[[noreturn]] void ThrowIo(const char* what, std::string_view path, int err) {
  throw EInOutError(std::string(what) + " \"" + std::string(path) + "\": " + ErrorText(err));
}

bool IsDelimiter(char c) {
  return c == '\\' || c == '/';
}

// Either delimiter counts; npos when the path has none.
size_t LastDelimiter(std::string_view path) {
  size_t i = path.size();
  while (i > 0) {
    if (IsDelimiter(path[i - 1])) return i - 1;
    --i;
  }
  return std::string_view::npos;
}

uint64_t FileTimeOf(int64_t sec, int64_t nsec) {
  return UnixToFileTime(sec, nsec);
}

// "." followed by "*" and nothing else at the end of a mask also matches the end of a name without a dot,
// as Windows matches "*.*" and "a*.*".
bool DotStarTail(std::string_view m, size_t j) {
  // The dot must be followed by at least one '*', so a mask ending in a bare "." gets no such
  // match.
  if (j + 1 >= m.size() || m[j] != '.') return false;
  for (size_t k = j + 1; k < m.size(); ++k)
    if (m[k] != '*') return false;
  return true;
}

// mask and name are both lower-cased cp1251.
bool MatchLowered(std::string_view m, std::string_view n) {
  // star and mark record the last '*' and the name position it began at; on a mismatch that star
  // takes one more name character. Example: "a*c" against "abcbc" first stops after "abc",
  // backtracks twice and matches through the final "c".
  size_t i = 0, j = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (i < n.size()) {
    if (j < m.size() && m[j] == '*') {
      star = j++;
      mark = i;
    } else if (j < m.size() && (m[j] == '?' || m[j] == n[i])) {
      ++i;
      ++j;
    } else if (star != std::string_view::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < m.size() && m[j] == '*') ++j;
  if (j == m.size()) return true;
  return DotStarTail(m, j);
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view mask) {
  // Both sides are lower-cased first, so matching ignores case.
  return MatchLowered(AnsiLowerCase(mask), AnsiLowerCase(name));
}

std::string FsPath(std::string_view path) {
  std::string p = Slashed(path);
  if (p.empty()) return ".";
  // Fast path: a path that already exists is used exactly as written.
  if (EntryExists(p)) return p;

  // Resolve segment by segment from the left.
  std::string out;
  size_t pos = 0;
  // An absolute path keeps its root, and the search starts after it.
  if (p[0] == '/') {
    out = "/";
    pos = 1;
  }
  while (pos < p.size()) {
    size_t slash = p.find('/', pos);
    std::string seg = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // The candidate is built before out changes, so base still holds the resolved prefix.
    const std::string& base = out;
    std::string candidate = base + seg;
    // "." and ".." are taken as written, with no folder lookup.
    if (seg == "." || seg == ".." || EntryExists(candidate)) {
      out = std::move(candidate);
    } else {
      std::string found;
      // With no matching entry the remaining segments keep their spelling, so a file still to be
      // created keeps its name, e.g. "Logs/New.txt" becomes "logs/New.txt" when only "logs"
      // exists.
      if (!FindEntryIgnoringCase(base, seg, found)) {
        out += p.substr(pos);  // the rest stays as written
        return out;
      }
      out += found;
    }
    if (slash == std::string::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

bool FileExists(std::string_view path) {
  struct stat st;
  // stat follows links; only a regular file counts.
  return ::stat(FsPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st;
  return ::stat(FsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(std::string_view path) {
  return ::mkdir(FsPath(path).c_str(), 0777) == 0;
}

bool CreateDirWithMode(std::string_view path, unsigned mode) {
  const std::string p = FsPath(path);
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) return false;
  // mkdir's mode is trimmed by the umask; chmod then sets it in full.
  return ::chmod(p.c_str(), static_cast<mode_t>(mode)) == 0;
}

int OpenForAppend(std::string_view path, unsigned mode, int flags) {
  return OpenNativeForAppend(FsPath(path), mode, flags);
}

int OpenNativeForAppend(const std::string& p, unsigned mode, int flags) {
  for (;;) {
    // An existing file is opened without O_CREAT; any error other than ENOENT returns -1 with
    // errno untouched.
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Created here, so the mode is ours to set; another writer that created it first wins the race.
    const int created = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | flags, mode);
    if (created >= 0) {
      ::fchmod(created, static_cast<mode_t>(mode));
      return created;
    }
    // EEXIST means another process created the file between the two opens, so the loop opens it
    // again.
    if (errno != EEXIST) return -1;
  }
}

bool ForceDirectories(std::string_view path) {
  std::string trimmed = ExcludeTrailingBackslash(path);
  // A path that is only one delimiter trims to empty and returns false.
  if (trimmed.empty()) return false;
  std::string p = FsPath(trimmed);
  struct stat st;
  // An existing path succeeds only if it is a directory.
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Create each missing level from the left.
  for (size_t i = 1; i <= p.size(); ++i) {
    // i stops at each '/' and at the end: "a/b/c" checks "a", "a/b", "a/b/c"; for "/a" the root
    // prefix is skipped because i starts at 1.
    if (i < p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    // EEXIST is tolerated when a level appears between the stat and the mkdir.
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(std::string_view path) {
  std::string p = FsPath(path);
  struct stat st;
  // lstat, so a symlink itself is unlinked and not its target; directories are refused.
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(p.c_str()) == 0;
}

bool RemoveDir(std::string_view path) {
  return ::rmdir(FsPath(path).c_str()) == 0;
}

bool SetCurrentDir(std::string_view path) {
  return ::chdir(FsPath(path).c_str()) == 0;
}

AnsiString GetCurrentDir() {
  // The buffer doubles (256, 512, ...) while getcwd reports ERANGE; any other error gives an empty
  // result.
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return Utf8ToCp1251(buf);
    }
    if (errno != ERANGE) return AnsiString();
    buf.resize(buf.size() * 2);
  }
}

// Returns 0 or the errno; opened tells whether the failure came at open or at read, and after a
// read error bytes keep what was read before it.
int ReadNativeFile(const std::string& native_path, std::string& bytes, bool* opened) {
  bytes.clear();
  if (opened != nullptr) *opened = false;
  const int fd = ::open(native_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (opened != nullptr) *opened = true;
  struct stat st;
  // The size only reserves memory; reading always runs to end of file, so pipes and growing files
  // are read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

std::string ReadFileBytes(std::string_view path) {
  std::string out;
  bool opened = false;
  if (const int error = ReadNativeFile(FsPath(path), out, &opened); error != 0)
    ThrowIo(opened ? "Cannot read file" : "Cannot open file", path, error);
  return out;
}

void WriteFileBytes(std::string_view path, std::string_view bytes) {
  std::string p = FsPath(path);
  // Rewrites the file in place with O_TRUNC, so a reader can see it partly written;
  // ReplaceFileBytes avoids this.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowIo("Cannot create file", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      ThrowIo("Cannot write file", path, err);
    }
  }
  // Errors from close are reported too, since a write error can first show up there.
  if (::close(fd) != 0) ThrowIo("Cannot write file", path, errno);
}

namespace {

// A name beside target that no other writer picks: the process, a counter and the time.
std::string ScratchName(const std::string& target) {
  // The counter separates calls within one process. Example: "/d/app.ini" gives
  // "/d/.app.ini.<pid>.<n>.<nanoseconds>.tmp", in the same folder so the rename stays on one file
  // system.
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(n) + "." +
         std::to_string(now.tv_nsec) + ".tmp";
}

}  // namespace

void ReplaceFileBytes(std::string_view path, std::string_view bytes) {
  std::string target = FsPath(path);
  struct stat old {};
  bool existed = ::lstat(target.c_str(), &old) == 0;
  if (existed && S_ISLNK(old.st_mode)) {
    // A linked file is replaced where it lies, so that the link stays.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
    if (real) target = real.get();
    // For a link whose target is missing, realpath fails, target stays the link path, existed
    // becomes false, and the rename replaces the link itself.
    existed = ::stat(target.c_str(), &old) == 0;
  }
  std::string scratch;
  int fd = -1;
  // O_EXCL never reuses an existing name; up to 16 names are tried on EEXIST, and any other error
  // stops at once.
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    scratch = ScratchName(target);
    fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) ThrowIo("Cannot create file", path, errno);
  // Removes the scratch file before raising, so a failure leaves the target untouched.
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(scratch.c_str());
    ThrowIo(what, path, err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      fail("Cannot write file", errno);
  }
  // The bytes reach the disk before the name points at them, so a crash leaves the old or the new
  // content.
  if (::fsync(fd) != 0) fail("Cannot write file", errno);
  if (existed) {
    // The owner only where this process may give it; the mode always, after the owner (which clears
    // set-id bits).
    const bool owned = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    static_cast<void>(owned);
    // 07777 keeps the permission, set-id and sticky bits of the replaced file.
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail("Cannot write file", errno);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(scratch.c_str());
    ThrowIo("Cannot write file", path, err);
  }
  // rename swaps the file in one step: readers see the old file or the new one.
  if (::rename(scratch.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(scratch.c_str());
    ThrowIo("Cannot write file", path, err);
  }
  // The rename itself reaches the disk with its folder.
  const size_t slash = target.rfind('/');
  // Examples: "/a.ini" gives "/", "a.ini" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::vector<TSearchRec> FindFiles(std::string_view folder, std::string_view mask) {
  std::vector<TSearchRec> out;
  std::string dir = FsPath(folder);
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return out;
  const int dfd = ::dirfd(d.get());
  const std::string lmask = AnsiLowerCase(mask);

  auto fill = [&](const char* name_utf8, TSearchRec& r) {
    struct statx sx;
    std::memset(&sx, 0, sizeof sx);
    const unsigned want = STATX_BASIC_STATS | STATX_BTIME;
    // The linked file's data is tried first, then the link itself for a dangling link; if both
    // fail, the record keeps its fields as constructed.
    if (::statx(dfd, name_utf8, AT_STATX_SYNC_AS_STAT, want, &sx) != 0 &&
        ::statx(dfd, name_utf8, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, want, &sx) != 0)
      return;
    r.IsDirectory = S_ISDIR(sx.stx_mode);
    r.Size = r.IsDirectory ? 0 : sx.stx_size;
    r.LastWriteTime = FileTimeOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Falls back to the status-change time when the file system reports no birth time.
    const auto& born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    r.CreationTime = FileTimeOf(born.tv_sec, born.tv_nsec);
  };

  // "." and ".." come first, only when the mask matches them: "*.*" matches both, "*.txt" neither.
  for (const char* dot : {".", ".."}) {
    if (!MatchLowered(lmask, dot)) continue;
    TSearchRec r;
    r.Name = dot;
    fill(dot, r);
    out.push_back(std::move(r));
  }
  // Entries before this index stay in place; only the rest are sorted.
  const size_t specials = out.size();

  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string cp = Utf8ToCp1251(name);
    if (!MatchLowered(lmask, AnsiLowerCase(cp))) continue;
    TSearchRec r;
    r.Name = std::move(cp);
    fill(e->d_name, r);
    out.push_back(std::move(r));
  }
  // A stable order, close to the one NTFS gives: by name ignoring case.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(specials), out.end(),
            [](const TSearchRec& a, const TSearchRec& b) {
              // Ties between names equal ignoring case are broken byte-wise, so the order is
              // total.
              std::string ua = AnsiUpperCase(a.Name), ub = AnsiUpperCase(b.Name);
              if (ua != ub) return ua < ub;
              return a.Name < b.Name;
            });
  return out;
}

AnsiString IncludeTrailingBackslash(std::string_view path) {
  // A trailing "/" also counts; otherwise a "\\" is appended.
  if (!path.empty() && IsDelimiter(path.back())) return AnsiString(path);
  AnsiString out(path);
  out += '\\';
  return out;
}

AnsiString ExcludeTrailingBackslash(std::string_view path) {
  // Removes one trailing delimiter only: "a\\\\" becomes "a\\".
  if (!path.empty() && IsDelimiter(path.back())) path.remove_suffix(1);
  return AnsiString(path);
}

AnsiString ExtractFilePath(std::string_view path) {
  size_t d = LastDelimiter(path);
  // Keeps the trailing delimiter; a bare name gives an empty path.
  return d == std::string_view::npos ? AnsiString() : AnsiString(path.substr(0, d + 1));
}

AnsiString ExtractFileName(std::string_view path) {
  size_t d = LastDelimiter(path);
  return d == std::string_view::npos ? AnsiString(path) : AnsiString(path.substr(d + 1));
}

AnsiString ChangeFileExt(std::string_view path, std::string_view ext) {
  size_t d = LastDelimiter(path);
  size_t start = d == std::string_view::npos ? 0 : d + 1;
  // Only a dot in the last segment counts: "d.v2\\log" with ".txt" gives "d.v2\\log.txt";
  // "a.tar.gz" with ".bak" gives "a.tar.bak".
  size_t dot = path.rfind('.');
  AnsiString out;
  if (dot != std::string_view::npos && dot >= start)
    out.assign(path.substr(0, dot));
  else
    out.assign(path);
  out.append(ext);
  return out;
}

}  // namespace rtl
