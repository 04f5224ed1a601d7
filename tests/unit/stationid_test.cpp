// Station identity over Stations.ini files, with this computer's addresses put in by the test and host
// names under .invalid, which never resolve.
#include "Stationid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rtl/codepage.h"

namespace {

namespace fs = std::filesystem;
using rtl::operator""_a;

// Converts dotted text into the network-order s_addr as a signed int, the form the station
// functions return. Bad text fails the test and gives 0.
int32_t Ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return static_cast<int32_t>(a.s_addr);
}

class StationIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_stationid_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "Configurator");
    project_path_ = dir_.string() + "/Project.qpr";
    folder_ = dir_.string() + "/";
    UseLocal({Ip("10.0.0.5"), Ip("192.168.1.7")});
  }
  void TearDown() override {
    SetCurentIPsSource(nullptr);
    fs::remove_all(dir_);
  }
  // The lambda copies ips and result, so the source outlives this call. A nonzero result is the
  // source's failure code, as the -2 and -1 tests use it.
  void UseLocal(TArrayOfLongint ips, int32_t result = 0) {
    SetCurentIPsSource([ips, result](TArrayOfLongint& out) {
      out = ips;
      return result;
    });
  }
  // Each call replaces the whole file.
  void Write(const std::string& ini) {
    std::ofstream(dir_ / "Configurator" / "Stations.ini", std::ios::binary) << ini;
  }

  fs::path dir_;
  std::string project_path_, folder_;
};

TEST_F(StationIdTest, LocalStationIdCases) {
  struct Case {
    const char* what;
    std::string ini;
    int32_t expected;
  };
  // LocalStationID=-1 searches: [Main] first (giving 0) unless IgnoreLocalSettings=1, then
  // sections in order, where the first match wins. In "a section without ID", Station_2 matches
  // through UDP_addr2 even though its UDP_addr does not resolve, so it gives its section number 2
  // before Station_3 is reached. A fixed id is returned without any address check, and no match
  // gives -1.
  const Case cases[] = {
      {"no file", "", 0},
      {"a fixed id needs no address", "[Main]\nLocalStationID=5\nMyIP_address=10.0.0.5\n", 5},
      {"search: MyIP_address is local", "[Main]\nLocalStationID=-1\nMyIP_address=10.0.0.5\n", 0},
      {"search: MyIP_address2 is local",
       "[Main]\nLocalStationID=-1\nMyIP_address=1.2.3.4\nMyIP_address2=192.168.1.7\n", 0},
      {"IgnoreLocalSettings 1 skips Main",
       "[Main]\nLocalStationID=-1\nIgnoreLocalSettings=1\nMyIP_address=10.0.0.5\nQuanStations=1\n"
       "[Station_1]\nID=7\nUDP_addr=10.0.0.5\n",
       7},
      {"IgnoreLocalSettings 2 still tests Main",
       "[Main]\nLocalStationID=-1\nIgnoreLocalSettings=2\nMyIP_address=10.0.0.5\nQuanStations=1\n"
       "[Station_1]\nID=7\nUDP_addr=10.0.0.5\n",
       0},
      {"a section without ID gives its number",
       "[Main]\nLocalStationID=-1\nQuanStations=3\n[Station_1]\nID=11\nUDP_addr=1.1.1.1\n"
       "[Station_2]\nUDP_addr=nohost.invalid\nUDP_addr2=192.168.1.7\n[Station_3]\nID=33\nUDP_addr=10.0.0.5\n",
       2},
      {"no match anywhere",
       "[Main]\nLocalStationID=-1\nQuanStations=1\n[Station_1]\nID=4\nUDP_addr=1.1.1.1\n", -1},
      {"no stations and no Main match", "[Main]\nLocalStationID=-1\nQuanStations=0\nMyIP_address=1.1.1.1\n",
       -1},
      {"a name that does not resolve is no match", "[Main]\nLocalStationID=-1\nMyIP_address=nohost.invalid\n",
       -1},
      {"not a number reads as the default 0", "[Main]\nLocalStationID=minus one\n", 0},
  };
  // The same file is rewritten for every case, so "no file" means an empty file here.
  for (const auto& c : cases) {
    Write(c.ini);
    EXPECT_EQ(GetLocalStationID(project_path_), c.expected) << c.what;
  }
}

