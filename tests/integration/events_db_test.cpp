// Events database connections against real Firebird: the embedded engine (always), the server the test
// command starts (QX_FB_HOST, QX_FB_PASSWORD) and server instances the tests start and stop themselves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "Anydacset.h"
#include "Checkconntofbsrv.h"
#include "Settings.h"
#include "Webmodule.h"
#include "db/firebird.h"
#include "db/params.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/paths.h"
#include "support/firebird_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using rtl::operator""_a;

constexpr double kSecond = 1.0 / 86400.0;
double fake_now = 0;
rtl::TDateTime FakeNow() {
  return fake_now;
}

class EventsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProjectPath = (dir_.path() / "Project.qpr").string();
    ThisStationId = 0;
    ResetSettings();
    fake_now = 46000.5;  // 2025-12-09 12:00
    SetAnyDACClock(&FakeNow);
  }
  void TearDown() override {
    SetAnyDACClock(nullptr);
    ProjectPath.clear();
  }
  // A configuration of a named server (empty: the embedded engine, through a station without an address).
  static std::unique_ptr<TDBConnectCfgFB> Cfg(const std::string& server, const std::string& file,
                                              const std::string& password) {
    auto cfg = std::make_unique<TDBConnectCfgFB>();
    if (!server.empty()) {
      cfg->ServerIsStation = false;
      cfg->ServerName = server;
    }
    cfg->FileName = file;
    cfg->UserName = "SYSDBA";
    cfg->Password = password;
    return cfg;
  }

  qxtest::TempDir dir_;
};

// Why a connect fails, which the connect rules keep to themselves.
std::string DirectConnectError(const std::string& host, const fs::path& file, const std::string& password) {
  try {
    db::MakeFBConnection({host, file.string(), "SYSDBA", password, "WIN1251", 5})->Open();
    return "a direct connect works";
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
}

#define REQUIRE_SERVER()                                                                            \
  if (!qxtest::SharedFirebirdServer()) GTEST_SKIP() << "QX_FB_HOST and QX_FB_PASSWORD are not set"; \
  const qxtest::SharedFbServer server = *qxtest::SharedFirebirdServer()

TEST_F(EventsDbTest, EmbeddedConnectProbesTheFullEventsTable) {
  qxtest::CreateEmbeddedDatabase(dir_ / "Base/Events.fdb", qxtest::EventsTableDDL(true));
  auto cfg = Cfg("", "Base\\Events.fdb", "");
  TAnyDACSet set;
  set.SchemaLevel = 0;
  ASSERT_TRUE(cfg->Connect(set, nullptr));
  EXPECT_EQ(set.SchemaLevel, 4);
  EXPECT_EQ(set.LastAttempt, fake_now);
  EXPECT_EQ(set.Connection.Params.Values("Server"), "");
  EXPECT_EQ(set.Connection.Params.Values("Database"), rtl::ExtractFilePath(ProjectPath) + "Base\\Events.fdb");
  EXPECT_TRUE(set.Connection.Ping());
  // The probe's transaction is over: the set is ready for the reads.
  EXPECT_FALSE(set.Connection.Driver().InTransaction());
  fake_now += 5 * kSecond;
  EXPECT_TRUE(UseOrReconnect(*cfg, set, nullptr));
  EXPECT_EQ(set.LastAttempt, fake_now - 5 * kSecond) << "a live connection is reused without an attempt";
}

TEST_F(EventsDbTest, EmbeddedProbeStopsAtTheFirstMissingColumn) {
  qxtest::CreateEmbeddedDatabase(dir_ / "old.fdb", qxtest::EventsTableDDL(false) +
                                                       "ALTER TABLE LIST_EVENTS ADD COMMENTS VARCHAR(10);\n");
  auto cfg = Cfg("", (dir_ / "old.fdb").string(), "");
  TAnyDACSet set;
  ASSERT_TRUE(cfg->Connect(set, nullptr));
  EXPECT_EQ(set.SchemaLevel, 2) << "COMMENTS exists but lies after the missing ALARM_END_TIME";

  // Without the table at all nothing is found, and the connect still counts.
  qxtest::CreateEmbeddedDatabase(dir_ / "empty.fdb", "");
  auto bare = Cfg("", (dir_ / "empty.fdb").string(), "");
  TAnyDACSet bare_set;
  ASSERT_TRUE(bare->Connect(bare_set, nullptr));
  EXPECT_EQ(bare_set.SchemaLevel, 0);
}

TEST_F(EventsDbTest, EmbeddedMissingFileFailsStampsAndThrottles) {
  auto cfg = Cfg("", "Base\\Missing.fdb", "");
  TAnyDACSet set;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr));
  EXPECT_EQ(set.LastAttempt, fake_now);
  EXPECT_FALSE(set.Connection.Connected());

  // The file appears: within 30 s nothing is tried, at 30 s exactly it is.
  qxtest::CreateEmbeddedDatabase(dir_ / "Base/Missing.fdb", qxtest::EventsTableDDL(true));
  const double first = fake_now;
  fake_now = first + 29.999 * kSecond;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr));
  EXPECT_EQ(set.LastAttempt, first);
  fake_now = first + 30 * kSecond;
  EXPECT_TRUE(UseOrReconnect(*cfg, set, nullptr));
  EXPECT_EQ(set.LastAttempt, fake_now);

  // Disconnect clears the stamp: the next use connects at once.
  cfg->Disconnect(set);
  EXPECT_FALSE(set.Connection.Connected());
  EXPECT_EQ(set.LastAttempt, 0);
  EXPECT_TRUE(UseOrReconnect(*cfg, set, nullptr));
}

