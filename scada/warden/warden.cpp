// The user-rights library: users with salted password keys from the project's users file, and the write
// rights "AC" (analog) and "DC" (discrete). CHECKACTION answers for the user of the last accepted LOGIN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtl/ansistring.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "standin_call_log.h"
#include "user_store.h"
#include "warden_api.h"

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Results of the library's own (beyond 0 = success).
constexpr int32_t kRefused = 1;
constexpr int32_t kNotInitialised = 2;
constexpr int32_t kNoUsersFile = 3;
constexpr int32_t kBadUsersFile = 4;
constexpr int32_t kNoUser = -1;

struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileSignature& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct Library {
  std::mutex mutex;
  bool initialised = false;
  std::string users_path;
  FileSignature loaded_from;
  std::vector<warden::UserRecord> users;
  bool has_last_user = false;
  warden::UserRecord last_user;
  standin::TCallLog call_log;
  // A host process cannot reach the control entries: a test names a file that takes the LOGIN lines too,
  // each after the steady clock's microseconds.
  std::string log_file = std::getenv("WARDEN_CALL_LOG") ? std::getenv("WARDEN_CALL_LOG") : "";
  std::optional<std::chrono::steady_clock::time_point> unreadable_logged;
};

Library& Lib() {
  static Library lib;
  return lib;
}

bool Signature(const std::string& path, FileSignature& sig) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  sig = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

// The host's stderr (the service's journal) learns why log-ins fail for everyone, at most once a minute so
// that a stream of log-ins does not flood it.
void ReportUnreadable(Library& lib, const std::string& reason) {
  const auto now = std::chrono::steady_clock::now();
  if (lib.unreadable_logged && now - *lib.unreadable_logged < std::chrono::minutes(1)) return;
  lib.unreadable_logged = now;
  const std::string line = "Warden.Dll: " + reason + "\n";
  const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

// Reads the users file again when it changed since it was read, so users added by the tool log in without
// a restart. A file that became unreadable or malformed keeps the users read before.
int32_t LoadUsers(Library& lib, bool first) {
  FileSignature sig;
  if (!Signature(lib.users_path, sig)) {
    ReportUnreadable(lib, "cannot read " + lib.users_path + ": " + std::strerror(errno));
    return kNoUsersFile;
  }
  if (!first && sig == lib.loaded_from) return 0;
  std::string error;
  auto users = warden::ReadUsersFile(lib.users_path, error);
  if (!users) {
    ReportUnreadable(lib, error.starts_with("cannot") ? error : "unreadable users file " + error);
    return kBadUsersFile;
  }
  lib.users = std::move(*users);
  lib.loaded_from = sig;
  return 0;
}

void AppendToFile(const std::string& path, std::string_view line) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const std::string text =
      std::to_string(us.count()) + " " + std::string(standin::TCallLog::Cut(line)) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

const warden::UserRecord* FindUser(const Library& lib, std::string_view name_cp1251) {
  const std::string name = rtl::Cp1251ToUtf8(name_cp1251);
  for (const auto& user : lib.users)
    if (user.name == name) return &user;
  return nullptr;
}

int32_t RightOf(const warden::UserRecord& user, std::string_view action) {
  if (action == "AC") return user.right_ac ? 0 : kRefused;
  if (action == "DC") return user.right_dc ? 0 : kRefused;
  return kRefused;
}

}  // namespace

QX_EXPORT int32_t INITIALIZE(int32_t, const TWardenInitRecord* record) noexcept {
#ifdef QX_WARDEN_INIT_FAILS
  (void)record;
  return 7;
#else
  try {
    if (!record || !record->ProjectPath) return kNoUsersFile;
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    lib.call_log.Add("INITIALIZE");
    lib.users_path = rtl::FsPath(rtl::IncludeTrailingBackslash(record->ProjectPath) + "Warden\\Users.txt");
    const int32_t r = LoadUsers(lib, true);
    lib.initialised = r == 0;
    return r;
  } catch (...) {
    return kBadUsersFile;
  }
#endif
}

QX_EXPORT int32_t DEINITIALIZE(int32_t) noexcept {
  try {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    lib.initialised = false;
    lib.users.clear();
    lib.has_last_user = false;
    return 0;
  } catch (...) {
    return kNotInitialised;
  }
}

QX_EXPORT int32_t LOGIN(int32_t, const char* user, const char* password, int32_t hash_flag) noexcept {
  try {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    const std::string line = "LOGIN " + rtl::Cp1251ToUtf8(user ? user : "");
    lib.call_log.Add(line);
    if (!lib.log_file.empty()) AppendToFile(lib.log_file, line);
    if (!lib.initialised) return kNotInitialised;
    LoadUsers(lib, false);
    const warden::UserRecord* record = user ? FindUser(lib, user) : nullptr;
    // A name the file lacks costs the work of the file's own keys.
    const uint32_t unknown_iterations =
        lib.users.empty() ? warden::kDefaultIterations : lib.users.front().iterations;
    if (!warden::VerifyPassword(record, password ? password : "", hash_flag != 0, unknown_iterations) ||
        !password)
      return kRefused;
    lib.last_user = *record;
    lib.has_last_user = true;
    return 0;
  } catch (...) {
    return kRefused;
  }
}

QX_EXPORT int32_t CHECKACTION(int32_t, const char* action, int32_t, int32_t) noexcept {
  try {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    lib.call_log.Add(std::string("CHECKACTION ") + (action ? action : ""));
    if (!lib.has_last_user) return kNoUser;
    return RightOf(lib.last_user, action ? action : "");
  } catch (...) {
    return kRefused;
  }
}

QX_EXPORT int32_t CHECKUSERACTIONRIGHTS(int32_t, const char* user, const char* action) noexcept {
  try {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    const warden::UserRecord* record = user ? FindUser(lib, user) : nullptr;
    if (!record) return kNoUser;
    return RightOf(*record, action ? action : "");
  } catch (...) {
    return kRefused;
  }
}

#ifndef QX_WARDEN_NO_GETUSERNAME
QX_EXPORT int32_t GETUSERNAME(int32_t, char* buffer, int32_t size) noexcept {
  try {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    if (!lib.has_last_user || !buffer || size <= 0) return kNoUser;
    const std::string name = rtl::Utf8ToCp1251(lib.last_user.name);
    const size_t n = std::min(name.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(name.size());
  } catch (...) {
    return kNoUser;
  }
}
#endif

// Test control: keep the call log from now on (non-zero) or keep nothing (0, as the library starts).
QX_EXPORT void WardenKeepCallLog(int32_t on) noexcept {
  Library& lib = Lib();
  std::lock_guard lock(lib.mutex);
  lib.call_log.Keep(on != 0);
}

// Test control: the calls made since the log was switched on, one per line ("LOGIN <user>", "CHECKACTION
// <action>"; the newest 10,000, each cut to 512 bytes); never a password. Copies what fits into buffer and
// returns the whole length.
QX_EXPORT int32_t WardenCallLog(char* buffer, int32_t size) noexcept {
  try {
    Library& lib = Lib();
    std::lock_guard lock(lib.mutex);
    const std::string text = lib.call_log.Text();
    if (buffer && size > 0) {
      const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
      std::memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    return static_cast<int32_t>(text.size());
  } catch (...) {
    return -1;
  }
}

// Test control: the key-derivation iterations the library has spent since it was loaded.
QX_EXPORT uint64_t WardenIterationsSpent() noexcept {
  return warden::IterationsSpent();
}

QX_EXPORT void WardenClearCallLog() noexcept {
  Library& lib = Lib();
  std::lock_guard lock(lib.mutex);
  lib.call_log.Clear();
}
