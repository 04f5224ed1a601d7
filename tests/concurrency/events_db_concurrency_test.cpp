// One events database shared by request threads: its lock serialises connect, ping, reconnect and reads
// on the one connection of each set.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "Jevstypes.h"
#include "Settings.h"
#include "Webmodule.h"
#include "db/params.h"
#include "support/firebird_server.h"
#include "support/temp_dir.h"

namespace {

// Each test starts from reset settings, station 0 and a project path inside its own temporary
// folder; TearDown clears the path again.
class EventsDbConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ThisStationId = 0;
    ProjectPath = (dir_.path() / "Project.qpr").string();
  }
  void TearDown() override { ProjectPath.clear(); }
  qxtest::TempDir dir_;
};

TEST_F(EventsDbConcurrencyTest, ThreadsReadAndReconnectOneDatabase) {
  qxtest::CreateEmbeddedDatabase(dir_ / "ev.fdb", qxtest::EventsTableDDL(true) +
                                                      "INSERT INTO LIST_EVENTS (ID) VALUES (1);\n"
                                                      "INSERT INTO LIST_EVENTS (ID) VALUES (2);\n");
  TDBEvents db;
  auto cfg = std::make_unique<TDBConnectCfgFB>();
  cfg->FileName = (dir_ / "ev.fdb").string();
  db.DBConnectCfgM = std::move(cfg);

  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> reads{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The lock is held for the whole round, so disconnect, connect and read never overlap; a
        // failed ASSERT here only ends this thread's lambda.
        const TDBLock lock = db.Lock(std::chrono::steady_clock::now() + std::chrono::minutes(1));
        ASSERT_TRUE(lock);
        // Every third round of one thread drops the connection: the next user reconnects at once.
        if (t == 0 && i % 3 == 0) {
          // The disconnect happens under the lock, so the next thread to take it finds the set
          // disconnected and must reconnect inside Connection.
          db.DBConnectCfgM->Disconnect(*db.AnyDACSetM);
          continue;
        }
        TAnyDACSet* set = db.Connection(nullptr);
        // A null set means the connect or reconnect failed; failures must stay zero.
        if (!set) {
          ++failures;
          continue;
        }
        try {
          db::TConnection& c = set->Connection.Driver();
          c.StartTransaction();
          db::TCommand count(c, "SELECT COUNT(*) FROM LIST_EVENTS WHERE ID >= :LO");
          count.Param("LO") = db::TValue::Integer(1);
          count.Open();
          if (count.Fetch() && count.Column(0).AsInteger() == 2) ++reads;
          count.Close();
          c.Commit();
        } catch (const rtl::Exception& e) {
          ADD_FAILURE() << e.Message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Thread 0 skips rounds 0, 3, 6, 9 and 12, which is (15 + 2) / 3 = 5, so 6 * 15 - 5 = 85 reads
  // must each count both rows.
  EXPECT_EQ(reads.load(), kThreads * kRounds - (kRounds + 2) / 3);
  EXPECT_EQ(db.AnyDACSetM->SchemaLevel, 4);
}

TEST_F(EventsDbConcurrencyTest, AnUnreachableServerCostsOneAttemptWhateverTheThreads) {
  TDBEvents db;
  auto cfg = std::make_unique<TDBConnectCfgFB>();
  cfg->ServerIsStation = false;
  cfg->ServerName = qxtest::FreeLoopbackAddress();
  // The free loopback address has no server behind it, so every connect attempt fails.
  cfg->FileName = "/nowhere/ev.fdb";
  db.DBConnectCfgM = std::move(cfg);
  std::mutex seen_mutex;
  std::set<double> stamps;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const TDBLock lock = db.Lock(std::chrono::steady_clock::now() + std::chrono::minutes(1));
        ASSERT_TRUE(lock);
        EXPECT_EQ(db.Connection(nullptr), nullptr);
        std::lock_guard seen(seen_mutex);
        // seen_mutex guards the shared set of stamps on its own, apart from the database lock.
        stamps.insert(db.AnyDACSetM->LastAttempt);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 20 rounds make 160 calls; a single distinct LastAttempt means only the first call
  // tried to connect and the rest were turned away without a new attempt.
  EXPECT_EQ(stamps.size(), 1u) << "one attempt, then the throttle for everyone";
}

}  // namespace
