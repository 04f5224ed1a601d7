#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

// Requests of several client addresses: "/hold" serves until its address is given a ticket, "/park" first
// waits parked until the parked ones are let go, then serves like "/hold". The handlers count how many of
// each address serve at once, from inside the serving place.
struct ShareGate {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> inside, most_inside, tickets;
  int parked = 0;
  bool parked_go = false;
  bool all_go = false;
};

class ShareModule : public web::TWebModule {
 public:
  explicit ShareModule(ShareGate* g) {
    auto serve = [g](const std::string& addr) {
      std::unique_lock lock(g->m);
      g->most_inside[addr] = std::max(g->most_inside[addr], ++g->inside[addr]);
      g->cv.notify_all();
      g->cv.wait(lock, [&] { return g->all_go || g->tickets[addr] > 0; });
      if (!g->all_go) --g->tickets[addr];
      --g->inside[addr];
      g->cv.notify_all();
    };
    AddAction("Hold", "/hold", [serve](web::TWebRequest& rq, web::TWebResponse& rs, bool&) {
      serve(rq.RemoteAddr());
      rs.Content = "done";
    });
    AddAction("Park", "/park", [g, serve](web::TWebRequest& rq, web::TWebResponse& rs, bool&) {
      {
        web::TParkedWait parked;
        std::unique_lock lock(g->m);
        ++g->parked;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->parked_go || g->all_go; });
        --g->parked;
        g->cv.notify_all();
      }
      serve(rq.RemoteAddr());
      rs.Content = "woken";
    });
  }
};

int CallFrom(web::TWebApplication& app, const char* path, const std::string& addr,
             const std::map<std::string, std::string>& more = {}) {
  qxtest::FakeEcb fake;
  fake.path_info = path;
  fake.variables = more;
  fake.variables["REMOTE_ADDR"] = addr;
  app.HttpExtensionProc(fake.ecb());
  return fake.status;
}

// Waits up to the deadline for the condition; false when it did not come.
bool WaitUpTo(ShareGate& g, std::chrono::milliseconds deadline, const std::function<bool()>& done) {
  std::unique_lock lock(g.m);
  return g.cv.wait_for(lock, deadline, done);
}

void LetAllGo(ShareGate& g) {
  {
    std::lock_guard lock(g.m);
    g.all_go = true;
  }
  g.cv.notify_all();
}

TEST(ModulePoolConcurrency, OneAddressServesAtMostItsShareAndTakesNoOtherAddressesPlace) {
  ShareGate g;
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<ShareModule>(&g); }, "Test");
  app.PoolTimeout = std::chrono::milliseconds(300);
  const std::string greedy = "127.0.0.2", other = "127.0.0.1";
  const std::string others[] = {other, "127.0.0.3", "127.0.0.4"};

  std::vector<std::thread> threads;
  std::vector<int> greedy_statuses(8, 0), other_statuses(24, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { greedy_statuses[i] = CallFrom(app, "/hold", greedy); });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.inside[greedy] == 8; }));
  // The ninth finds its address's share taken while most of the pool is free, and times out.
  int ninth_status = 0;
  std::thread ninth([&] { ninth_status = CallFrom(app, "/hold", greedy); });
  const bool ninth_in = WaitUpTo(g, std::chrono::seconds(2), [&] { return g.inside[greedy] > 8; });
  EXPECT_FALSE(ninth_in) << "a ninth request of one address was served";
  // Every other place is another address's: three more addresses, each with its share.
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&, i] { other_statuses[i] = CallFrom(app, "/hold", others[i % 3]); });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20),
                       [&] { return g.inside[others[0]] + g.inside[others[1]] + g.inside[others[2]] == 24; }))
      << "the other addresses got " << g.inside[others[0]] + g.inside[others[1]] + g.inside[others[2]]
      << " places";

  // A request past the share waits for a place of its share: one of the other address comes free and is
  // not taken, one of its own is.
  if (ninth_in) LetAllGo(g);  // served after all: the rest cannot show anything
  ninth.join();
  EXPECT_EQ(ninth_status, 503);
  app.PoolTimeout = std::chrono::milliseconds(20000);
  int waiting_status = 0;
  std::thread waiting([&] { waiting_status = CallFrom(app, "/hold", greedy); });
  {
    std::lock_guard lock(g.m);
    g.tickets[other] = 1;
  }
  g.cv.notify_all();
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.inside[other] == 7; }));
  EXPECT_FALSE(WaitUpTo(g, std::chrono::milliseconds(500), [&] { return g.inside[greedy] > 8; }))
      << "a request past its share took another address's place";
  int refill_status = 0;
  std::thread refill([&] { refill_status = CallFrom(app, "/hold", other); });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.inside[other] == 8; }));
  {
    std::lock_guard lock(g.m);
    g.tickets[greedy] = 1;
  }
  g.cv.notify_all();
  EXPECT_TRUE(
      WaitUpTo(g, std::chrono::seconds(20), [&] { return g.tickets[greedy] == 0 && g.inside[greedy] == 8; }));

  LetAllGo(g);
  for (auto& t : threads) t.join();
  waiting.join();
  refill.join();
  for (int s : greedy_statuses) EXPECT_EQ(s, 200);
  for (int s : other_statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(waiting_status, 200);
  EXPECT_EQ(refill_status, 200);
  EXPECT_EQ(g.most_inside[greedy], 8);
  EXPECT_EQ(app.ActiveCount(), 0);
  app.Terminate();
}

