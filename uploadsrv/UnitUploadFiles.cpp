#include "UnitUploadFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace uploadsrv {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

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

}  // namespace

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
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
  if (error == EEXIST && ::fstatat(dir.fd, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  }
  return false;
}

int OpenUploadFile(const std::string& root, const std::string& folder, const std::string& name, int& error) {
  error = 0;
  FdCloser top{OpenRoot(root)};
  if (top.fd < 0) {
    error = errno;
    return -1;
  }
  FdCloser dir{::openat(top.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    error = errno;
    return -1;
  }
  // O_NONBLOCK: a FIFO of that name must not hang the worker; it is refused below.
  const int fd = ::openat(dir.fd, name.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EINVAL;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool DeleteFolder(const std::string& root, const std::string& name, int& error) {
  error = 0;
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
  if (!entries.empty() && ::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0)
    ::fchmod(fd, st.st_mode | S_IRWXU);
  bool ok = true;
  for (const auto& [entry, is_dir] : entries) {
    if (is_dir)
      ok = DeleteTree(fd, entry, error) && ok;
    else
      ok = UnlinkEntry(fd, entry.c_str(), 0, error) && ok;
  }
  dir.reset();
  if (!ok) return false;
  return UnlinkEntry(parent, name.c_str(), AT_REMOVEDIR, error);
}

}  // namespace uploadsrv
