// Log-ins on many threads at once: the rights the library answers belong to the user just accepted, and
// session lookups go on meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "Wardendll.h"
#include "rtl/codepage.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"

namespace {

namespace fs = std::filesystem;

TEST(WardenLoginConcurrency, EverySessionGetsItsOwnUsersRights) {
  ResetSettings();
  LifeTimeSess = 15;
  TimeLockSess = 10;
  MaxCountErr = 10;
  MaxCountIpVar = 255;
  const qxtest::TempDir dir;
  const fs::path& project = dir.path();
  const char* rights[] = {"AC,DC", "AC", "DC", "-"};
  constexpr int kUsers = 32;
  for (int i = 0; i < kUsers; ++i)
    ASSERT_TRUE(
        qxtest::AddWardenUser(project, "user" + std::to_string(i), "pw" + std::to_string(i), rights[i % 4]));

  TWardenDLL_SH binding;
  ASSERT_EQ(binding.LoadWardenDLL(QX_WARDEN_PATH, project.string() + "/"), 0);

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> lookups{0};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done) {
        for (const auto& s : binding.Sessions()) {
          binding.FindSession(s.SessionId, s.UserAgent, s.IpVar, s.RemoteAddr);
          binding.TouchSession(s.SessionId);
        }
        binding.CountSessionsByAddress("ip");
        ++lookups;
      }
    });

  std::vector<TLoginResult> results(kUsers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUsers; ++i)
    clients.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      results[i] = binding.LogIn("user" + n, "pw" + n, false, "agent" + n, "ip", "10.0.0." + n);
    });
  for (auto& t : clients) t.join();
  done = true;
  for (auto& t : readers) t.join();

  for (int i = 0; i < kUsers; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(results[i].Status, 0) << i;
    auto s = binding.FindSession(results[i].SessionId, "agent" + n, "ip", "10.0.0." + n);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->UserName, "user" + n);
    EXPECT_EQ(s->RightAC, i % 4 == 0 || i % 4 == 1 ? 0 : 1) << s->UserName;
    EXPECT_EQ(s->RightDC, i % 4 == 0 || i % 4 == 2 ? 0 : 1) << s->UserName;
  }
  EXPECT_EQ(binding.SessionCount(), kUsers);
  EXPECT_GT(lookups.load(), 0);
  ResetSettings();
}

}  // namespace
