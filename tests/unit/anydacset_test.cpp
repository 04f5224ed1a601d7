// Connection configurations and the connect rules without a database server: credentials, addresses,
// paths, the MS SQL parameters and the reconnect throttle against an address where nothing listens.
#include "Anydacset.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Settings.h"
#include "Stationid.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"

namespace {

namespace fs = std::filesystem;
using rtl::operator""_a;

// The folder part of QX_VTDXML_PATH, handed to every TVTDXML reader that Load builds.
const rtl::AnsiString kVtdxmlFolder = rtl::ExtractFilePath(QX_VTDXML_PATH);
// Loopback, but no test starts a server there: connects are refused at once.
const char* const kNowhere = "127.3.0.1";
// One second as a fraction of a day, the unit of TDateTime, so the 30-second throttle below is
// first + 30 * kSecond.
constexpr double kSecond = 1.0 / 86400.0;

// The clock the code under test reads once SetUp installs FakeNow, so each stamped LastAttempt
// equals this value exactly and a test moves time only by assigning it.
double fake_now = 0;
rtl::TDateTime FakeNow() {
  return fake_now;
}

// The address in network byte order, as inet_pton writes it, reinterpreted as int32_t: the form
// the fake IP sources put into TArrayOfLongint.
int32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return static_cast<int32_t>(a.s_addr);
}

class AnyDACSetTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test's name, so tests and programs run side by
  // side never share it; ProjectPath points inside it, so paths resolved against the project
  // folder, and Configurator/Stations.ini, land here.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_anydacset_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "Configurator");
    ProjectPath = dir_.string() + "/Project.qpr";
    // ResetSettings restores the global defaults (DefaultFBPassword "masterkey", an empty
    // CredentialKey) before each test changes them.
    ResetSettings();
    ThisStationId = 0;
    fake_now = 45000.25;
    SetAnyDACClock(&FakeNow);
  }
  // Both hooks go back to nullptr, so a fake clock or fake address list never reaches a later
  // test.
  void TearDown() override {
    SetAnyDACClock(nullptr);
    SetCurentIPsSource(nullptr);
    ResetSettings();
    ProjectPath.clear();
    fs::remove_all(dir_);
  }
  // The configuration read from a connection element.
  template <typename Cfg>
  std::unique_ptr<Cfg> Load(const std::string& children) {
    auto cfg = std::make_unique<Cfg>();
    TVTDXML nav(kVtdxmlFolder);
    // The After sibling follows Cfg; the check below expects the reader back on DB, the parent,
    // rather than moved on to After.
    const std::string xml = "<DB><Cfg>" + children + "</Cfg><After>1</After></DB>";
    nav.ParseXML(xml.c_str());
    nav.ToElement(ROOT);
    EXPECT_TRUE(nav.ToElement(FIRST_CHILD, "Cfg"));
    cfg->LoadFromXML(nav);
    EXPECT_EQ(nav.NodeName(), "DB") << "the reader ends on the element's parent";
    return cfg;
  }
  fs::path dir_;
};

