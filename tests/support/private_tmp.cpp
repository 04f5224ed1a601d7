// Every test program runs with a temporary folder of its own: TMPDIR points into it for the program and the
// processes it starts, so whatever a test leaves behind is found when the program ends, named, and removed;
// then the program fails. One folder per program also keeps programs run side by side apart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Made before the environment's set-up, so it outlives the check at exit.
fs::path g_root;

// Runs at exit after the objects made later, such as the folders the support code keeps for the whole
// program (host keys), which go with their statics.
void CheckAndRemove() {
  std::string left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_root, ec)) left += "\n  " + e.path().filename().string();
  if (std::getenv("QX_KEEP_TMP") == nullptr) {
    // Read-only folders a test left must not keep their contents from going.
    for (auto it = fs::recursive_directory_iterator(g_root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(g_root, ec);
  }
  if (!left.empty()) {
    std::fprintf(stderr, "FAILED: the tests left behind in %s:%s\n", g_root.c_str(), left.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

class PrivateTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!g_root.empty()) return;  // a repeated run keeps its folder
    // A test program a test runs again (a death test's child) uses the folder of the one that started it.
    const char* inherited = std::getenv("TMPDIR");
    if (inherited != nullptr && fs::path(inherited).filename().string().starts_with("qxrun-")) return;
    std::string pattern = (fs::temp_directory_path() / "qxrun-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    g_root = pattern;
    ::setenv("TMPDIR", g_root.c_str(), 1);
    std::atexit(CheckAndRemove);
  }
};

[[maybe_unused]] const ::testing::Environment* const kPrivateTmp =
    ::testing::AddGlobalTestEnvironment(new PrivateTmp);

}  // namespace