TEST_F(EventsDbTest, EmbeddedDriverKeepsTypesNullsMillisecondsAndBlobs) {
  qxtest::CreateEmbeddedDatabase(
      dir_ / "types.fdb",
      "CREATE TABLE T (ID INTEGER, AMOUNT NUMERIC(9,2), T TIMESTAMP, S VARCHAR(20), C CHAR(5), B BLOB "
      "SUB_TYPE 0, "
      "M BLOB SUB_TYPE 1);\n"
      "INSERT INTO T VALUES (1, 12.34, '2024-03-05 12:34:56.789', 'abc', 'x', x'00FF10', 'memo');\n"
      "INSERT INTO T VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL);\n"
      "INSERT INTO T VALUES (3, -1.5, '1899-12-30 00:00:00.001', '', 'yy', NULL, NULL);\n");
  auto c = db::MakeFBConnection({"", (dir_ / "types.fdb").string(), "SYSDBA", "", "WIN1251", 5});
  c->Open();
  c->StartTransaction();
  // A name used twice is one value; names are not found inside quoted text.
  db::TCommand q(
      *c,
      "SELECT ID, AMOUNT, T, S, C, B, M, ':NOTAPARAM' FROM T WHERE ID >= :LO AND ID <= :hi AND :lo > 0 "
      "ORDER BY ID");
  q.Param("LO") = db::TValue::Integer(1);
  q.Param("HI") = db::TValue::Integer(3);
  q.Open();
  ASSERT_TRUE(q.Fetch());
  EXPECT_EQ(q.Column(0), db::TValue::Integer(1));
  EXPECT_DOUBLE_EQ(q.Column(1).AsFloat(), 12.34);
  EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", q.Column(2).AsDateTime()),
            "2024-03-05 12:34:56.789");
  EXPECT_EQ(q.Column(3), db::TValue::Text("abc"));
  EXPECT_EQ(q.Column(4), db::TValue::Text("x")) << "CHAR padding is dropped";
  EXPECT_EQ(q.Column(5), db::TValue::Blob(std::string("\x00\xFF\x10", 3)));
  EXPECT_EQ(q.Column(6), db::TValue::Text("memo"));
  EXPECT_EQ(q.Column(7), db::TValue::Text(":NOTAPARAM"));
  ASSERT_TRUE(q.Fetch());
  for (size_t i = 1; i < 7; ++i) EXPECT_TRUE(q.Column(i).IsNull()) << i;
  ASSERT_TRUE(q.Fetch());
  EXPECT_DOUBLE_EQ(q.Column(1).AsFloat(), -1.5);
  EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", q.Column(2).AsDateTime()),
            "1899-12-30 00:00:00.001");
  EXPECT_EQ(q.Column(3), db::TValue::Text(""));
  EXPECT_FALSE(q.Fetch());
  EXPECT_FALSE(q.Fetch());

  // Parameters of every kind reach the server and come back unchanged; cp1251 text too.
  db::TCommand echo(
      *c,
      "SELECT CAST(:TS AS TIMESTAMP), CAST(:TXT AS VARCHAR(20) CHARACTER SET WIN1251), "
      "CAST(:N AS INTEGER), CAST(:F AS DOUBLE PRECISION), CAST(:B AS BLOB SUB_TYPE 0) FROM RDB$DATABASE");
  rtl::TDateTime ts = 0;
  ASSERT_TRUE(rtl::TryEncodeDate(2026, 1, 2, ts));
  ts += (3 * 3600 + 4 * 60 + 5) / 86400.0 + 0.678 / 86400.0;
  echo.Param("TS") = db::TValue::DateTime(ts);
  echo.Param("TXT") = db::TValue::Text("Событие"_a);
  echo.Param("F") = db::TValue::Float(2.25);
  echo.Param("B") = db::TValue::Blob(std::string(70000, '\x5A'));
  echo.Open();  // N stays unset: null
  ASSERT_TRUE(echo.Fetch());
  EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", echo.Column(0).AsDateTime()),
            "2026-01-02 03:04:05.678");
  EXPECT_EQ(echo.Column(1), db::TValue::Text("Событие"_a));
  EXPECT_TRUE(echo.Column(2).IsNull());
  EXPECT_EQ(echo.Column(3), db::TValue::Float(2.25));
  EXPECT_EQ(echo.Column(4).Bytes().size(), 70000u);
  echo.Close();
  EXPECT_THROW(echo.Param("NOPE"), db::EDatabaseError);
  c->Commit();
  EXPECT_FALSE(c->InTransaction());
  // The transactions are read-only.
  c->StartTransaction();
  db::TCommand write(*c, "DELETE FROM T");
  EXPECT_THROW(write.Open(), db::EDatabaseError);
  c->Rollback();
}

