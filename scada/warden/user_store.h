// The users of the rights library: one line per user in the project's "Warden\Users.txt",
//   name <TAB> pbkdf2-sha256$<iterations>$<salt hex>$<key hex> <TAB> rights ("AC,DC", "AC", "DC" or "-")
// Names are UTF-8; passwords are the bytes clients send (cp1251). The stored key derives from the lower-case
// MD5 hex of the password, so a client that sends that digest instead of the password verifies against the
// same record. No clear password is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace warden {

struct UserRecord {
  std::string name;
  uint32_t iterations = 0;
  std::string salt;  // raw bytes
  std::string key;   // raw bytes
  bool right_ac = false;
  bool right_dc = false;
};

constexpr uint32_t kDefaultIterations = 100000;

// The users file of a project folder (a file-system path).
std::string UsersFilePath(std::string_view project_dir);

// A valid name: not empty, no control characters, no tab.
bool IsValidUserName(std::string_view name);

// Parses the file's text; nullopt with the reason (line number included) when a line is malformed.
std::optional<std::vector<UserRecord>> ParseUsers(std::string_view text, std::string& error);
std::string FormatUsers(const std::vector<UserRecord>& users);

// Reads the file; nullopt with the reason (the system's error text) when it is unreadable or malformed.
std::optional<std::vector<UserRecord>> ReadUsersFile(const std::string& path, std::string& error);
// Replaces the file as a whole (written beside it, then renamed) with the owner, group and mode it had; a new
// file (and a new Warden folder, 0750) takes the project folder's group, mode 0640. False with the reason.
bool WriteUsersFile(const std::string& path, const std::vector<UserRecord>& users, std::string& error);

// Lower-case MD5 hex of the bytes.
std::string Md5Hex(std::string_view bytes);
// A fresh record key for the password (clear), with a random salt.
bool SetPassword(UserRecord& user, std::string_view password, uint32_t iterations = kDefaultIterations);
// Whether the password verifies for the user (none: a name the file lacks); with digest_given, password is
// the MD5 hex of the password. Every call derives one key, of the user's iterations or, for none, of
// unknown_iterations, also when the digest is malformed: how long the answer takes tells no name.
bool VerifyPassword(const UserRecord* user, std::string_view password, bool digest_given,
                    uint32_t unknown_iterations = kDefaultIterations);
// The iterations of every key derived so far in the process, for the stand-in's control entry.
uint64_t IterationsSpent();

}  // namespace warden
