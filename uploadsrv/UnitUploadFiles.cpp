/*
 * Carries out the upload worker's file-system steps: checking peer-supplied names, creating
 * folders, recursively deleting them, writing a received file under a hidden temporary name and
 * renaming it into place, and sweeping up temporary files that a killed upload left. Paths below
 * the root are reached with openat-family calls from a descriptor of the root or folder, with
 * O_NOFOLLOW on the steps the peer names. A TUploadFile is opened before its descriptor is
 * written, then committed or discarded. The exclusive flock taken at Open is what
 * RemoveLeftoverUploads tests to tell a live upload from a leftover.
 */
#include "UnitUploadFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

namespace uploadsrv {

namespace {

// Closes the descriptor at scope exit; setting fd to -1 hands ownership elsewhere, as Open does
// for the folder.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// d_type is used when the file system fills it in; DT_UNKNOWN falls back to fstatat without
// following links, so a link to a folder counts as a plain entry and is unlinked, never entered.
bool IsDirectoryEntry(int parent, const char* name, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool UnlinkEntry(int parent, const char* name, int flags, int& error) {
  if (::unlinkat(parent, name, flags) == 0) return true;
  error = errno;
  return false;
}

constexpr std::string_view kTempInfix = ".upload-";
constexpr size_t kTempSuffix = 6;
constexpr std::string_view kTempDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

bool HasControlCharacter(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F in UTF-8: terminals take U+009B as the start of an escape sequence.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool IsUploadTempName(std::string_view name) {
  const size_t tail = kTempInfix.size() + kTempSuffix;
  // The minimum is '.', one name character and the 14-byte tail, 16 bytes in all, e.g.
  // ".a.upload-0a9zq1".
  if (name.size() < 2 + tail || name[0] != '.') return false;
  if (name.substr(name.size() - tail, kTempInfix.size()) != kTempInfix) return false;
  return name.substr(name.size() - kTempSuffix).find_first_not_of(kTempDigits) == std::string_view::npos;
}

bool IsPlainName(std::string_view name) {
  // Refusing temporary-shaped names keeps peer-given names apart from the ones Open creates and
  // RemoveLeftoverUploads deletes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && !HasControlCharacter(name) && !IsUploadTempName(name);
}

void RemoveLeftoverUploads(const std::string& root, const std::function<void(const std::string&)>& removed) {
  const int top = OpenRoot(root);
  if (top < 0) return;
  // fdopendir takes over top on success, so top is closed here by hand only when it fails; the
  // same holds for fd below.
  std::unique_ptr<DIR, DirCloser> folders(::fdopendir(top));
  if (!folders) {
    ::close(top);
    return;
  }
  // Only one level is swept: the entries of each folder directly under root.
  while (dirent* f = ::readdir(folders.get())) {
    const std::string folder = f->d_name;
    if (folder == "." || folder == "..") continue;
    const int fd = ::openat(top, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get()))
      if (IsUploadTempName(e->d_name)) names.emplace_back(e->d_name);
    for (const auto& name : names) {
      // O_NONBLOCK keeps the open from hanging on a FIFO of that name; anything but a regular file
      // is then skipped.
      FdCloser file{::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
      struct stat st;
      if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A running upload holds its file locked.
      if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
      if (::unlinkat(fd, name.c_str(), 0) == 0) removed(folder + "/" + name);
    }
  }
}

int OpenRoot(const std::string& root) {
  return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool MakeFolder(const std::string& root, const std::string& folder, int& error) {
  error = 0;
  FdCloser dir{OpenRoot(root)};
  if (dir.fd < 0) {
    error = errno;
    return false;
  }
  if (::mkdirat(dir.fd, folder.c_str(), 0755) == 0) return true;
  error = errno;
  struct stat st;
  // An existing name counts as success only when it is a real folder; a link reports ELOOP and
  // anything else ENOTDIR.
  if (error == EEXIST && ::fstatat(dir.fd, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  return false;
}

bool TUploadFile::Open(const std::string& root, const std::string& folder, const std::string& name,
                       int& error) {
  // A temporary file this object still holds is removed first, so one object holds at most one.
  Discard();
  error = 0;
  FdCloser top{OpenRoot(root)};
  if (top.fd < 0) {
    error = errno;
    return false;
  }
  FdCloser dir{::openat(top.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    error = errno;
    return false;
  }
  // The rename would replace a link or a FIFO itself; they are refused as writing into them would be.
  bool earlier_copy = false;
  mode_t mode = 0;
  struct stat st;
  // Devices, sockets and FIFOs all end up as EINVAL.
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      error = ELOOP;
    else if (S_ISDIR(st.st_mode))
      error = EISDIR;
    else if (!S_ISREG(st.st_mode))
      error = EINVAL;
    if (error != 0) return false;
    earlier_copy = true;
    // Only the permission bits are carried over; set-id and sticky bits are dropped.
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    error = errno;
    return false;
  }
  // Hidden, and short enough for any final name that fits.
  const std::string stem = "." + name.substr(0, NAME_MAX - 16) + std::string(kTempInfix);
  // O_EXCL makes a taken name fail with EEXIST, which retries with fresh random characters; after
  // 100 collisions Open gives up with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTempSuffix];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      error = errno != 0 ? errno : EIO;
      return false;
    }
    std::string temp = stem;
    // Each random byte picks one of the 36 characters by remainder, e.g. byte 37 gives '1'.
    for (unsigned char r : random) temp += kTempDigits[r % kTempDigits.size()];
    const int fd = ::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      error = errno;
      return false;
    }
    // Held while it is written, so that the clean-up of leftovers at another instance's start leaves it.
    ::flock(fd, LOCK_EX);
    // A new file gets 0644 under the umask, as it would have under its final name; a replaced one keeps
    // the permissions of the copy it replaces.
    if (earlier_copy) ::fchmod(fd, mode);
    // The folder descriptor now belongs to the object, and dir's closer does nothing.
    folder_ = dir.fd;
    dir.fd = -1;
    fd_ = fd;
    temp_name_ = std::move(temp);
    name_ = name;
    return true;
  }
  error = EEXIST;
  return false;
}

bool TUploadFile::Commit(uint64_t size, int& error) {
  error = 0;
  if (fd_ < 0) {
    error = EBADF;
    return false;
  }
  struct stat st;
  // A file whose size differs from the one given fails with EIO and is not renamed.
  if (::fstat(fd_, &st) != 0)
    error = errno;
  else if (static_cast<uint64_t>(st.st_size) != size)
    error = EIO;
  else if (::fsync(fd_) != 0)
    error = errno;
  const int fd = fd_;
  fd_ = -1;
  // fd_ is cleared before the close so no later Discard closes it again; a close error also stops
  // the rename.
  if (::close(fd) != 0 && error == 0) error = errno;
  bool renamed = false;
  if (error == 0) {
    if (::renameat(folder_, temp_name_.c_str(), folder_, name_.c_str()) == 0)
      renamed = true;
    else
      error = errno;
  }
  // On a failure up to the rename the temporary file is unlinked; after the rename only the folder
  // sync can fail, and the file then stays under its final name.
  if (!renamed) ::unlinkat(folder_, temp_name_.c_str(), 0);
  // The new name is on disk only once its folder is: before the answer says that the file arrived.
  if (renamed && ::fsync(folder_) != 0) error = errno;
  ::close(folder_);
  folder_ = -1;
  // With temp_name_ empty, a later Discard, the destructor's included, leaves the final name
  // alone.
  temp_name_.clear();
  return error == 0;
}

void TUploadFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (folder_ >= 0) {
    if (!temp_name_.empty()) ::unlinkat(folder_, temp_name_.c_str(), 0);
    ::close(folder_);
  }
  folder_ = -1;
  temp_name_.clear();
}

bool DeleteFolder(const std::string& root, const std::string& name, int& error) {
  error = 0;
  // The name is checked here because DeleteTree accepts any name.
  if (!IsPlainName(name)) {
    error = EINVAL;
    return false;
  }
  FdCloser top{OpenRoot(root)};
  if (top.fd < 0) {
    error = errno;
    return false;
  }
  return DeleteTree(top.fd, name, error);
}

bool DeleteTree(int parent, const std::string& name, int& error) {
  // O_NOFOLLOW refuses a link at name, so nothing is ever deleted through one.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    error = errno;
    ::close(fd);
    return false;
  }
  // Names first, deletions after: changing a folder while reading it may skip entries.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.emplace_back(e->d_name, IsDirectoryEntry(fd, e->d_name, e));
  }
  // A read-only folder is opened up first: deleting its entries needs write access to it.
  struct stat st;
  // Only the owner's write bit is tested; S_IRWXU adds read and search as well so the entries can
  // be reached.
  if (!entries.empty() && ::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0)
    ::fchmod(fd, st.st_mode | S_IRWXU);
  bool ok = true;
  // A failing entry does not stop the rest; ok records that one failed and error holds the errno
  // of the last failure.
  for (const auto& [entry, is_dir] : entries) {
    if (is_dir)
      ok = DeleteTree(fd, entry, error) && ok;
    else
      ok = UnlinkEntry(fd, entry.c_str(), 0, error) && ok;
  }
  // The stream, and fd with it, is closed before the folder itself is removed, which happens only
  // when every entry went.
  dir.reset();
  if (!ok) return false;
  return UnlinkEntry(parent, name.c_str(), AT_REMOVEDIR, error);
}

}  // namespace uploadsrv
