#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_ecb.h"
#include "web/application.h"

namespace {

// Holds every request inside its handler until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  int max_inside = 0;
  bool open = false;
};

class BlockingModule : public web::TWebModule {
 public:
  BlockingModule(Gate* gate, std::atomic<int>* made) {
    ++*made;
    AddAction("Hold", "/hold", [gate](web::TWebRequest&, web::TWebResponse& rs, bool&) {
      std::unique_lock lock(gate->m);
      ++gate->inside;
      gate->max_inside = std::max(gate->max_inside, gate->inside);
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
      --gate->inside;
      rs.Content = "done";
    });
  }
};

int Call(web::TWebApplication& app, const char* path) {
  qxtest::FakeEcb fake;
  fake.path_info = path;
  app.HttpExtensionProc(fake.ecb());
  return fake.status;
}

TEST(ModulePoolConcurrency, AtMost32ServeAndTheNextWaitsThenGets503) {
  Gate gate;
  std::atomic<int> made{0};
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<BlockingModule>(&gate, &made); }, "Test");
  app.PoolTimeout = std::chrono::milliseconds(200);

  std::vector<std::thread> holders;
  std::vector<int> statuses(32);
  for (int i = 0; i < 32; ++i) holders.emplace_back([&, i] { statuses[i] = Call(app, "/hold"); });
  {
    std::unique_lock lock(gate.m);
    gate.cv.wait(lock, [&] { return gate.inside == 32; });
  }
  // Every instance is busy: the 33rd request times out.
  EXPECT_EQ(Call(app, "/hold"), 503);

  // A request that starts waiting now is served once an instance comes free.
  app.PoolTimeout = std::chrono::milliseconds(10000);
  int late_status = 0;
  std::thread late([&] { late_status = Call(app, "/hold"); });
  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (auto& t : holders) t.join();
  late.join();

  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(late_status, 200);
  EXPECT_EQ(gate.max_inside, 32);
  EXPECT_EQ(made.load(), 32);
  EXPECT_EQ(app.ActiveCount(), 0);
  app.Terminate();
}

}  // namespace