TEST_F(AnyDACSetTest, ScramblingRoundTripsAndFollowsItsShape) {
  // The keys include an empty one and a Cyrillic one, converted to CP1251 as a stored key would
  // be; the plain texts include empty text and the bytes 0x01, 0x7f and 0xff.
  for (const char* key : {"", "k3y-Quintrel", "Ключ"}) {
    CredentialKey = rtl::Utf8ToCp1251(key);
    for (const std::string& plain : {std::string(""), std::string("sysdba"), std::string("p@ss w0rd;{}"),
                                     std::string("Пароль"_a), std::string("\x01\x7f\xff", 3)}) {
      const auto stored = ScrambleCredential(plain);
      // For example "sysdba", six characters, is stored as 24 hex digits.
      EXPECT_EQ(stored.size(), plain.size() * 4) << "four hex digits a character";
      EXPECT_EQ(UnscrambleCredential(stored), plain) << key;
      EXPECT_EQ(UnscrambleCredential(stored + "AB"), plain) << "digits past the last full group are ignored";
      EXPECT_EQ(UnscrambleCredential(rtl::AnsiLowerCase(stored)), plain) << "either letter case";
      const auto shifted = ScrambleDefaultUserPassword(plain);
      EXPECT_EQ(shifted.size(), plain.size());
      EXPECT_EQ(UnscrambleDefaultUserPassword(shifted), plain) << key;
    }
  }
  EXPECT_EQ(UnscrambleCredential(""), "");
  // Three digits make no full group of four, so nothing is decoded.
  EXPECT_EQ(UnscrambleCredential("123"), "");
  CredentialKey = "secret";
  EXPECT_NE(ScrambleCredential("masterkey"), ScrambleCredential("MASTERKEY"));
  EXPECT_NE(ScrambleDefaultUserPassword("masterkey"), "masterkey") << "the key changes the characters";
  const auto repeated = ScrambleCredential("aaaa");
  EXPECT_NE(repeated.substr(0, 4), repeated.substr(4, 4)) << "equal characters differ by position";
  // Without a key only the hex form remains.
  CredentialKey.clear();
  // With no key, 'A' (0x41) is just its code in four hex digits.
  EXPECT_EQ(ScrambleCredential("A"), "0041");
  EXPECT_EQ(UnscrambleDefaultUserPassword("masterkey"), "masterkey");
}

