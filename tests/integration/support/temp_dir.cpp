/*
 * Makes per-test scratch folders and small whole-file helpers. TempDir creates a unique folder
 * under the system temp path and removes it recursively on destruction, while WriteFile, ReadFile
 * and CopyExtension read and write files inside such folders.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qxtest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qxtest-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX of pattern in place, so pattern itself becomes the new
  // folder's path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Any value of QX_KEEP_TMP, even an empty one, keeps the folder.
  if (std::getenv("QX_KEEP_TMP") != nullptr) return;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

std::filesystem::path CopyExtension(const TempDir& dir, const std::filesystem::path& subfolder,
                                    const std::filesystem::path& library) {
  const std::filesystem::path folder = dir.path() / subfolder;
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "Quintrel.dll";
  std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace qxtest
