#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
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

// "/park" waits parked for its own gate, then notes how many instances serve once it has its place back.
struct ParkGate {
  std::mutex m;
  std::condition_variable cv;
  int parked = 0;
  bool open = false;
  int most_serving_after = 0;
};

class ParkingModule : public BlockingModule {
 public:
  ParkingModule(Gate* gate, ParkGate* park, web::TWebApplication* app, std::atomic<int>* made)
      : BlockingModule(gate, made) {
    AddAction("Park", "/park", [park, app](web::TWebRequest&, web::TWebResponse& rs, bool&) {
      {
        web::TParkedWait parked;
        std::unique_lock lock(park->m);
        ++park->parked;
        park->cv.notify_all();
        park->cv.wait(lock, [&] { return park->open; });
        --park->parked;
        park->cv.notify_all();
      }
      std::lock_guard lock(park->m);
      park->most_serving_after = std::max(park->most_serving_after, app->ActiveCount());
      rs.Content = "woken";
    });
  }
};

void WaitFor(std::mutex& m, std::condition_variable& cv, const std::function<bool()>& done) {
  std::unique_lock lock(m);
  cv.wait(lock, done);
}

TEST(ModulePoolConcurrency, ParkedInstancesLeaveTheirPlacesAndTakeOneBackWithinTheCap) {
  Gate gate;
  ParkGate park;
  std::atomic<int> made{0};
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<ParkingModule>(&gate, &park, &app, &made); }, "Test");
  app.PoolTimeout = std::chrono::milliseconds(200);

  constexpr int kParked = 40;
  std::vector<std::thread> threads;
  std::vector<int> park_statuses(kParked), hold_statuses(32);
  for (int i = 0; i < kParked; ++i) threads.emplace_back([&, i] { park_statuses[i] = Call(app, "/park"); });
  WaitFor(park.m, park.cv, [&] { return park.parked == kParked; });
  EXPECT_EQ(app.ActiveCount(), 0);

  // Every place is free for requests that serve, and still only 32 of them serve at once.
  for (int i = 0; i < 32; ++i) threads.emplace_back([&, i] { hold_statuses[i] = Call(app, "/hold"); });
  WaitFor(gate.m, gate.cv, [&] { return gate.inside == 32; });
  EXPECT_EQ(app.ActiveCount(), 32);
  EXPECT_EQ(Call(app, "/hold"), 503);

  // Woken while every place is taken, the parked ones wait for places before they go on.
  app.PoolTimeout = std::chrono::milliseconds(30000);
  {
    std::lock_guard lock(park.m);
    park.open = true;
  }
  park.cv.notify_all();
  WaitFor(park.m, park.cv, [&] { return park.parked == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(park.m);
    EXPECT_EQ(park.most_serving_after, 0) << "a woken instance went on while 32 served";
  }
  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (auto& t : threads) t.join();

  for (int s : park_statuses) EXPECT_EQ(s, 200);
  for (int s : hold_statuses) EXPECT_EQ(s, 200);
  EXPECT_GT(park.most_serving_after, 0);
  EXPECT_LE(park.most_serving_after, 32);
  EXPECT_EQ(app.ActiveCount(), 0);
  EXPECT_EQ(made.load(), kParked + 32);
  app.Terminate();
}

TEST(ModulePoolConcurrency, PastMaxParkedAWaiterKeepsItsPlace) {
  Gate gate;
  ParkGate park;
  std::atomic<int> made{0};
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<ParkingModule>(&gate, &park, &app, &made); }, "Test");
  app.MaxParked = 4;
  std::vector<std::thread> threads;
  std::vector<int> statuses(6);
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { statuses[i] = Call(app, "/park"); });
  WaitFor(park.m, park.cv, [&] { return park.parked == 6; });
  EXPECT_EQ(app.ActiveCount(), 2);
  {
    std::lock_guard lock(park.m);
    park.open = true;
  }
  park.cv.notify_all();
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(app.ActiveCount(), 0);
  app.Terminate();
}

}  // namespace
