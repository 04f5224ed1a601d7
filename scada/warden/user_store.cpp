/*
 * Keeps the user list of a text file: one line per user holding name, PBKDF2-HMAC-SHA256 key and
 * rights, separated by tabs. ParseUsers and FormatUsers turn text into UserRecord values and back,
 * and ReadUsersFile and WriteUsersFile add the file handling, writing through a temporary file
 * that is renamed over the old one. A key is derived from the lowercase hex MD5 of the password
 * with a random salt; VerifyPassword takes either the password or that digest. Every derivation
 * adds to one process-wide iteration counter.
 */
#include "user_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtl/paths.h"

namespace warden {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// First of the four '$'-separated fields of a stored key, followed by iterations, hex salt and hex
// key.
constexpr std::string_view kScheme = "pbkdf2-sha256";

// Lowercase, two characters per byte; 0xA5 gives "a5".
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or any non-hex character yields nothing; both letter cases are accepted.
std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Always returns at least one part: empty text gives one empty part, and "AC," gives "AC" and an
// empty part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// Atomic, so derivations on several threads add their counts without losing any.
std::atomic<uint64_t> g_iterations_spent{0};

// The PBKDF2 password is the digest text itself, not its decoded bytes; iterations are counted
// before deriving, even if the derivation fails.
std::optional<std::string> DeriveKey(std::string_view digest_hex, std::string_view salt,
                                     uint32_t iterations) {
  g_iterations_spent += iterations;
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(digest_hex.data(), static_cast<int>(digest_hex.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return std::nullopt;
  return key;
}

// "-" means no rights; an empty or unknown entry fails, repeats such as "AC,AC" are accepted, and
// flags are only ever set, never cleared.
bool ParseRights(std::string_view text, UserRecord& user) {
  if (text == "-") return true;
  for (std::string_view right : Split(text, ',')) {
    if (right == "AC")
      user.right_ac = true;
    else if (right == "DC")
      user.right_dc = true;
    else
      return false;
  }
  return true;
}

}  // namespace

// "/opt/p" gives "/opt/p/Warden/Users.txt"; an empty folder gives a relative path.
std::string UsersFilePath(std::string_view project_dir) {
  std::string path(project_dir);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "Warden/Users.txt";
}

// Control characters, tab and newline included, are refused because they would break the line
// format; bytes of 0x80 and above are allowed.
bool IsValidUserName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Lines are counted from 1 including blank and comment lines, so messages point at the real line;
// the first error stops parsing.
std::optional<std::vector<UserRecord>> ParseUsers(std::string_view text, std::string& error) {
  std::vector<UserRecord> users;
  int number = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const char* what) {
      error = "line " + std::to_string(number) + ": " + what;
      return std::nullopt;
    };
    std::vector<std::string_view> fields = Split(line, '\t');
    if (fields.size() != 3) return fail("expected name, key and rights separated by tabs");
    UserRecord user;
    user.name = std::string(fields[0]);
    if (!IsValidUserName(user.name)) return fail("invalid user name");
    for (const UserRecord& other : users)
      if (other.name == user.name) return fail("user listed twice");
    std::vector<std::string_view> key = Split(fields[1], '$');
    if (key.size() != 4 || key[0] != kScheme) return fail("unknown key scheme");
    unsigned long iterations = 0;
    // The limit is checked before each new digit, so the largest value accepted is 100000000 × 10
    // + 9 and it still fits in 32 bits; "123" runs 1, 12, 123.
    for (char c : key[1]) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || iterations > 100000000)
        return fail("bad iterations");
      iterations = iterations * 10 + static_cast<unsigned long>(c - '0');
    }
    // Also catches an empty iteration field.
    if (iterations == 0) return fail("bad iterations");
    user.iterations = static_cast<uint32_t>(iterations);
    auto salt = Unhex(key[2]);
    auto derived = Unhex(key[3]);
    // Any non-empty salt length is accepted; the key must be exactly 32 bytes.
    if (!salt || salt->empty() || !derived || derived->size() != kKeyBytes) return fail("bad salt or key");
    user.salt = std::move(*salt);
    user.key = std::move(*derived);
    if (!ParseRights(fields[2], user)) return fail("rights must be AC, DC, AC,DC or -");
    users.push_back(std::move(user));
  }
  return users;
}

std::string FormatUsers(const std::vector<UserRecord>& users) {
  // The header starts with '#', so ParseUsers skips it and formatted text reads back to the same
  // records.
  std::string text = "# name\tkey\trights (written by wardenuser; edit with it)\n";
  for (const UserRecord& u : users) {
    std::string rights;
    if (u.right_ac) rights = "AC";
    if (u.right_dc) rights += rights.empty() ? "DC" : ",DC";
    if (rights.empty()) rights = "-";
    text += u.name + "\t" + std::string(kScheme) + "$" + std::to_string(u.iterations) + "$" + Hex(u.salt) +
            "$" + Hex(u.key) + "\t" + rights + "\n";
  }
  return text;
}