// A failing address source gives 0 even for the fixed id 5, and 0 as the address.
TEST_F(StationIdTest, WithoutLocalAddressesThisComputerIsStationZero) {
  Write("[Main]\nLocalStationID=5\nMyIP_address=10.0.0.5\n");
  UseLocal({}, -2);
  EXPECT_EQ(GetLocalStationID(project_path_), 0);
  EXPECT_EQ(GetLocalStationIP(project_path_, 0, false), 0);
}

TEST_F(StationIdTest, TheRealLocalAddressesLeaveOutOnly127001) {
  SetCurentIPsSource(nullptr);
  TArrayOfLongint ips{Ip("9.9.9.9")};
  const int32_t r = GetCurentIPs(ips);
  ASSERT_EQ(r, 0);
  EXPECT_FALSE(ArrayContainsIP(ips, Ip("9.9.9.9"))) << "the array is emptied first";
  EXPECT_FALSE(ArrayContainsIP(ips, Ip("127.0.0.1")));
  // So "127.0.0.1" in the file never makes this computer a station.
  Write("[Main]\nLocalStationID=-1\nMyIP_address=127.0.0.1\n");
  EXPECT_EQ(GetLocalStationID(project_path_), -1);
}

TEST_F(StationIdTest, LocalStationIpTakesTheFirstLocalAddressOfTheMatchingSections) {
  Write(
      "[Main]\nMyIP_address=1.1.1.1\nMyIP_address2=192.168.1.7\nQuanStations=3\n"
      "[Station_1]\nID=4\nUDP_addr=2.2.2.2\nUDP_addr2=3.3.3.3\nClntIPAdr1=10.0.0.5\n"
      "[Station_2]\nID=4\nUDP_addr=4.4.4.4\nUDP_addr2=10.0.0.5\nClntIPAdr2=192.168.1.7\n"
      "[Station_3]\nUDP_addr=192.168.1.7\n");
  EXPECT_EQ(GetLocalStationIP(project_path_, 0, false), Ip("192.168.1.7"));
  EXPECT_EQ(GetLocalStationIP(project_path_, 4, false), Ip("10.0.0.5")) << "the second section's UDP_addr2";
  EXPECT_EQ(GetLocalStationIP(project_path_, 4, true), Ip("10.0.0.5")) << "the first section's ClntIPAdr1";
  EXPECT_EQ(GetLocalStationIP(project_path_, 3, false), Ip("192.168.1.7")) << "the section number is the ID";
  EXPECT_EQ(GetLocalStationIP(project_path_, 9, false), 0);
  UseLocal({Ip("8.8.8.8")});
  EXPECT_EQ(GetLocalStationIP(project_path_, 4, false), 0) << "configured but not local";
}