TEST(ModulePoolConcurrency, ParkedRequestsCountNothingForTheirAddressAndWakeIntoItsShare) {
  ShareGate g;
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<ShareModule>(&g); }, "Test");
  app.PoolTimeout = std::chrono::milliseconds(20000);
  const std::string addr = "127.0.0.2";

  std::vector<std::thread> threads;
  std::vector<int> statuses(28, 0);
  for (int i = 0; i < 20; ++i) threads.emplace_back([&, i] { statuses[i] = CallFrom(app, "/park", addr); });
  ASSERT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.parked == 20; }));
  // The parked ones hold none of the address's share.
  for (int i = 20; i < 28; ++i) threads.emplace_back([&, i] { statuses[i] = CallFrom(app, "/hold", addr); });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.inside[addr] == 8; }));
  // Woken while the share is taken, they wait for places of it, though the pool has room.
  {
    std::lock_guard lock(g.m);
    g.parked_go = true;
  }
  g.cv.notify_all();
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.parked == 0; }));
  EXPECT_FALSE(WaitUpTo(g, std::chrono::milliseconds(500), [&] { return g.inside[addr] > 8; }))
      << "woken requests went past their address's share";
  LetAllGo(g);
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(g.most_inside[addr], 8);
  EXPECT_EQ(app.ActiveCount(), 0);
  app.Terminate();
}

// The share is a setting: with 2, a third request of the address waits while the pool has room.
TEST(ModulePoolConcurrency, TheShareOfAnAddressIsSet) {
  ShareGate g;
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<ShareModule>(&g); }, "Test");
  app.SetMaxPerClient(2);
  app.PoolTimeout = std::chrono::milliseconds(300);
  std::vector<std::thread> threads;
  std::vector<int> statuses(3, 0);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { statuses[i] = CallFrom(app, "/hold", "10.0.0.9"); });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.inside["10.0.0.9"] == 2; }));
  // The third times out while another address is served at once.
  EXPECT_FALSE(WaitUpTo(g, std::chrono::seconds(1), [&] { return g.inside["10.0.0.9"] > 2; }));
  int other = 0;
  std::thread another([&] { other = CallFrom(app, "/hold", "10.0.0.8"); });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(20), [&] { return g.inside["10.0.0.8"] == 1; }));
  LetAllGo(g);
  for (auto& t : threads) t.join();
  another.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 1);
  EXPECT_EQ(other, 200);
  EXPECT_EQ(g.most_inside["10.0.0.9"], 2);
  app.Terminate();
}

// A host that tells its connection limit sets the parked bound: as many long waits park as it has
// connections, and none of them keeps a serving place.
TEST(ModulePoolConcurrency, TheParkedBoundFollowsTheHostsConnectionLimit) {
  ShareGate g;
  web::TWebApplication app;
  app.Initialize([&] { return std::make_unique<ShareModule>(&g); }, "Test");
  app.PoolTimeout = std::chrono::milliseconds(20000);
  constexpr int kWaits = 300;
  const std::map<std::string, std::string> host = {{"SERVER_CONNECTION_LIMIT", "320"}};

  std::vector<std::thread> threads;
  std::vector<int> statuses(kWaits, 0);
  for (int i = 0; i < kWaits; ++i)
    threads.emplace_back([&, i] {
      statuses[i] =
          CallFrom(app, "/park", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), host);
    });
  EXPECT_TRUE(WaitUpTo(g, std::chrono::seconds(60), [&] { return g.parked == kWaits; }))
      << g.parked << " of " << kWaits << " reached their wait";
  EXPECT_EQ(app.ActiveCount(), 0) << "waits past the parked bound keep their places";
  LetAllGo(g);
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(app.ActiveCount(), 0);
  app.Terminate();
}

}  // namespace