// Each case starts from a fresh configuration, whose UserName is "sysdba" and whose Password is
// DefaultFBPassword; the cases show that a sysdba name in any letter case is read as plain text
// with the default user's unscrambling, while any other user goes through UnscrambleCredential.
TEST_F(AnyDACSetTest, CredentialRuleOfTheConnectionElement) {
  CredentialKey = "key";
  DefaultFBPassword = "fb-default";
  const std::string user = ScrambleCredential("events_reader");
  const std::string pass = ScrambleCredential("r3ader");
  const std::string sys_pass = ScrambleDefaultUserPassword("sys-pass");
  struct Case {
    const char* what;
    std::string children;
    std::string user, password;
  };
  const Case cases[] = {
      {"no children: the initial values unchanged", "", "sysdba", "fb-default"},
      {"sysdba in capitals stays, its password is unscrambled",
       "<UserName>SYSDBA</UserName><Password>" + sys_pass + "</Password>", "SYSDBA", "sys-pass"},
      {"sysdba without a password keeps the default", "<UserName>SysDba</UserName>", "SysDba", "fb-default"},
      {"another user: both unscrambled", "<UserName>" + user + "</UserName><Password>" + pass + "</Password>",
       "events_reader", "r3ader"},
      {"another user without a password keeps the default", "<UserName>" + user + "</UserName>",
       "events_reader", "fb-default"},
      {"an empty password element is an empty password", "<UserName>sysdba</UserName><Password/>", "sysdba",
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = Load<TDBConnectCfgFB>(c.children);
    EXPECT_EQ(cfg->UserName, c.user) << c.what;
    EXPECT_EQ(cfg->Password, c.password) << c.what;
  }
}

// Station 3 is this station, so a configuration whose station is not read keeps 3 as its
// ServerStationId.
TEST_F(AnyDACSetTest, ConnectionElementsOfBothKinds) {
  ThisStationId = 3;
  auto fb = Load<TDBConnectCfgFB>(
      "<ServerIsStation>False</ServerIsStation><ServerStationId>9</ServerStationId><ServerName>db-host</"
      "ServerName>"
      "<FileName>Base\\Ev.fdb</FileName><AutoCreateDBFile>1</AutoCreateDBFile>");
  EXPECT_EQ(fb->DBMSType, 0);
  EXPECT_FALSE(fb->ServerIsStation);
  EXPECT_EQ(fb->ServerStationId, 3) << "not read when the server is named";
  EXPECT_EQ(fb->ServerName, "db-host");
  EXPECT_EQ(fb->FileName, "Base\\Ev.fdb");
  EXPECT_TRUE(fb->AutoCreateDBFile);

  auto station =
      Load<TDBConnectCfgFB>("<ServerStationId>x</ServerStationId><ServerName>ignored</ServerName>");
  EXPECT_TRUE(station->ServerIsStation);
  EXPECT_EQ(station->ServerStationId, 3) << "a value that is not a number gives the default";
  EXPECT_EQ(station->ServerName, "");

  CredentialKey = "k";
  auto ms = Load<TDBConnectCfgMSSQL>(
      "<ServerIsStation>0</ServerIsStation><ServerName>sql</ServerName>"
      "<DBName>Events</DBName><UserName>" +
      ScrambleCredential("u") + "</UserName>");
  EXPECT_EQ(ms->DBMSType, 1);
  EXPECT_EQ(ms->DBName, "Events");
  // OSAuthent defaults to true, and while it holds the UserName element is skipped.
  EXPECT_TRUE(ms->OSAuthent);
  EXPECT_EQ(ms->UserName, "") << "with the system's account no user is read";
  auto ms_login =
      Load<TDBConnectCfgMSSQL>("<OSAuthent>false</OSAuthent><UserName>" + ScrambleCredential("u") +
                               "</UserName><Password>" + ScrambleCredential("p") + "</Password>");
  EXPECT_FALSE(ms_login->OSAuthent);
  EXPECT_EQ(ms_login->UserName, "u");
  EXPECT_EQ(ms_login->Password, "p");
}

TEST_F(AnyDACSetTest, ServerAddressAndDatabasePath) {
  TDBConnectCfgFB cfg;
  cfg.ServerIsStation = false;
  // A named server with an empty name falls back to "LocalHost".
  EXPECT_EQ(GetServerAddress(cfg), "LocalHost");
  cfg.ServerName = "db-host";
  EXPECT_EQ(GetServerAddress(cfg), "db-host");

  cfg.ServerIsStation = true;
  cfg.ServerStationId = 0;
  EXPECT_EQ(GetServerAddress(cfg), "") << "no station list: no address";

  std::ofstream(dir_ / "Configurator" / "Stations.ini")
      << "[Main]\nMyIP_address=10.0.0.9\nMyIP_address2=10.0.0.5\nQuanStations=1\n"
         "[Station_1]\nID=4\nUDP_addr=10.4.0.1\nClntIPAdr1=10.4.1.1\n";
  SetCurentIPsSource([](TArrayOfLongint& ips) {
    ips = {Ip("10.0.0.5")};
    return 0;
  });
  EXPECT_EQ(GetServerAddress(cfg), "10.0.0.5") << "this station: its address that is local";
  ThisStationId = 4;
  EXPECT_EQ(GetServerAddress(cfg), "10.0.0.9") << "another station: the configured first address";
  cfg.ServerStationId = 4;
  // Station 4 has both UDP_addr and ClntIPAdr1, and ClntIPAdr1 wins.
  EXPECT_EQ(GetServerAddress(cfg), "10.4.1.1") << "the clients' address before the station's own";

  const rtl::AnsiString folder = rtl::ExtractFilePath(ProjectPath);
  // Absolute Windows, UNC and POSIX paths are kept as they are; a relative one is joined to the
  // project's folder, and an empty one gives that folder alone.
  const std::pair<const char*, rtl::AnsiString> paths[] = {
      {"C:\\Base\\Ev.fdb", "C:\\Base\\Ev.fdb"},
      {"\\\\srv\\share\\Ev.fdb", "\\\\srv\\share\\Ev.fdb"},
      {"/var/lib/ev.fdb", "/var/lib/ev.fdb"},
      {"Base\\Events.fdb", folder + "Base\\Events.fdb"},
      {"", folder},
  };
  for (const auto& [file, expected] : paths) {
    cfg.FileName = file;
    EXPECT_EQ(GetFBDatabasePath(cfg), expected) << file;
  }
}

TEST_F(AnyDACSetTest, DriverParametersFromTheParameterList) {
  rtl::TStringList p;
  p.Add("DriverID=IB");
  p.Add("Server=");
  p.Add("Database=" + rtl::ExtractFilePath(ProjectPath) + "Base\\Events.fdb");
  p.Add("User_name=sysdba");
  // The value is split at its first '=', so "pa=ss" comes back whole.
  p.Add("Password=pa=ss");
  db::TFBParams fb = FBParamsFromList(p, 7);
  EXPECT_EQ(fb.Host, "");
  EXPECT_EQ(fb.Database, dir_.string() + "/Base/Events.fdb") << "a local file goes through the path helper";
  EXPECT_EQ(fb.Password, "pa=ss");
  EXPECT_EQ(fb.ConnectTimeout, 7);
  EXPECT_EQ(fb.CharSet, "WIN1251");
  EXPECT_EQ(db::FBAttachString(fb.Host, fb.Database), fb.Database);
  p.SetValue("Server", "db-host");
  // With a server, a path starting with '/' has its backslashes turned into slashes, while a
  // drive-letter path is kept.
  p.SetValue("Database", "/srv\\db\\ev.fdb");
  EXPECT_EQ(FBParamsFromList(p, 7).Database, "/srv/db/ev.fdb");
  p.SetValue("Database", "C:\\Base\\ev.fdb");
  fb = FBParamsFromList(p, 7);
  EXPECT_EQ(fb.Database, "C:\\Base\\ev.fdb") << "a server's Windows path is the server's";
  EXPECT_EQ(db::FBAttachString(fb.Host, fb.Database), "db-host:C:\\Base\\ev.fdb");

  rtl::TStringList m;
  m.Add("DriverID=MSSQL");
  m.Add("Server=sql;host");
  m.Add("Database=Events");
  m.Add("OSAuthent=No");
  m.Add("User_name=reader");
  m.Add("Password=p}w;");
  const db::TODBCParams o = ODBCParamsFromList(m, 9);
  EXPECT_FALSE(o.OSAuthent);
  EXPECT_EQ(o.LoginTimeout, 9);
  // A value holding ';' or '}' goes in braces with each '}' doubled, so "p}w;" becomes "{p}}w;}".
  EXPECT_EQ(db::ODBCConnectionString(o),
            "DRIVER=FreeTDS;SERVER={sql;host};PORT=1433;DATABASE=Events;UID=reader;PWD={p}}w;};"
            "ClientCharset=CP1251;");
  // Under the system's account the user and password are dropped, and PWD leaves the string.
  m.SetValue("OSAuthent", "Yes");
  const db::TODBCParams os = ODBCParamsFromList(m, 9);
  EXPECT_TRUE(os.OSAuthent);
  EXPECT_EQ(os.User, "");
  EXPECT_EQ(os.Password, "");
  EXPECT_EQ(db::ODBCConnectionString(os).find("PWD"), std::string::npos);

  // The statements' bound: the call bound in whole seconds, rounded up, at least one.
  const std::pair<int32_t, uint32_t> bounds[] = {{10000, 10}, {1, 1}, {999, 1}, {1000, 1}, {1500, 2}};
  // For example 1500 ms rounds up to 2 s, and 1 ms still gives 1 s.
  for (const auto& [ms, seconds] : bounds)
    EXPECT_EQ(ODBCParamsFromList(m, 9, ms).QueryTimeout, seconds) << ms;
}

TEST_F(AnyDACSetTest, MsSqlConnectParameters) {
  TDBConnectCfgMSSQL cfg;
  cfg.ServerIsStation = false;
  cfg.ServerName = "sqlhost.invalid";
  TAnyDACSet set;
  set.SchemaLevel = 2;
  // A missing database name fails before any attempt: nothing is stamped and no parameters are
  // set.
  EXPECT_FALSE(cfg.Connect(set, nullptr)) << "no database name";
  EXPECT_EQ(set.LastAttempt, 0) << "so the next call tries again";
  EXPECT_EQ(set.Connection.Params.Count(), 0);

  cfg.DBName = "Events";
  // A name under .invalid never resolves, so the attempt fails, but only after the parameters were
  // filled in and the attempt stamped.
  EXPECT_FALSE(cfg.Connect(set, nullptr)) << "no such server";
  EXPECT_EQ(set.LastAttempt, fake_now);
  EXPECT_EQ(set.SchemaLevel, 2) << "no schema probe for MS SQL";
  EXPECT_EQ(set.Connection.Params.Text(),
            "DriverID=MSSQL\r\nServer=sqlhost.invalid\r\nDatabase=Events\r\nOSAuthent=Yes\r\n");

  cfg.OSAuthent = false;
  cfg.UserName = "reader";
  cfg.Password = "secret";
  EXPECT_FALSE(cfg.Connect(set, nullptr));
  EXPECT_EQ(
      set.Connection.Params.Text(),
      "DriverID=MSSQL\r\nServer=sqlhost.invalid\r\nDatabase=Events\r\nOSAuthent=No\r\nUser_name=reader\r\n"
      "Password=secret\r\n");
}

TEST_F(AnyDACSetTest, UnreachableServerIsTriedAtMostOnceIn30Seconds) {
  auto cfg = std::make_unique<TDBConnectCfgFB>();
  cfg->ServerIsStation = false;
  cfg->ServerName = kNowhere;
  cfg->FileName = "/db/ev.fdb";
  TAnyDACSet set;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr));
  const double first = fake_now;
  EXPECT_EQ(set.LastAttempt, first);
  EXPECT_EQ(set.Connection.Params.Count(), 0) << "the probe fails before the parameters are set";
  struct Step {
    double after;
    double stamp;
  };
  // After 10 s and after 29.999 s no attempt is made and the stamp stays; at 30 s a new attempt
  // restamps it; at 40 s, only 10 s after that, the stamp holds again.
  const Step steps[] = {{10, first}, {29.999, first}, {30, first + 30 * kSecond}, {40, first + 30 * kSecond}};
  for (const auto& s : steps) {
    fake_now = first + s.after * kSecond;
    EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr));
    EXPECT_DOUBLE_EQ(set.LastAttempt, s.stamp) << s.after << " s after the first attempt";
  }
  // Disconnect clears the stamp, so the throttle no longer holds back the next call.
  cfg->Disconnect(set);
  EXPECT_EQ(set.LastAttempt, 0);
  fake_now += kSecond;
  EXPECT_FALSE(UseOrReconnect(*cfg, set, nullptr));
  EXPECT_EQ(set.LastAttempt, fake_now) << "after Disconnect the next use attempts at once";

  // Neither main nor reserve: none; the reserve is left alone without reserving.
  auto reserve = std::make_unique<TDBConnectCfgFB>(*cfg);
  // The reserve is a copy of the same unreachable configuration, so both the main and the reserve
  // fail.
  TAnyDACSet main_set, reserve_set;
  EXPECT_EQ(GetDBConnection(cfg.get(), &main_set, false, reserve.get(), &reserve_set, nullptr), nullptr);
  EXPECT_EQ(reserve_set.LastAttempt, 0);
  // Time moves on so that the reserve's stamp differs from any earlier one and shows that this
  // call tried it.
  fake_now += kSecond;
  EXPECT_EQ(GetDBConnection(cfg.get(), &main_set, true, reserve.get(), &reserve_set, nullptr), nullptr);
  EXPECT_EQ(reserve_set.LastAttempt, fake_now);
  EXPECT_EQ(GetDBConnection(nullptr, nullptr, true, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(AnyDACSetTest, SecretsAreReadFromTheFileBesideTheSettings) {
  TDBConnectCfgFB before;
  EXPECT_EQ(before.Password, "masterkey");
  std::ofstream(dir_ / "Quintrel.secrets") << "[events]\nDefaultFBPassword=from-secrets\nCredentialKey=K\n";
  std::ofstream(dir_ / "Quintrel.ini") << "[paths]\nProject=C:\\P\\p.prj\n";
  rtl::TIniFile ini((dir_ / "Quintrel.ini").string());
  // ReadSettings reads the secrets file beside the ini before the paths, so they are already set
  // when the missing paths throw.
  EXPECT_ANY_THROW(ReadSettings(ini, ""));  // the other paths are missing; the secrets were read first
  EXPECT_EQ(DefaultFBPassword, "from-secrets");
  EXPECT_EQ(CredentialKey, "K");
  TDBConnectCfgFB after;
  EXPECT_EQ(after.UserName, "sysdba");
  EXPECT_EQ(after.Password, "from-secrets");
  // A missing secrets file puts both values back to their defaults rather than keeping the last
  // ones read.
  ReadSecrets((dir_ / "missing.secrets").string());
  EXPECT_EQ(DefaultFBPassword, "masterkey");
  EXPECT_EQ(CredentialKey, "");
}

}  // namespace