// Blob parameters over a remote attachment, where each library call runs under the statement bound: an
// empty blob (no segment is written), one segment, and several; each comes back byte for byte. The status
// of the segment writes starts clean (valgrind would see a jump on an uninitialised value otherwise, and
// failure-like bytes left on the stack would fail the statement).
TEST_F(EventsDbTest, ServerBlobParametersOfEverySize) {
  REQUIRE_SERVER();
  const auto file = dir_ / "blob.fdb";
  qxtest::CreateServerDatabase(server.host, server.password, file, "");
  auto c = db::MakeFBConnection({server.host, file.string(), "SYSDBA", server.password, "WIN1251", 5});
  c->Open();
  c->StartTransaction();
  db::TCommand echo(*c,
                    "SELECT CAST(:B AS BLOB SUB_TYPE 0), OCTET_LENGTH(CAST(:B AS BLOB SUB_TYPE 0)) "
                    "FROM RDB$DATABASE");
  std::string several(70000, '\0');
  for (size_t i = 0; i < several.size(); ++i) several[i] = static_cast<char>(i * 7);
  for (const std::string& bytes : {std::string(), std::string("\x00\xFF\x10", 3), several}) {
    echo.Param("B") = db::TValue::Blob(bytes);
    ASSERT_NO_THROW(echo.Open()) << bytes.size();
    ASSERT_TRUE(echo.Fetch());
    EXPECT_EQ(echo.Column(0).Bytes(), bytes) << bytes.size();
    EXPECT_EQ(echo.Column(1).AsInteger(), static_cast<int64_t>(bytes.size()));
    echo.Close();
  }
  c->Commit();
}

