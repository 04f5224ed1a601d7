// The events configuration is loaded by the first event-list context of the process, once, also when the
// first requests arrive together; requests that read one database at once share its connection safely.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "Bdlistevents.h"
#include "Histrel_dll.h"
#include "Jevstypes.h"
#include "Settings.h"
#include "Webmodule.h"
#include "support/firebird_server.h"
#include "support/temp_dir.h"

namespace {

TEST(EventListFirstUse, ConcurrentFirstRequestsLoadTheConfigurationOnce) {
  qxtest::TempDir dir;
  qxtest::WriteFile(
      dir / "Configurator/Events.ini",
      "[EventsDataBase]\r\nServerIsStation=0\r\nServerName=db.example\r\nDBFileName=Base\\Events.fdb\r\n");
  ResetSettings();
  ProjectPath = (dir / "Project.qpr").string();
  for (int round = 0; round < 20; ++round) {
    ResetEventsFirstUse();
    const int loads = EventsFirstUseLoads();
    constexpr int kThreads = 2;
    std::barrier start(kThreads);
    std::vector<std::vector<TDBEvents*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        TBDListEvents context;
        seen[t] = context.DBList;
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(EventsFirstUseLoads(), loads + 1) << "round " << round;
    // Both contexts name the one default database of the one load.
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0][0], DefaultDBEvents);
    EXPECT_EQ(ListDBEvents->Count(), 1);
  }
  // Later contexts load nothing.
  const int loads = EventsFirstUseLoads();
  TBDListEvents later;
  EXPECT_EQ(EventsFirstUseLoads(), loads);
  ResetEventsFirstUse();
  CreateEvsLists();
  ProjectPath.clear();
}

TEST(EventListConcurrentReads, RequestsOnOneDatabaseEachGetTheirOwnRows) {
  qxtest::TempDir dir;
  qxtest::CreateEmbeddedDatabase(
      dir / "Base/Events.fdb",
      qxtest::ReadFile(std::filesystem::path(QX_SOURCE_DIR) / "tests/fixtures/events/ddl_eventlist.sql") +
          "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= 40) DO BEGIN\n"
          "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT, GROUP_ID)\n"
          "VALUES (:i, DATEADD(:i MINUTE TO TIMESTAMP '2026-01-10 10:00:00'), 'ev', MOD(:i, 4));\n"
          "i = i + 1; END END^\nSET TERM ; ^\n"
          "INSERT INTO CATEGORIES_LIST VALUES (1, 'A', 1);\n"
          "INSERT INTO GROUPS_LIST VALUES (1, 'G1', 1, 'd', NULL, 0, 0, 0, NULL, NULL, 1);\n"
          "INSERT INTO GROUPS_LIST VALUES (2, 'G2', NULL, 'd', NULL, 0, 0, 0, NULL, NULL, 2);\n"
          "COMMIT;\n");
  qxtest::WriteFile(
      dir / "Configurator/Events.ini",
      "[EventsDataBase]\r\nServerIsStation=1\r\nDBFileName=Base\\Events.fdb\r\nUserName=SYSDBA\r\n");
  ResetSettings();
  // The request bound counts the wait behind the other threads' reads and the first connect, which a
  // loaded sanitizer run can stretch past the 10 s default; only a hang may end a request here.
  TimeOutEventsDB = 120000;
  ProjectPath = (dir / "Project.qpr").string();
  ResetEventsFirstUse();
  THistTimeConvert* to_utc = Histrel_dll::LocalTimeToUTC;
  THistTimeConvert* to_local = Histrel_dll::UTCToLocalTime;
  Histrel_dll::LocalTimeToUTC = [](double t) { return t; };
  Histrel_dll::UTCToLocalTime = [](double t) { return t; };

  constexpr int kThreads = 4, kRequests = 5;
  std::barrier start(kThreads);
  std::vector<std::vector<int32_t>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRequests; ++r) {
        TBDListEvents context;
        rtl::TStringList filters, columns;
        filters.Add("groupid = " + std::to_string(t));  // 10 rows each
        columns.Add("number");
        int32_t change_point = 0, status = -9, count = -1;
        uint8_t part = 9;
        rtl::AnsiString msg;
        GetEventList(context, "full", false, 0, change_point, 46032.0, 46032.99, filters, columns, "number",
                     "", "", "", status, msg, count, part);
        counts[t].push_back(status == 0 ? count : -100 - status);
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(counts[t], std::vector<int32_t>(kRequests, 10)) << "thread " << t;
  // The merge ran for every request and added each group once.
  int groups = 0;
  for (const auto& c : *EvsCategs) groups += c->EvsGroups.Count();
  EXPECT_EQ(groups, 2);

  Histrel_dll::LocalTimeToUTC = to_utc;
  Histrel_dll::UTCToLocalTime = to_local;
  ResetEventsFirstUse();
  CreateEvsLists();
  ProjectPath.clear();
  ResetSettings();
}

}  // namespace
