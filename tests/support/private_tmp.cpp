// Every test program runs with a temporary folder of its own: TMPDIR points into it for the program and the
// processes it starts, so whatever a test leaves behind is found when the program ends, reported as a
// failure with its names, and removed. One folder per program also keeps programs run side by side apart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class PrivateTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    // A test program a test runs again (a death test's child) uses the folder of the one that started it.
    const char* inherited = std::getenv("TMPDIR");
    if (inherited != nullptr && fs::path(inherited).filename().string().starts_with("qxrun-")) return;
    std::string pattern = (fs::temp_directory_path() / "qxrun-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }

  void TearDown() override {
    if (root_.empty()) return;
    std::string left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) left += "\n  " + e.path().filename().string();
    EXPECT_EQ(left, "") << "left behind in " << root_.string();
    if (std::getenv("QX_KEEP_TMP") != nullptr) return;
    // Read-only folders a test left must not keep their contents from going.
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

[[maybe_unused]] const ::testing::Environment* const kPrivateTmp =
    ::testing::AddGlobalTestEnvironment(new PrivateTmp);

}  // namespace