TEST_F(EventsDbTest, ServerConnectOverTcpAndWrongPassword) {
  REQUIRE_SERVER();
  const auto file = dir_ / "tcp.fdb";
  qxtest::CreateServerDatabase(server.host, server.password, file, qxtest::EventsTableDDL(true));

  auto wrong = Cfg(server.host, file.string(), server.password + "x");
  TAnyDACSet set;
  set.SchemaLevel = 3;
  EXPECT_FALSE(UseOrReconnect(*wrong, set, nullptr));
  EXPECT_EQ(set.LastAttempt, fake_now);
  EXPECT_EQ(set.SchemaLevel, 3) << "no probe without a connection";
  EXPECT_FALSE(set.Connection.Connected());

  // The password is put right 10 s later: the throttle holds; 30 s after the attempt it connects.
  auto right = Cfg(server.host, file.string(), server.password);
  const double first = fake_now;
  fake_now += 10 * kSecond;
  EXPECT_FALSE(UseOrReconnect(*right, set, nullptr));
  EXPECT_EQ(set.LastAttempt, first);
  fake_now = first + 30 * kSecond;
  ASSERT_TRUE(UseOrReconnect(*right, set, nullptr));
  EXPECT_EQ(set.LastAttempt, fake_now);
  EXPECT_EQ(set.SchemaLevel, 4);
  EXPECT_EQ(set.Connection.Params.Values("Server"), server.host);
  EXPECT_EQ(set.Connection.Params.Values("Protocol"), "TCPIP");
  EXPECT_TRUE(set.Connection.Ping());
}

TEST_F(EventsDbTest, ServerReserveServesWhileTheMainCannotBeReached) {
  REQUIRE_SERVER();
  const auto file = dir_ / "reserve.fdb";
  qxtest::CreateServerDatabase(server.host, server.password, file, qxtest::EventsTableDDL(false));
  const std::string nowhere = qxtest::FreeLoopbackAddress();
  auto main_cfg = Cfg(nowhere, file.string(), server.password);
  auto reserve_cfg = Cfg(server.host, file.string(), server.password);
  TAnyDACSet main_set, reserve_set;

  EXPECT_EQ(GetDBConnection(main_cfg.get(), &main_set, false, reserve_cfg.get(), &reserve_set, nullptr),
            nullptr);
  EXPECT_EQ(main_set.LastAttempt, fake_now);
  EXPECT_EQ(reserve_set.LastAttempt, 0) << "without reserving the reserve is not tried";

  fake_now += 30 * kSecond;
  EXPECT_EQ(GetDBConnection(main_cfg.get(), &main_set, true, reserve_cfg.get(), &reserve_set, nullptr),
            &reserve_set);
  EXPECT_EQ(main_set.LastAttempt, fake_now) << "the main is tried first on every call";
  EXPECT_EQ(reserve_set.SchemaLevel, 2);
  // Within the main's throttle the reserve goes on serving without a new attempt on either.
  fake_now += 1 * kSecond;
  EXPECT_EQ(GetDBConnection(main_cfg.get(), &main_set, true, reserve_cfg.get(), &reserve_set, nullptr),
            &reserve_set);
  EXPECT_EQ(main_set.LastAttempt, fake_now - kSecond);
}

TEST_F(EventsDbTest, ServerStoppedMidRunReconnectsAfterTheThrottle) {
  REQUIRE_SERVER();
  qxtest::FbServerInstance own(dir_, qxtest::FreeLoopbackAddress(), "own-secret");
  ASSERT_TRUE(own.Start());
  const auto file = dir_ / "restart.fdb";
  own.CreateDatabase(file, qxtest::EventsTableDDL(true));
  auto cfg = Cfg(own.address(), file.string(), own.password());
  TAnyDACSet set;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr));
  const double connected = fake_now;

  own.Stop();
  fake_now += 5 * kSecond;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr)) << "the ping fails and the throttle holds";
  EXPECT_EQ(set.LastAttempt, connected);
  fake_now = connected + 30 * kSecond;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr)) << "the server is still down";
  EXPECT_EQ(set.LastAttempt, fake_now);
  EXPECT_FALSE(set.Connection.Connected()) << "the dead handle was dropped";

  ASSERT_TRUE(own.Start());
  fake_now += 10 * kSecond;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr)) << "up again, but within 30 s of the failed attempt";
  fake_now += 20 * kSecond;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr)) << DirectConnectError(own.address(), file, own.password());
  EXPECT_EQ(set.SchemaLevel, 4);
  set.Connection.Driver().StartTransaction();
  EXPECT_TRUE(HasListEventsColumn(set, "COMMENTS"));
  EXPECT_FALSE(HasListEventsColumn(set, "NO_SUCH_COLUMN"));
  set.Connection.Driver().Commit();
}