std::optional<std::vector<UserRecord>> ReadUsersFile(const std::string& path, std::string& error) {
  std::string text;
  // A nonzero result is used as an error number for strerror.
  if (const int number = rtl::ReadNativeFile(path, text); number != 0) {
    error = "cannot read " + path + ": " + std::strerror(number);
    return std::nullopt;
  }
  std::string parse_error;
  auto users = ParseUsers(text, parse_error);
  if (!users) error = path + ": " + parse_error;
  return users;
}

namespace {

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// A file that exists keeps its owner, group and mode; a new one (and a new Warden folder) belongs to whoever
// runs the tool, in the project folder's group, so that a service running in that group reads it.
bool OwnershipFor(const std::string& path, Ownership& file, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Keeps the permission bits together with the set-id and sticky bits.
    file = {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
    return true;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string project = folder.substr(0, folder.rfind('/') + 1);
  if (::stat(project.empty() ? "." : project.c_str(), &st) != 0) {
    error = "cannot read the project folder " + project + ": " + std::strerror(errno);
    return false;
  }
  file = {::geteuid(), st.st_gid, 0640};
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) == 0) return true;
  // mkdir's mode is narrowed by the umask, so chmod sets 0750 explicitly after the owner is set.
  if (::mkdir(folder.c_str(), 0750) != 0 || ::chown(folder.c_str(), file.uid, file.gid) != 0 ||
      ::chmod(folder.c_str(), 0750) != 0) {
    error = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool WriteUsersFile(const std::string& path, const std::vector<UserRecord>& users, std::string& error) {
  Ownership owner{};
  if (!OwnershipFor(path, owner, error)) return false;
  const std::string temp = path + ".new";
  const std::string text = FormatUsers(users);
  // Created as 0600 and not through a symbolic link, so until the chosen owner and mode are
  // applied only the running user can read the new contents.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  // The owner first: a change of owner clears set-id bits that the mode then sets again.
  bool ok = true;
  if (::fchown(fd, owner.uid, owner.gid) != 0 || ::fchmod(fd, owner.mode) != 0) {
    error = "cannot give " + temp + " the owner, group and mode of " + path + ": " + std::strerror(errno);
    ok = false;
  }
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A partial write continues from where it stopped; zero or an error ends the loop.
    if (n <= 0) ok = false;
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  // fsync and close run even after an earlier failure, and the data is on disk before the rename
  // replaces the old file.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // On any failure the temporary file is removed and the old file is left as it was; the first
  // message recorded is kept.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    if (error.empty()) error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Always 32 lowercase hex characters, the form DeriveKey and VerifyPassword compare.
std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Draws a new salt on every call; the record is changed only after both the salt and the key were
// made.
bool SetPassword(UserRecord& user, std::string_view password, uint32_t iterations) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return false;
  auto key = DeriveKey(Md5Hex(password), salt, iterations);
  if (!key) return false;
  user.iterations = iterations;
  user.salt = std::move(salt);
  user.key = std::move(*key);
  return true;
}

// A derivation runs for an unknown user and for a malformed digest too, with a fixed salt and
// unknown_iterations, so such calls cost the same work and still return false.
bool VerifyPassword(const UserRecord* user, std::string_view password, bool digest_given,
                    uint32_t unknown_iterations) {
  static const std::string unknown_salt(kSaltBytes, 's');
  std::string digest;
  bool well_formed = true;
  if (digest_given) {
    // A given digest must be exactly 32 hex digits; it is lowercased to match Md5Hex, so upper-
    // and lowercase forms verify alike.
    well_formed = password.size() == 32;
    for (char c : password) well_formed = well_formed && HexDigit(c) >= 0;
    if (well_formed)
      for (char c : password) digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else {
    digest = Md5Hex(password);
  }
  if (!well_formed) digest.assign(32, '0');
  const std::string_view salt = user ? std::string_view(user->salt) : std::string_view(unknown_salt);
  auto key = DeriveKey(digest, salt, user ? user->iterations : unknown_iterations);
  // CRYPTO_memcmp takes the same time wherever the keys first differ.
  return user && well_formed && key && key->size() == user->key.size() &&
         CRYPTO_memcmp(key->data(), user->key.data(), key->size()) == 0;
}

// Total iterations derived by all threads since the process started.
uint64_t IterationsSpent() {
  return g_iterations_spent.load();
}

}  // namespace warden
