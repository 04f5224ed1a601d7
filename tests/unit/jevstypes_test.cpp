// The events configuration loaded from the fixtures under tests/fixtures/events: JEvents.xml with its
// databases, credentials, categories, icons and aliases; Events.ini in its forms; the stations; and the
// zone tree walked through the catalogue stand-in.
#include "Jevstypes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Settings.h"
#include "Stationid.h"
#include "Tagsmithdll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"

namespace {

namespace fs = std::filesystem;
using rtl::operator""_a;

// Fixture root; tests use its "xml/" or "ini/" folder as the project folder, or their own
// temporary folder instead.
const std::string kFixtures = std::string(QX_SOURCE_DIR) + "/tests/fixtures/events/";

// Gives the address in network byte order as an int32, the form the IP source reports; a text
// inet_pton rejects leaves zero.
int32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return static_cast<int32_t>(a.s_addr);
}

class JEvsTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parser library is loaded once per process; the loader's own folder then does not matter.
    TVTDXML prime(rtl::ExtractFilePath(QX_VTDXML_PATH));
    ResetSettings();
    CredentialKey = "fixture-key";
    DefaultFBPassword = "fb-default";
    SetCurentIPsSource([](TArrayOfLongint& ips) {
      ips = {Ip("10.0.0.5")};
      return 0;
    });
    // The process id and test name keep parallel runs and consecutive tests from sharing
    // Events.ini or Stations.ini files.
    dir_ = fs::temp_directory_path() / ("qx_jevstypes_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Configurator is the subfolder where WriteEventsIni and the Stations.ini writes put their
    // files.
    fs::create_directories(dir_ / "Configurator");
  }
  void TearDown() override {
    // Drops the catalogue and clears the IP source, so a later test does not see this test's
    // lambda or library.
    Tagsmith.reset();
    SetCurentIPsSource(nullptr);
    ResetSettings();
    ProjectPath.clear();
    fs::remove_all(dir_);
  }
  void LoadFrom(const std::string& project_folder) {
    // ProjectPath fixes the folder the loader reads from. CreateEvsLists runs before each
    // LoadEvsConfig; the repeated loads below each expect exactly one database, so no load may add
    // to an earlier one.
    ProjectPath = project_folder + "Project.qpr";
    CreateEvsLists();
    LoadEvsConfig();
  }
  void WriteEventsIni(const std::string& text) {
    // Binary mode keeps the \r\n line ends of the test texts unchanged in the file.
    std::ofstream(dir_ / "Configurator" / "Events.ini", std::ios::binary) << text;
  }
  // Checks that the config exists and has DBMSType 0 before casting to the FB form; a config of
  // another class would make the reference cast throw std::bad_cast.
  static const TDBConnectCfgFB& FB(const std::unique_ptr<TDBConnectCfg>& cfg) {
    EXPECT_TRUE(cfg);
    EXPECT_EQ(cfg->DBMSType, 0);
    return dynamic_cast<const TDBConnectCfgFB&>(*cfg);
  }
  // Renders the tree as Name(GroupType,Number,StationNumber,Id), with children in brackets and ';'
  // after every entry. For example, one child gives "A(2,5,5,10)[B(4,1,5,11);];".
  static std::string Zones(const TListEvsZones& list) {
    std::string out;
    for (const auto& z : list) {
      out += rtl::Cp1251ToUtf8(z->Name) + "(" + std::to_string(z->GroupType) + "," +
             std::to_string(z->Number) + "," + std::to_string(z->StationNumber) + "," +
             std::to_string(z->Id) + ")";
      if (z->Zones.Count()) out += "[" + Zones(z->Zones) + "]";
      out += ";";
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(JEvsTypesTest, JEventsXmlDatabasesAndTheirConnections) {
  LoadFrom(kFixtures + "xml/");
  EXPECT_EQ(ThisStationId, 0) << "MyIP_address is one of this computer's addresses";
  // The folder part uses '/' and the relative part uses '\\', so the expected path mixes both
  // separators.
  EXPECT_EQ(JEventsXMLPath, kFixtures + "xml/JEvents\\JEvents.xml");
  ASSERT_EQ(ListDBEvents->Count(), 3);
  TDBEvents& first = (*ListDBEvents)[0];
  TDBEvents& second = (*ListDBEvents)[1];
  TDBEvents& third = (*ListDBEvents)[2];
  // The default is the second of three databases, so it is not simply the first one loaded.
  EXPECT_EQ(DefaultDBEvents, &second);

  EXPECT_EQ(first.GUID, "{0A1B2C3D-1111-2222-3333-444455556666}");
  EXPECT_EQ(first.Name, "Архив участка"_a);
  const TDBConnectCfgFB& m1 = FB(first.DBConnectCfgM);
  EXPECT_FALSE(m1.ServerIsStation);
  EXPECT_EQ(m1.ServerName, "db-main.invalid") << "read from IBMainCfg when DBConnectCfgM is absent";
  EXPECT_EQ(m1.FileName, "C:\\Base\\Events.fdb");
  EXPECT_EQ(m1.UserName, "SYSDBA") << "sysdba in capitals stays as stored";
  EXPECT_EQ(m1.Password, "main-pass");
  EXPECT_TRUE(m1.AutoCreateDBFile) << "the database's AutoCreate";
  EXPECT_TRUE(first.Reserving);
  ASSERT_TRUE(first.AnyDACSetR);
  ASSERT_TRUE(first.DBConnectCfgR);
  EXPECT_EQ(first.DBConnectCfgR->DBMSType, 1) << "DBMSType 2 is MS SQL";
  const auto& r1 = dynamic_cast<const TDBConnectCfgMSSQL&>(*first.DBConnectCfgR);
  EXPECT_EQ(r1.ServerName, "sql-reserve.invalid");
  EXPECT_EQ(r1.DBName, "EventsReserve");
  EXPECT_FALSE(r1.OSAuthent);
  EXPECT_EQ(r1.UserName, "reader");
  EXPECT_EQ(r1.Password, "Пароль-1"_a);
  EXPECT_TRUE(first.LimitStorage);
  EXPECT_EQ(first.StorageDays, 30);
  EXPECT_EQ(first.MaxBufferEvents, 500);
  EXPECT_EQ(first.ReserveFile, "D:\\Buffer\\ev.jdb");
  EXPECT_EQ(first.ReserveFileMaxSize, 64);

  const TDBConnectCfgFB& m2 = FB(second.DBConnectCfgM);
  EXPECT_TRUE(m2.ServerIsStation);
  EXPECT_EQ(m2.ServerStationId, 2);
  EXPECT_EQ(m2.ServerName, "") << "DBConnectCfgM wins over IBMainCfg";
  EXPECT_EQ(m2.UserName, "events");
  EXPECT_EQ(m2.Password, "fb-default") << "no Password element: the default, not unscrambled";
  EXPECT_FALSE(second.Reserving);
  EXPECT_FALSE(second.DBConnectCfgR) << "a reserve element under Reserving false is ignored";
  EXPECT_FALSE(second.AnyDACSetR);
  EXPECT_FALSE(second.LimitStorage);
  EXPECT_EQ(second.StorageDays, 100) << "not read when storage is not limited";
  EXPECT_EQ(second.MaxBufferEvents, 1000) << "not a number: the default";
  // With no reserve file given, the path is built from the GUID without its braces, under
  // JEvents\\Buffer.
  EXPECT_EQ(second.ReserveFile, "JEvents\\Buffer\\9F8E7D6C-AAAA-BBBB-CCCC-DDDDEEEEFFFF\\JEvents.jdb");

  const TDBConnectCfgFB& m3 = FB(third.DBConnectCfgM);
  EXPECT_TRUE(m3.ServerIsStation);
  // The third database's server station is this computer's own station id.
  EXPECT_EQ(m3.ServerStationId, ThisStationId);
  EXPECT_EQ(m3.FileName, "");
  EXPECT_EQ(m3.UserName, "sysdba");
  EXPECT_EQ(m3.Password, "fb-default");
  EXPECT_EQ(third.GUID, "");
  // The third database has an empty GUID, so the same pattern yields an empty folder name and a
  // doubled backslash.
  EXPECT_EQ(third.ReserveFile, "JEvents\\Buffer\\\\JEvents.jdb");
  EXPECT_TRUE(third.AnyDACSetM);
  EXPECT_EQ(ListDBEvents->FindDBEventsByGUID("{0A1B2C3D-1111-2222-3333-444455556666}"), &first);
  // The GUID lookup is case-sensitive, so the lower-case form finds nothing.
  EXPECT_EQ(ListDBEvents->FindDBEventsByGUID("{0a1b2c3d-1111-2222-3333-444455556666}"), nullptr);
}

TEST_F(JEvsTypesTest, JEventsXmlCategoriesIconsAliasesAndStations) {
  LoadFrom(kFixtures + "xml/");
  ASSERT_EQ(EvsCategs->Count(), 2);
  TEvsCateg& alarms = (*EvsCategs)[0];
  EXPECT_EQ(alarms.Name, "Аварии"_a);
  EXPECT_TRUE(alarms.NotWrite);
  ASSERT_EQ(alarms.EvsGroups.Count(), 2);
  const TEvsGroup& pressure = alarms.EvsGroups[0];
  EXPECT_EQ(pressure.Name, "Давление"_a);
  EXPECT_EQ(pressure.Descrp, "Выход за уставку"_a);
  EXPECT_EQ(pressure.Categ, &alarms);
  // Group ids and image indices count from 0 in file order within the fixture.
  EXPECT_EQ(pressure.Id, 0);
  EXPECT_EQ(pressure.ImageIndex, 0);
  EXPECT_EQ(pressure.BkColor, 255);
  EXPECT_TRUE(pressure.Bold);
  EXPECT_FALSE(pressure.Italic);
  EXPECT_EQ(pressure.Color, 16711680);
  EXPECT_TRUE(pressure.NotWrite) << "the category's NotWrite";
  EXPECT_TRUE(pressure.OwnLimStorage);
  EXPECT_EQ(pressure.StorageDays, 365);
  const TEvsGroup& link = alarms.EvsGroups[1];
  EXPECT_EQ(link.ImageIndex, 1);
  EXPECT_FALSE(link.NotWrite);
  EXPECT_EQ(link.StorageDays, 100) << "not read without OwnLimStorage";
  // A group with no colours of its own takes the window background and window text colours.
  EXPECT_EQ(link.BkColor, clWindow);
  EXPECT_EQ(link.Color, clWindowText);
  ASSERT_EQ(EvsImages->Count(), 2);
  // Images keep their kind; entry 0 is a bitmap, so its stored bytes start with "BM".
  EXPECT_EQ(EvsImages->Kind(0), TImageList::TKind::Bitmap);
  EXPECT_EQ(EvsImages->Kind(1), TImageList::TKind::Icon);
  EXPECT_EQ(EvsImages->Bytes(0).substr(0, 2), "BM");
  EXPECT_EQ(EvsImages->BkColor, clWindow);
  TEvsCateg& other = (*EvsCategs)[1];
  // NewGroupsCateg points at the second category, not the first.
  EXPECT_EQ(NewGroupsCateg, &other);
  EXPECT_EQ(other.EvsGroups[0].ImageIndex, -1) << "bytes that are no image";
  EXPECT_EQ(other.EvsGroups[1].ImageIndex, -1) << "no icon";
  // Lookups return pointers into the loaded lists, so results are compared by identity.
  EXPECT_EQ(EvsCategs->FindGroupInCategs("Связь"_a), &link);
  EXPECT_EQ(EvsCategs->FindEvsCategByName("Прочие"_a), &other);
  EXPECT_EQ(EvsCategs->FindEvsCategByIdent(0), &alarms);

  ASSERT_EQ(EvsClntAliases->Count(), 2);
  EXPECT_TRUE(EvsClntAliases->AliasesLoaded);
  EXPECT_EQ((*EvsClntAliases)[0].IPAddr, "10.0.0.21");
  EXPECT_EQ((*EvsClntAliases)[0].Alias, "Диспетчер"_a);
  // An alias entry without text keeps its address and has an empty alias.
  EXPECT_EQ((*EvsClntAliases)[1].Alias, "");

  ASSERT_EQ(EvsStations->Count(), 3) << "a missing Station_2 adds nothing";
  const TJStation& me = (*EvsStations)[0];
  EXPECT_EQ(me.ID, 0);
  EXPECT_EQ(me.Name, "Сервер событий"_a);
  EXPECT_EQ(me.IP, "10.0.0.5");
  // This computer's station points at the first database, while the pumps station falls back to
  // the default.
  EXPECT_EQ(me.DBEvents, &(*ListDBEvents)[0]);
  const TJStation& pumps = (*EvsStations)[1];
  EXPECT_EQ(pumps.ID, 2);
  EXPECT_EQ(pumps.IP, "10.1.2.1") << "the clients' address first";
  EXPECT_EQ(pumps.DBEvents, DefaultDBEvents);
  const TJStation& third = (*EvsStations)[2];
  EXPECT_EQ(third.Name, "<Без имени>"_a);
  EXPECT_EQ(third.IP, "255.255.255.255") << "a configured name that does not resolve";
  EXPECT_EQ(third.DBEvents, DefaultDBEvents) << "an unknown GUID keeps the default";
}

TEST_F(JEvsTypesTest, ZonesFromTheCatalogue) {
  ProjectPath = kFixtures + "xml/Project.qpr";
  CreateEvsLists();
  // Without a loaded catalogue, building the tree is a no-op.
  BuildEvsZones(*EvsZones, -1);
  EXPECT_EQ(EvsZones->Count(), 0) << "without the catalogue the tree stays empty";

  // The catalogue library is loaded, initialised with the project path and browsed to the root.
  // Each step must succeed before the tree can be built from it.
  Tagsmith = std::make_unique<TTagsmith>(QX_TAGSMITH_PATH);
  ASSERT_TRUE(Tagsmith->Loaded) << Tagsmith->ErrorText;
  ASSERT_TRUE(Tagsmith->SPINITIALIZE(0, 0, ProjectPath.c_str()));
  ASSERT_EQ(Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr), 0);
  BuildEvsZones(*EvsZones, -1);
  // A station's number goes to the entries after it on its level; groups without a number are left out
  // with everything below them.
  EXPECT_EQ(Zones(*EvsZones), "Станция 5(2,5,5,10)[Зона 1(4,1,5,11);];Контроллер(3,0,5,20);");
}

TEST_F(JEvsTypesTest, EventsIniWithLegacyMainAndAReserve) {
  LoadFrom(kFixtures + "ini/");
  ASSERT_EQ(ListDBEvents->Count(), 1);
  TDBEvents& db = (*ListDBEvents)[0];
  EXPECT_EQ(DefaultDBEvents, &db);
  EXPECT_EQ(db.Name, "БД событий"_a);
  // Events.ini carries no GUID, so one is generated: 38 characters including the braces, all in
  // upper case.
  ASSERT_EQ(db.GUID.size(), 38u);
  EXPECT_EQ(db.GUID.front(), '{');
  EXPECT_EQ(db.GUID, rtl::AnsiUpperCase(db.GUID));
  const TDBConnectCfgFB& m = FB(db.DBConnectCfgM);
  EXPECT_FALSE(m.ServerIsStation);
  EXPECT_EQ(m.ServerName, "srv-old.invalid");
  EXPECT_EQ(m.FileName, "C:\\Base\\Old.fdb");
  EXPECT_EQ(m.UserName, "sysdba");
  EXPECT_EQ(m.Password, "old-pass");
  ASSERT_TRUE(db.Reserving);
  ASSERT_TRUE(db.AnyDACSetR);
  const TDBConnectCfgFB& r = FB(db.DBConnectCfgR);
  EXPECT_EQ(r.ServerName, "reserve.invalid");
  EXPECT_EQ(r.FileName, "") << "the reserve has no default file";
  EXPECT_EQ(r.UserName, "res");
  EXPECT_EQ(r.Password, "fb-default");
  EXPECT_EQ(db.MaxBufferEvents, 250);
  EXPECT_FALSE(db.LimitStorage);
  EXPECT_EQ(db.StorageDays, 7) << "read whatever LimitStorageTime says";
  // substr(1, 36) strips '{' and '}', giving the GUID folder inside the reserve file path.
  EXPECT_EQ(db.ReserveFile, "JEvents\\Buffer\\" + db.GUID.substr(1, 36) + "\\JEvents.jdb");
  ASSERT_EQ(EvsClntAliases->Count(), 2);
  EXPECT_EQ((*EvsClntAliases)[0].Alias, "Пульт"_a);
  EXPECT_EQ((*EvsClntAliases)[1].IPAddr, "10.0.0.32");
  EXPECT_EQ((*EvsClntAliases)[1].Alias, "");
  ASSERT_EQ(EvsStations->Count(), 2);
  EXPECT_EQ((*EvsStations)[1].IP, "10.0.4.1");

  // A second load makes a new GUID.
  const auto guid = db.GUID;
  LoadFrom(kFixtures + "ini/");
  // The GUID is generated afresh by each load, so it differs from the one the first load made.
  EXPECT_NE((*ListDBEvents)[0].GUID, guid);
}

TEST_F(JEvsTypesTest, EventsIniForms) {
  struct Case {
    const char* what;
    std::string ini;
    bool is_station;
    std::string server, file;
  };
  // The DataBase forms: a drive path stays whole as the file, while "srv:" and "srv:/path" split
  // into a server and a file at the colon. The current form ignores ServerName when
  // ServerIsStation is set and gets a default file.
  const Case cases[] = {
      {"a drive path alone", "[EventsDataBase]\r\nDataBase=C:\\Base\\x.fdb\r\n", false, "",
       "C:\\Base\\x.fdb"},
      {"a server and a colon", "[EventsDataBase]\r\nDataBase=srv:\r\n", false, "srv", ""},
      {"a server and a Linux path", "[EventsDataBase]\r\nDataBase=srv:/var/db/x.fdb\r\n", false, "srv",
       "/var/db/x.fdb"},
      {"nothing", "[JEventsCOMParams]\r\nMaxBufferSize=5\r\n", false, "", ""},
      {"the current form", "[EventsDataBase]\r\nServerIsStation=1\r\nServerStationId=7\r\nServerName=x\r\n",
       true, "", "Base\\Events.fdb"},
  };
  // Each case rewrites Events.ini and reloads the same folder, relying on LoadFrom starting from
  // fresh lists.
  for (const auto& c : cases) {
    WriteEventsIni(c.ini);
    LoadFrom(dir_.string() + "/");
    ASSERT_EQ(ListDBEvents->Count(), 1) << c.what;
    const TDBEvents& db = (*ListDBEvents)[0];
    const TDBConnectCfgFB& m = FB(db.DBConnectCfgM);
    EXPECT_EQ(m.ServerIsStation, c.is_station) << c.what;
    EXPECT_EQ(m.ServerName, c.server) << c.what;
    EXPECT_EQ(m.FileName, c.file) << c.what;
    EXPECT_FALSE(db.Reserving) << c.what;
    EXPECT_EQ(m.UserName, "") << "no UserName: the empty text unscrambled";
  }
  // After the loop the loaded file is the last case, the current form, so its ServerStationId of 7
  // is checked here.
  EXPECT_EQ((*ListDBEvents)[0].DBConnectCfgM->ServerStationId, 7);
  WriteEventsIni("[JEventsCOMParams]\r\nMaxBufferSize=5\r\n");
  LoadFrom(dir_.string() + "/");
  EXPECT_EQ((*ListDBEvents)[0].MaxBufferEvents, 5) << "the rest of the file is still read";
}

TEST_F(JEvsTypesTest, AliasesComeFromTheStationsOnlyWithoutAnAliasSection) {
  std::ofstream(dir_ / "Configurator" / "Stations.ini")
      << "[Main]\r\nMyIP_address=10.0.0.5\r\nQuanStations=1\r\n[Station_1]\r\nID=4\r\nName=B\r\nUDP_addr=10."
         "0.4.1\r\n";
  // Neither file: no database, the stations still read and the aliases made from them.
  LoadFrom(dir_.string() + "/");
  // With neither file present there is no database, the default stays null and stations get no
  // database.
  EXPECT_EQ(ListDBEvents->Count(), 0);
  EXPECT_EQ(DefaultDBEvents, nullptr);
  ASSERT_EQ(EvsClntAliases->Count(), 2);
  EXPECT_EQ((*EvsClntAliases)[0].Alias, "Мой компьютер"_a);
  EXPECT_EQ((*EvsClntAliases)[0].IPAddr, "10.0.0.5");
  EXPECT_EQ((*EvsClntAliases)[1].Alias, "B");
  EXPECT_EQ((*EvsClntAliases)[1].IPAddr, "10.0.4.1");
  EXPECT_EQ((*EvsStations)[0].DBEvents, nullptr);

  WriteEventsIni("[EventsDataBase]\r\nDataBase=x.fdb\r\n[ClientAliases]\r\n");
  LoadFrom(dir_.string() + "/");
  EXPECT_TRUE(EvsClntAliases->AliasesLoaded) << "an empty section counts";
  EXPECT_EQ(EvsClntAliases->Count(), 0);
  EXPECT_EQ((*EvsStations)[0].DBEvents, DefaultDBEvents);

  WriteEventsIni(rtl::Utf8ToCp1251("[ClientAliases]\r\n10.0.0.2 = Второй\r\n10.0.0.1=Первый\r\n"));
  LoadFrom(dir_.string() + "/");
  ASSERT_EQ(EvsClntAliases->Count(), 2);
  EXPECT_EQ((*EvsClntAliases)[0].IPAddr, "10.0.0.2") << "file order";
  EXPECT_EQ((*EvsClntAliases)[0].Alias, "Второй"_a);

  // JEvents.xml exists but cannot be parsed: nothing is read and Events.ini is not consulted.
  fs::create_directories(dir_ / "JEvents");
  // A truncated document that cannot be parsed.
  std::ofstream(dir_ / "JEvents" / "JEvents.xml") << "<JEvents><DBs><DB>";
  LoadFrom(dir_.string() + "/");
  EXPECT_EQ(ListDBEvents->Count(), 0);
  EXPECT_FALSE(EvsClntAliases->AliasesLoaded);
  EXPECT_EQ(EvsClntAliases->Count(), 2) << "from the stations";
  std::ofstream(dir_ / "JEvents" / "JEvents.xml") << "<JEvents><ClntAliases/></JEvents>";
  LoadFrom(dir_.string() + "/");
  EXPECT_TRUE(EvsClntAliases->AliasesLoaded);
  EXPECT_EQ(EvsClntAliases->Count(), 0) << "an empty ClntAliases element: none made from the stations";
}

// Hex digits are read in pairs, in either case, and an odd trailing digit is dropped. A pair that
// is not hex yields byte 0, as "zz41" to 00 41 shows.
TEST(JEvsTypesImages, HexTextsAndImageKinds) {
  const std::pair<const char*, std::string> hex[] = {
      {"", ""},
      {"0", ""},
      {"4142", "AB"},
      {"41424", "AB"},
      {"abC", "\xAB"},
      {"fF00", std::string("\xFF\x00", 2)},
      {"zz41", std::string("\x00\x41", 2)},
  };
  for (const auto& [text, bytes] : hex) {
    // Starting from "stale" shows the output is replaced, not appended to.
    std::string out = "stale";
    HexToBytes(text, out);
    EXPECT_EQ(out, bytes) << text;
  }
  TImageList list(clWindow);
  TMemoryStream s;
  s.Assign("BM not really");
  // A stream that starts with "BM" but is no valid bitmap is refused with -1.
  EXPECT_EQ(AddImageFromStream(s, list), -1);
  s.Assign(std::string("\0\0\1\0\1\0", 6));  // an icon header that promises an entry it lacks
  EXPECT_EQ(AddImageFromStream(s, list), -1);
  s.Clear();
  // An empty stream is refused too; none of the three refusals adds to the list.
  EXPECT_EQ(AddImageFromStream(s, list), -1);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