// A server that stops answering (its process stopped, its socket open) costs one bound of waiting, counts
// as a failed attempt, and is tried again only after the 30 seconds.
TEST_F(EventsDbTest, FrozenServerCostsOneBoundThenTheThrottleHolds) {
  if (!fs::exists("/usr/sbin/firebird")) GTEST_SKIP() << "no Firebird server";
  TimeOutEventsDB = 1000;
  qxtest::FbServerInstance own(dir_, qxtest::FreeLoopbackAddress(), "own-secret");
  ASSERT_TRUE(own.Start());
  const auto file = dir_ / "frozen.fdb";
  own.CreateDatabase(file, qxtest::EventsTableDDL(true));
  auto cfg = Cfg(own.address(), file.string(), own.password());
  TAnyDACSet set;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr));

  own.Pause();
  fake_now += 5 * kSecond;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr)) << "the ping is ended by the bound";
  // Generous: one bound of 1 s, not the library's wait for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(set.LastAttempt, fake_now) << "the frozen connection counts as an attempt";
  EXPECT_FALSE(set.Connection.Connected());
  fake_now += 29 * kSecond;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr)) << "within 30 s: no attempt on the frozen server";
  EXPECT_EQ(set.LastAttempt, fake_now - 29 * kSecond);

  own.Resume();
  fake_now += kSecond;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr)) << DirectConnectError(own.address(), file, own.password());
  set.Connection.Driver().StartTransaction();
  EXPECT_TRUE(HasListEventsColumn(set, "COMMENTS"));
  set.Connection.Driver().Commit();

  // A read the server stops answering midway raises the timeout, and the connection is gone.
  own.Pause();
  EXPECT_THROW(
      {
        set.Connection.Driver().StartTransaction();
        HasListEventsColumn(set, "COMMENTS");
      },
      db::ETimeoutError);
  EXPECT_TRUE(set.Connection.TimedOut());
  EXPECT_TRUE(DropTimedOutConnection(set));
  EXPECT_EQ(set.LastAttempt, fake_now);
  own.Resume();
}

// A statement that runs past the bound on a server that answers is cancelled: it raises ECancelledError, and
// the connection stays made and usable, with no attempt counted. A statement whose call the server does not
// end on the cancel is aborted, and then the connection is gone but is made again at once.
TEST_F(EventsDbTest, SlowStatementsEndAloneOnAHealthyServer) {
  if (!fs::exists("/usr/sbin/firebird")) GTEST_SKIP() << "no Firebird server";
  TimeOutEventsDB = 1000;
  qxtest::FbServerInstance own(dir_, qxtest::FreeLoopbackAddress(), "own-secret");
  ASSERT_TRUE(own.Start());
  const auto file = dir_ / "slow.fdb";
  own.CreateDatabase(
      file, qxtest::EventsTableDDL(true) +
                "CREATE TABLE DIGITS (D INTEGER);\nCOMMIT;\nSET TERM ^ ;\nEXECUTE BLOCK AS "
                "DECLARE i INTEGER = 0; BEGIN WHILE (i < 1000) DO BEGIN INSERT INTO DIGITS VALUES "
                "(:i); i = i + 1; END END^\nSET TERM ; ^\nCOMMIT;\n"
                // A computed column's query is not ended by a cancel.
                "CREATE TABLE SLOW_ROW (X INTEGER, T COMPUTED BY ((SELECT COUNT(*) FROM DIGITS a, "
                "DIGITS b, DIGITS c WHERE c.D < 10)));\nINSERT INTO SLOW_ROW VALUES (1);\nCOMMIT;\n");
  auto cfg = Cfg(own.address(), file.string(), own.password());
  TAnyDACSet set;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr));
  const double connected = fake_now;
  const auto run = [&](const char* sql) {
    set.Connection.Driver().StartTransaction();
    db::TCommand command(set.Connection.Driver(), sql);
    command.Open();
    while (command.Fetch()) {
    }
  };

  // A loop the server ends on the cancel.
  auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(run("EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN N = 0; WHILE (N < 500000000) DO N = N + 1; "
                   "SUSPEND; END"),
               db::ECancelledError);
  auto took = std::chrono::steady_clock::now() - before;
  // Generous: one bound of 1 s, not the statement's many seconds.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(set.Connection.Connected()) << "the connection stays";
  EXPECT_FALSE(set.Connection.TimedOut());
  set.Connection.Driver().Rollback();
  fake_now += kSecond;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr));
  EXPECT_EQ(set.LastAttempt, connected) << "no new attempt";
  set.Connection.Driver().StartTransaction();
  EXPECT_TRUE(HasListEventsColumn(set, "COMMENTS"));
  set.Connection.Driver().Commit();

  // A query the server goes on with: aborted, the connection is gone, yet no attempt failed.
  before = std::chrono::steady_clock::now();
  EXPECT_THROW(run("SELECT T FROM SLOW_ROW ORDER BY T"), db::ECancelledError);
  took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(set.Connection.Connected());
  EXPECT_FALSE(set.Connection.TimedOut()) << "the server answers";
  fake_now += kSecond;
  ASSERT_TRUE(UseOrReconnect(*cfg, set, nullptr)) << "made again at once, within 30 s of the connect";
  EXPECT_EQ(set.LastAttempt, fake_now);
  set.Connection.Driver().StartTransaction();
  EXPECT_TRUE(HasListEventsColumn(set, "COMMENTS"));
  set.Connection.Driver().Commit();
}

