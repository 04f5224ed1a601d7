// Log-ins on many threads at once: the rights the library answers belong to the user just accepted, and
// session lookups go on meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Settings.h"
#include "Wardendll.h"
#include "rtl/codepage.h"
#include "support/fake_ecb.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"
#include "web/application.h"

namespace {

namespace fs = std::filesystem;

// Sessions that outlive the test and room for many sessions from one address.
void LogInSettings() {
  ResetSettings();
  LifeTimeSess = 15;
  TimeLockSess = 10;
  MaxCountErr = 10;
  MaxCountIpVar = 255;
}

TEST(WardenLoginConcurrency, EverySessionGetsItsOwnUsersRights) {
  LogInSettings();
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

// Log-ins through the module pool, many more than it has places, each from an address of its own so that no
// address's share binds: while they queue for the library none of them holds a serving place, so all of
// them wait in their handlers at once and another client is served meanwhile. The library is asked one
// log-in at a time still, and an accepted one gets its own user's rights.
TEST(WardenLoginConcurrency, LogInsQueuedForTheLibraryHoldNoServingPlace) {
  LogInSettings();
  const qxtest::TempDir dir;
  const fs::path& project = dir.path();
  struct Cleanup {
    ~Cleanup() { ResetSettings(); }
  } cleanup;
  ASSERT_TRUE(qxtest::AddWardenUser(project, "writer", "pw", "AC"));
  TWardenDLL_SH binding;
  ASSERT_EQ(binding.LoadWardenDLL(QX_WARDEN_PATH, project.string() + "/"), 0);

  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most_inside = 0;
  std::vector<TLoginResult> accepted;
  class LoginModule : public web::TWebModule {
   public:
    explicit LoginModule(const std::function<void(web::TWebRequest&, web::TWebResponse&)>& login) {
      AddAction("Login", "/login",
                [login](web::TWebRequest& rq, web::TWebResponse& rs, bool&) { login(rq, rs); });
      AddAction("Ping", "/ping",
                [](web::TWebRequest&, web::TWebResponse& rs, bool&) { rs.Content = "pong"; });
    }
  };
  auto login = [&](web::TWebRequest& rq, web::TWebResponse& rs) {
    {
      std::lock_guard lock(m);
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
    }
    const bool right = rq.Query() == "right";
    const TLoginResult r =
        binding.LogIn("writer", right ? "pw" : "wrong", false, "ua", "ip", rq.RemoteAddr());
    std::lock_guard lock(m);
    --inside;
    if (right) accepted.push_back(r);
    rs.Content = std::to_string(r.Status);
    cv.notify_all();
  };
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<LoginModule>(login); }, "Test");
  app.PoolTimeout = std::chrono::milliseconds(20000);

  constexpr int kLogIns = 96;
  std::vector<std::thread> clients;
  std::vector<int> statuses(kLogIns, 0);
  for (int i = 0; i < kLogIns; ++i)
    clients.emplace_back([&, i] {
      qxtest::FakeEcb fake;
      fake.path_info = "/login";
      fake.query = i % 16 == 0 ? "right" : "wrong";
      fake.variables["REMOTE_ADDR"] = "10.1.0." + std::to_string(i);
      app.HttpExtensionProc(fake.ecb());
      statuses[i] = fake.status;
    });
  bool queued;
  {
    std::unique_lock lock(m);
    queued = cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= 64; });
  }
  EXPECT_TRUE(queued) << "at most " << most_inside << " log-ins waited at once";
  qxtest::FakeEcb ping;
  ping.path_info = "/ping";
  ping.variables["REMOTE_ADDR"] = "127.0.0.1";
  app.HttpExtensionProc(ping.ecb());
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.response_body, "pong");
  for (auto& t : clients) t.join();

  for (int s : statuses) EXPECT_EQ(s, 200);
  ASSERT_EQ(accepted.size(), static_cast<size_t>(kLogIns / 16));
  for (const TLoginResult& r : accepted) {
    ASSERT_EQ(r.Status, 0);
    bool found = false;
    for (const auto& s : binding.Sessions()) {
      if (s.SessionId != r.SessionId) continue;
      found = true;
      EXPECT_EQ(s.RightAC, 0);
      EXPECT_NE(s.RightDC, 0);
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(app.ActiveCount(), 0);
  app.Terminate();
}

}  // namespace
