// Temporary folders and files for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qxtest {

// A fresh folder under /tmp, removed with everything in it on destruction unless QX_KEEP_TMP is set.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Creates missing parent folders; throws std::runtime_error when the file cannot be written.
void WriteFile(const std::filesystem::path& path, std::string_view content);
// The whole file; "" when it does not exist.
std::string ReadFile(const std::filesystem::path& path);

// Copies an extension library into dir/subfolder as "Quintrel.dll" and returns the copy's path. The real
// extension keeps its INI and log beside its own file, so every test needs a copy of its own.
std::filesystem::path CopyExtension(const TempDir& dir, const std::filesystem::path& subfolder,
                                    const std::filesystem::path& library = QX_EXTENSION_PATH);

}  // namespace qxtest
