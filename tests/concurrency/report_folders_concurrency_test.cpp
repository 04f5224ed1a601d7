// The upkeep of the report folders from many request threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "Reportfolders.h"
#include "Settings.h"
#include "Textcodecs.h"
#include "rtl/datetime.h"
#include "servers/guid.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own tree under the system temp directory. The tree is named by process id and
// test name, so concurrent runs and tests never share folders, and it is wiped both before and
// after the test.
class ReportFoldersConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx_repconc_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The RepList folder sits inside temp but is never counted as an entry by the tests below.
    fs::create_directories(root_ / "site" / "temp" / "RepList");
    fs::create_directories(root_ / "reports");
  }
  void TearDown() override {
    // LifeTimeReport is a global that the export test sets, so it is zeroed here as well as there.
    LifeTimeReport = 0;
    fs::remove_all(root_);
  }
  fs::path root_;
};

// Eight rotations released together on a folder holding exactly kTempFolderLimit entries must
// remove one entry between them, leaving the limit minus one, not the limit minus eight.
TEST_F(ReportFoldersConcurrency, RotationsAtOnceRemoveOneEntryNotOneEach) {
  const fs::path temp = root_ / "site" / "temp";
  const std::string site = (root_ / "site").string();
  const std::string log = (root_ / "ext.log").string();
  for (int round = 0; round < 5; ++round) {
    // Back to exactly the limit, each entry two seconds older than the next.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename() != "RepList") entries.push_back(e.path());
    // Survivors of the previous round count toward the limit, so each round only adds what is
    // needed to reach it again.
    for (int i = static_cast<int>(entries.size()); i < kTempFolderLimit; ++i) {
      const fs::path p = temp / ("{" + std::to_string(round) + "-" + std::to_string(i) + "}.gif");
      std::ofstream(p) << "x";
      // Both access and modification times get the same value, two seconds apart per index (round
      // 1, i 3 gives 1,001,006), so the rotation has a strict oldest entry to pick.
      const timespec t[2] = {{1'000'000 + round * 1000 + i * 2, 0}, {1'000'000 + round * 1000 + i * 2, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
    constexpr int kThreads = 8;
    // The latch holds every thread until all eight arrive, so the rotations really overlap instead
    // of running one after another.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        RotateTempFolder(site, log);
      });
    for (auto& th : threads) th.join();
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename() != "RepList") ++left;
    EXPECT_EQ(left, static_cast<size_t>(kTempFolderLimit - 1)) << "round " << round;
  }
  EXPECT_FALSE(fs::exists(log)) << "no removal failed";
}

TEST_F(ReportFoldersConcurrency, FoldersBeingExportedIntoNeverExpire) {
  LifeTimeReport = 0;  // every finished folder is already too old
  // The folder path is passed with a trailing backslash, the form these calls take here.
  const std::string report_dir = (root_ / "reports").string() + "\\";
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::thread expirer([&] {
    while (!stop.load()) ExpireReportFolders(report_dir, rtl::Now() + 1);
  });
  std::vector<std::thread> exporters;
  for (int t = 0; t < 6; ++t)
    exporters.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const std::string name = Base64Encode(servers::GuidToString(servers::NewGuid()));
        // While a TReportFolder object lives, its directory must survive the expirer running
        // beside it, even though LifeTimeReport of zero makes it old enough to go.
        TReportFolder folder(report_dir, name);
        if (!folder.Ok()) {
          ++lost;
          continue;
        }
        const fs::path dir = root_ / "reports" / name;
        std::ofstream(dir / "sheet0.html") << "x";
        std::ofstream(dir / "sheet1.html") << "x";
        // A missing sheet right after writing means the expirer removed the folder under a live
        // object.
        if (!fs::exists(dir / "sheet0.html") || !fs::exists(dir / "sheet1.html")) ++lost;
      }
    });
  for (auto& th : exporters) th.join();
  stop = true;
  expirer.join();
  EXPECT_EQ(lost.load(), 0);
  // Once released, the next expiry takes them all.
  ExpireReportFolders(report_dir, rtl::Now() + 1);
  EXPECT_TRUE(fs::is_empty(root_ / "reports"));
}

}  // namespace