TEST_F(EventsDbTest, ReachabilityProbeOfASecondLoopbackAddress) {
  REQUIRE_SERVER();
  // 127.0.0.2 is not skipped as local: with nothing there the refusal answers false at once.
  if (qxtest::PortListens("127.0.0.2", 3050)) GTEST_FAIL() << "something already listens on 127.0.0.2:3050";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckConnectionToRemoteFBSrv("127.0.0.2", nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
  EXPECT_TRUE(CheckConnectionToFBDB("127.0.0.1:/any/path", nullptr)) << "127.0.0.1 never goes to the network";
  EXPECT_FALSE(CheckConnectionToFBDB("127.0.0.2:/any/path", nullptr));

  qxtest::FbServerInstance own(dir_, "127.0.0.2", "two-secret");
  ASSERT_TRUE(own.Start());
  EXPECT_TRUE(CheckConnectionToRemoteFBSrv("127.0.0.2", nullptr));
  EXPECT_TRUE(CheckConnectionToFBDB("127.0.0.2:C:\\Base\\Events.fdb", nullptr));
  own.Stop();
  EXPECT_FALSE(CheckConnectionToRemoteFBSrv("127.0.0.2", nullptr));
}

// No MS SQL server exists here: a listener stands in for one and must see the driver's connection attempt,
// for a server given in the MS SQL form "host,port", as "host:port", and without a port (1433).
TEST_F(EventsDbTest, MsSqlConnectReachesTheConfiguredPort) {
  struct Case {
    const char* separator;  // nullptr: no port in the server text
    uint16_t port;          // 0: a free one
  };
  for (const Case& c : {Case{",", 0}, Case{":", 0}, Case{nullptr, 1433}}) {
    // An address of our own for the fixed port, so no other test's listener can be in the way.
    const std::string address = c.port ? qxtest::FreeLoopbackAddress() : "127.0.0.1";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(c.port);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address << ":" << c.port;
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string server =
        c.separator ? address + c.separator + std::to_string(ntohs(addr.sin_port)) : address;

    struct Attempt {
      TDBConnectCfgMSSQL cfg;
      TAnyDACSet set;
      std::atomic<int> connected{-1};
    };
    auto a = std::make_shared<Attempt>();
    a->cfg.ServerIsStation = false;
    a->cfg.ServerName = server;
    a->cfg.DBName = "Events";
    a->cfg.OSAuthent = false;
    a->cfg.UserName = "reader";
    a->cfg.Password = "secret";
    a->set.Connection.LoginTimeout = 3;
    std::thread attempt([a] { a->connected = a->cfg.Connect(a->set, nullptr) ? 1 : 0; });
    // Generous: the driver connects at once; the bound only keeps the test from waiting for ever.
    pollfd pfd{listener, POLLIN, 0};
    const int ready = poll(&pfd, 1, 10000);
    if (ready == 1) {
      // No server behind it, and no second chance: the login fails at once.
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) close(peer);
      close(listener);
      attempt.join();
    } else {
      close(listener);
      attempt.detach();  // a driver that never reaches the port may never return either
    }
    ASSERT_EQ(ready, 1) << "no connection attempt reached " << server;
    EXPECT_EQ(a->connected, 0);
    EXPECT_EQ(a->set.Connection.Params.Values("Server"), server);
  }
}

}  // namespace