// Station_2 and Station_3 share ID 5, and the first section with that ID is read. client picks the
// ClntIPAdr keys over UDP_addr, and first picks key 1 over key 2. A name that does not resolve
// gives -1 and an unknown id gives 0.
TEST_F(StationIdTest, StationIpReadsOneKeyWithoutLookingAtLocalAddresses) {
  Write(
      "[Main]\nMyIP_address=10.1.0.1\nMyIP_address2=10.1.0.2\nQuanStations=3\n"
      "[Station_1]\nUDP_addr=10.9.9.9\n"  // no ID: never matches in this reader
      "[Station_2]\nID=5\nUDP_addr=10.5.0.1\nUDP_addr2=10.5.0.2\nClntIPAdr1=10.5.1.1\nClntIPAdr2=nohost."
      "invalid\n"
      "[Station_3]\nID=5\nUDP_addr=10.6.0.1\n");
  UseLocal({}, -1);  // the local addresses do not matter here
  struct Case {
    int32_t id;
    bool client, first;
    int32_t expected;
  };
  const Case cases[] = {
      {0, false, true, Ip("10.1.0.1")},
      {0, true, false, Ip("10.1.0.2")},
      {5, false, true, Ip("10.5.0.1")},
      {5, false, false, Ip("10.5.0.2")},
      {5, true, true, Ip("10.5.1.1")},
      {5, true, false, -1},
      {1, false, true, 0},
      {9, false, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetStationIP(folder_, c.id, c.client, c.first), c.expected)
        << c.id << " client " << c.client << " first " << c.first;
  // Here the boolean picks the second key: MyIP_address2 for id 0 and ClntIPAdr2 for a station,
  // whose unresolved name gives -1.
  EXPECT_EQ(GetStationIpForClient(folder_, 0, true), Ip("10.1.0.2"));
  EXPECT_EQ(GetStationIpForClient(folder_, 0, false), Ip("10.1.0.1"));
  EXPECT_EQ(GetStationIpForClient(folder_, 5, false), Ip("10.5.1.1"));
  EXPECT_EQ(GetStationIpForClient(folder_, 5, true), -1);
  EXPECT_EQ(GetStationIpForClient(folder_, 9, true), 0);
  // QuanStations=0 stops the section reading, and a missing file gives 0.
  Write("[Main]\nQuanStations=0\n[Station_1]\nID=5\nUDP_addr=10.5.0.1\n");
  EXPECT_EQ(GetStationIP(folder_, 5, false, true), 0);
  EXPECT_EQ(GetStationIpForClient(folder_, 5, false), 0);
  fs::remove(dir_ / "Configurator" / "Stations.ini");
  EXPECT_EQ(GetStationIP(folder_, 0, false, true), 0);
}

TEST_F(StationIdTest, StationsListSkipsMissingSectionsAndMayLeaveThisComputerOut) {
  // The call replaces any earlier contents. With no file the list is the single entry for this
  // computer with ID 0.
  std::vector<TStationName> list{{"old", 1}};
  FillStationsList(project_path_, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Мой компьютер"_a);
  EXPECT_EQ(list[0].ID, 0);

  // Station_2 is missing and skipped. Station_3 has no ID and lists as 0, not as its section
  // number. MyName names this computer's entry.
  Write(std::string(
      "[Main]\nMyName=Пульт\nQuanStations=3\n[Station_1]\nID=12\nName=Насосная\n[Station_3]\nName=x\n"_a));
  FillStationsList(project_path_, list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Пульт"_a);
  EXPECT_EQ(list[1].Name, "Насосная"_a);
  EXPECT_EQ(list[1].ID, 12);
  EXPECT_EQ(list[2].Name, "x");
  EXPECT_EQ(list[2].ID, 0);

  // IgnoreLocalSettings=2 leaves this computer out, and a station without Name gets the
  // placeholder name.
  Write("[Main]\nIgnoreLocalSettings=2\nQuanStations=1\n[Station_1]\nID=3\n");
  FillStationsList(project_path_, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "<Без имени>"_a);
  EXPECT_EQ(list[0].ID, 3);
}

TEST(StationIdAddresses, TextsAndNames) {
  // Empty text gives 0, a name that does not resolve gives -1, and GetIPAddrStr gives an empty
  // string for both.
  EXPECT_EQ(GetIPAddr(""), 0);
  EXPECT_EQ(GetIPAddr("10.20.30.40"), Ip("10.20.30.40"));
  EXPECT_EQ(GetIPAddr("localhost"), Ip("127.0.0.1"));
  EXPECT_EQ(GetIPAddr("nohost.invalid"), -1);
  EXPECT_EQ(GetIPAddr("255.255.255.255"), -1) << "the all-ones address reads as a name that does not resolve";
  EXPECT_EQ(GetIPAddrStr("10.20.30.40"), "10.20.30.40");
  EXPECT_EQ(GetIPAddrStr("nohost.invalid"), "");
  EXPECT_EQ(GetIPAddrStr(""), "");
  EXPECT_EQ(IPToStr(Ip("192.168.0.254")), "192.168.0.254");
  EXPECT_TRUE(ArrayContainsIP({1, 2, 3}, 3));
  EXPECT_FALSE(ArrayContainsIP({}, 0));
}

}  // namespace
