// The live-value store over the real stand-in: the one polling group, lookups and writes, the calls that
// start, restart and stop the polling, and what the store keeps when the library does not let go.
#include <gtest/gtest.h>

#include <cstring>

#include "Feedlink.h"
#include "stations_fixture.h"

namespace {

using qxtest::kClock;
using qxtest::Passp;
using qxtest::PidVals;
using qxtest::StationsFixture;

using Calls = std::vector<std::string>;

TEST_F(StationsFixture, EveryPassportJoinsTheGroupOfTheFirstOnceEach) {
  TStations& s = MakeStore();
  struct Case {
    const char* pid;
    int32_t result;
  };
  const Case cases[] = {
      {"5:1:0:7", 0},    {"9:1:0:8", 0},    // another station joins the same group
      {"5:1:0:7", -1},   {"5:1:3:7", -1},   // the group byte does not tell passports of type 1 apart
      {"5:222:1:7", 0},  {"5:222:2:7", 0},  // it does for type 222
      {"5:222:2:7", -1}, {"5:1:0:65535", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(s.AddPasspToPoll(Passp(c.pid)), c.result) << c.pid;
  EXPECT_EQ(s.GetGroupCount(), 1);
  EXPECT_EQ(s.GetGroupStation(0), 5);
  EXPECT_EQ(s.GetGroupPasspCount(0), 5);
  EXPECT_EQ(s.GetPasspCount(), 5);
  EXPECT_EQ(s.GetGroupPasspCount(1), 0);
  EXPECT_EQ(s.GetGroupStation(1), -1);
  ASSERT_TRUE(s.GetGroupPassp(0, 4));
  EXPECT_EQ(PidText(*s.GetGroupPassp(0, 4)), "5:1:0:65535");
  EXPECT_FALSE(s.GetGroupPassp(0, 5));
  EXPECT_FALSE(s.GetGroupPassp(1, 0));
  EXPECT_FALSE(s.GetGroupPassp(-1, 0));
  // Lookups follow the same rule.
  EXPECT_EQ(PidText(*s.FindPassp(Passp("5:1:9:7"))), "5:1:0:7");
  EXPECT_FALSE(s.FindPassp(Passp("5:222:3:7")));
}

TEST_F(StationsFixture, LookupsAndWritesOnAStoreWithoutPassports) {
  TStations& s = MakeStore();
  EXPECT_FALSE(s.FindPassp(Passp("1:1:0:1")));
  EXPECT_EQ(s.WritePasspValue(Passp("1:1:0:1")), -1);
  EXPECT_EQ(s.GetGroupCount(), 0);
  ASSERT_EQ(s.AddPasspToPoll(Passp("1:1:0:1")), 0);
  EXPECT_EQ(s.WritePasspValue(Passp("1:1:0:2")), -2);
  EXPECT_TRUE(standin_.Calls("WRITEPASSPORT").empty());
}

TEST_F(StationsFixture, StartCreatesResumesAndPollsTheGroup) {
  SetAnalog("3:1:0:1", 12.5f);
  SetDiscrete("3:2:0:2", true);
  TStations& s = StartedStore({"3:1:0:1", "3:2:0:2", "3:1:0:3"});
  EXPECT_EQ(standin_.Calls(),
            (Calls{"INITIALIZE app=0 project=C:\\Project\\proj.prj library=" + std::string(QX_FEEDLINK_PATH) +
                       " -> 0",
                   "CREATEGROUP2 1000 -> 1", "ADDPASSPORT 1 3:1:0:1 -> 0", "ADDPASSPORT 1 3:2:0:2 -> 0",
                   "ADDPASSPORT 1 3:1:0:3 -> 0", "RESUMEGROUP 1 -> 0", "SETPERIODOPROS 1 1000 -> 0"}));
  ASSERT_EQ(standin_.Tick(), 1);
  // The library wrote the process into the store's records in place.
  const auto analog = s.FindPassp(Passp("3:1:0:1"));
  ASSERT_TRUE(analog);
  EXPECT_EQ(analog->Kind, PASSP_KIND_ANALOG);
  EXPECT_EQ(float{analog->Value.Analog}, 12.5f);
  EXPECT_EQ(uint64_t{analog->Time}, kClock);
  const auto discrete = s.FindPassp(Passp("3:2:0:2"));
  EXPECT_EQ(discrete->Kind, PASSP_KIND_DISCRETE);
  EXPECT_TRUE(IsDiscreteOn(*discrete));
  EXPECT_GT(BegTimeCompare.load(), 0);
  EXPECT_GE(EndTimeCompare.load(), BegTimeCompare.load());
  EXPECT_EQ(CompareBusy.load(), 0);
}

// Bytes 5 to 8 belong to the libraries: the live-data library leaves them, the store copies them along.
TEST_F(StationsFixture, TheBytesAfterTheAddressTravelWithTheRecord) {
  TStations& s = MakeStore();
  TPasspState p = Passp("4:1:0:9");
  const uint8_t reserved[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(p.Reserved, reserved, 4);
  ASSERT_EQ(s.AddPasspToPoll(p), 0);
  ASSERT_EQ(s.StartPollingGroups(), 0);
  SetAnalog("4:1:0:9", 6.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(std::memcmp(s.FindPassp(p)->Reserved, reserved, 4), 0);
  const auto entry = s.FindJournalEntry(1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(std::memcmp(entry->State.Reserved, reserved, 4), 0);
  EXPECT_EQ(float{entry->State.Value.Analog}, 6.0f);
}

TEST_F(StationsFixture, AFailedResumeGivesMinusTwoAndThePeriodIsStillSet) {
  TStations& s = MakeStore();
  ASSERT_EQ(s.AddPasspToPoll(Passp("1:1:0:1")), 0);
  standin_.Force("RESUMEGROUP", 5);
  EXPECT_EQ(s.StartPollingGroups(), -2);
  EXPECT_EQ(standin_.Calls("RESUMEGROUP"), Calls{"RESUMEGROUP 1 -> 5"});
  EXPECT_EQ(standin_.Calls("SETPERIODOPROS"), Calls{"SETPERIODOPROS 1 1000 -> 0"});
  EXPECT_EQ(standin_.Tick(), 0);  // a group that did not resume does not poll
  standin_.ClearForced();
  ASSERT_TRUE(TakeCompareBusy(0));
  EXPECT_EQ(s.RestartPollingGroups(), 0);
  ReleaseCompareBusy();
  EXPECT_EQ(standin_.Tick(), 1);
}

TEST_F(StationsFixture, WritesTakeTheTimeAndTheValueBytesOfTheStoresKind) {
  TStations& s = StartedStore({"1:1:0:1", "1:2:0:2", "1:1:0:3"});
  SetAnalog("1:1:0:1", 1.0f);
  SetDiscrete("1:2:0:2", false);
  ASSERT_EQ(standin_.Tick(), 1);

  // A discrete passport takes the value byte only, whatever kind the argument claims.
  TPasspState w = Passp("1:2:0:2");
  w.Kind = PASSP_KIND_ANALOG;
  w.Time = kClock + 5;
  w.Value.Bytes[0] = 1;
  w.Value.Bytes[1] = w.Value.Bytes[2] = w.Value.Bytes[3] = 0xAB;
  EXPECT_EQ(s.WritePasspValue(w), 0);
  auto d = s.FindPassp(w);
  EXPECT_EQ(d->Kind, PASSP_KIND_DISCRETE);
  EXPECT_EQ(uint64_t{d->Time}, kClock + 5);
  EXPECT_EQ(d->Value.Bytes[0], 1);
  EXPECT_EQ(d->Value.Bytes[1], 0);
  EXPECT_EQ(d->Value.Bytes[3], 0);

  // An analog passport takes all four.
  TPasspState a = Passp("1:1:0:1");
  a.Kind = PASSP_KIND_DISCRETE;
  a.Time = kClock + 7;
  a.Value.Analog = -3.25f;
  EXPECT_EQ(s.WritePasspValue(a), 0);
  EXPECT_EQ(float{s.FindPassp(a)->Value.Analog}, -3.25f);
  EXPECT_EQ(standin_.Calls("WRITEPASSPORT"),
            (Calls{"WRITEPASSPORT 1:2:0:2 -> 0", "WRITEPASSPORT 1:1:0:1 -> 0"}));

  // The written values are the process's from now on.
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(float{s.FindPassp(a)->Value.Analog}, -3.25f);
  EXPECT_TRUE(IsDiscreteOn(*s.FindPassp(w)));
  EXPECT_EQ(uint64_t{s.FindPassp(a)->Time}, kClock);  // the poll's time again
}

TEST_F(StationsFixture, AWriteBeforeThePassportWasPolledSendsTheTimeAloneAndPassesTheLibrarysResultOn) {
  TStations& s = MakeStore();
  ASSERT_EQ(s.AddPasspToPoll(Passp("1:1:0:1")), 0);  // kind 0 until the library writes it
  TPasspState w = Passp("1:1:0:1");
  w.Time = 42;
  w.Value.Analog = 9.0f;
  EXPECT_EQ(s.WritePasspValue(w), 3);  // the stand-in refuses a record of no known kind
  EXPECT_EQ(uint64_t{s.FindPassp(w)->Time}, 42u);
  EXPECT_EQ(float{s.FindPassp(w)->Value.Analog}, 0.0f);
}

TEST_F(StationsFixture, RestartRecreatesTheGroupEmptiesTheJournalAndHandsOverLaterPassports) {
  TStations& s = StartedStore({"1:1:0:1"});
  SetAnalog("1:1:0:1", 1.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  ASSERT_EQ(s.LastNumber(), 1);
  // A passport added while polling runs waits for the restart.
  ASSERT_EQ(s.AddPasspToPoll(Passp("1:1:0:2")), 0);
  SetAnalog("1:1:0:2", 2.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(uint64_t{s.FindPassp(Passp("1:1:0:2"))->Time}, 0u);
  EXPECT_EQ(s.LastNumber(), 1);

  ASSERT_TRUE(TakeCompareBusy(0));
  EXPECT_EQ(s.RestartPollingGroups(), 0);
  EXPECT_EQ(CompareBusy.load(), 1);  // left as the caller set it
  ReleaseCompareBusy();
  EXPECT_EQ(s.GetSnapshotCount(), 0);
  const Calls calls = standin_.Calls();
  const Calls after_start(calls.begin() + 5, calls.end());
  EXPECT_EQ(after_start,
            (Calls{"SUSPENDGROUP 1 -> 0", "CLEARGROUP 1 -> 0", "DELETEGROUP 1 -> 0", "CREATEGROUP2 1000 -> 2",
                   "ADDPASSPORT 2 1:1:0:1 -> 0", "ADDPASSPORT 2 1:1:0:2 -> 0", "RESUMEGROUP 2 -> 0",
                   "SETPERIODOPROS 2 1000 -> 0"}));
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(uint64_t{s.FindPassp(Passp("1:1:0:2"))->Time}, kClock);
  // Only the new passport changed since its mirror copy; its entry continues the numbering.
  EXPECT_EQ(s.LastNumber(), 2);
  const auto entry = s.FindJournalEntry(2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(PidText(entry->State), "1:1:0:2");
  // The number the client held went with the journal: it gets everything.
  rtl::TStringList lines;
  int32_t current = 0;
  rtl::AnsiString type = "UPD";
  s.GetUpdPidsValue(nullptr, lines, 1, current, type);
  EXPECT_EQ(PidVals(lines), (Calls{"1:1:0:1=1.00", "1:1:0:2=2.00"}));
  EXPECT_EQ(current, 2);
  EXPECT_EQ(type, "full");
}

TEST_F(StationsFixture, NeedStartAsksEveryGroupAndPollingInfoIsOneLinePerGroup) {
  TStations& s = StartedStore({"1:1:0:1", "1:1:0:2", "1:2:0:3"});
  SetAnalog("1:1:0:1", 4.0f);
  SetAnalog("1:1:0:2", 5.0f, 1, 0);  // bad quality
  SetDiscrete("1:2:0:3", true);
  ASSERT_EQ(standin_.Tick(), 1);
  s.GetPollingInfoXML(nullptr);
  EXPECT_TRUE(standin_.Calls("GETINFOOPROS").empty());
  rtl::TStringList lines;
  s.GetPollingInfoXML(&lines);
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(lines[0], "<station hGroup=\"1\" TimePeriod=\"1000\" QuanPassp=\"3\" QuanBad=\"1\" res=\"0\"/>");
  s.NeedStartPollingGroups();
  EXPECT_EQ(standin_.Calls("NEEDSTART"), Calls{"NEEDSTART 1 -> 0"});
}

TEST_F(StationsFixture, TheDestructorStopsTheGroupHandsOverTheNumberAndReleasesTheLibrary) {
  Current = 70;
  TStations& s = StartedStore({"1:1:0:1"});
  SetAnalog("1:1:0:1", 1.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(s.LastNumber(), 71);
  store_.reset();
  EXPECT_EQ(Current, 71);
  EXPECT_FALSE(FeedlinkDLLLoaded());
  const Calls all = standin_.Calls();
  EXPECT_EQ(Calls(all.end() - 3, all.end()),
            (Calls{"SUSPENDGROUP 1 -> 0", "CLEARGROUP 1 -> 0", "DELETEGROUP 1 -> 0"}));
}

TEST_F(StationsFixture, AGroupThatDoesNotStopKeepsItsRecordsAndTheLibrary) {
  for (const char* failing : {"SUSPENDGROUP", "CLEARGROUP"}) {
    standin_.Reset();
    standin_.SetManualTick(true);
    standin_.SetClock(kClock);
    StartedStore({"1:1:0:1", "1:1:0:2"});
    standin_.Force(failing, 1);
    store_.reset();
    EXPECT_TRUE(standin_.Calls("DELETEGROUP").empty()) << failing;
    EXPECT_EQ(standin_.Calls("CLEARGROUP").empty(), std::string(failing) == "SUSPENDGROUP") << failing;
    EXPECT_TRUE(FeedlinkDLLLoaded()) << failing;
    // A group that did not suspend still polls into the records it was lent; its callback finds no store.
    SetAnalog("1:1:0:1", 3.0f);
    EXPECT_EQ(standin_.Tick(), std::string(failing) == "SUSPENDGROUP" ? 1 : 0) << failing;
    EXPECT_EQ(CompareBusy.load(), 0);
    standin_.ClearForced();
    EXPECT_EQ(standin_.DeleteGroup(1), 0);
    FreeFeedlinkDLL();
  }
}

TEST_F(StationsFixture, NoComparisonWhileTheBusyByteIsHeld) {
  TStations& s = StartedStore({"1:1:0:1"});
  SetAnalog("1:1:0:1", 1.0f);
  ASSERT_TRUE(TakeCompareBusy(0));
  EXPECT_FALSE(TakeCompareBusy(0));
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(s.LastNumber(), 0);
  EXPECT_EQ(CompareBusy.load(), 1);
  ReleaseCompareBusy();
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(s.LastNumber(), 1);
  // The start resets a byte left set.
  ASSERT_TRUE(TakeCompareBusy(0));
  store_.reset();
  StartedStore({"1:1:0:1"});
  EXPECT_EQ(CompareBusy.load(), 0);
}

}  // namespace

namespace {

// The store through a whole run in the order the start-up and the tear-down take: settings read, the
// library started, the number restored, passports added, polling started and changing, the number
// written back and the store destroyed.
TEST_F(StationsFixture, ARunCarriesTheJournalNumberThroughTheSettingsFile) {
  const auto ini_path = log_.string() + ".ini";
  const std::string settings =
      "[paths]\r\nProject=C:\\P\\p.prj\r\nWebServerDir=w\r\nWebProjectDir=s\r\nQuarvelBin=b\r\nShemasDir="
      "x\r\n"
      "\r\n[snapshot]\r\n; the last journal number\r\nCurrent = 2147483646\r\n\r\n[after]\r\nkey=1\r\n";
  { std::ofstream(ini_path, std::ios::binary) << settings; }
  rtl::TIniFile ini(ini_path);
  ReadSettings(ini, LogFileName);
  ChangeParamValue = true;
  ASSERT_EQ(Current, 2147483646);
  TStations& s = MakeStore();
  s.SetLastNumber(Current);
  for (const char* pid : {"2:1:0:10", "2:1:0:11", "2:2:0:12"}) ASSERT_EQ(s.AddPasspToPoll(Passp(pid)), 0);
  SetAnalog("2:1:0:10", 1.0f);
  SetAnalog("2:1:0:11", 0.0f);
  SetDiscrete("2:2:0:12", false);
  ASSERT_EQ(s.StartPollingGroups(), 0);
  ASSERT_EQ(standin_.Tick(), 1);
  SetAnalog("2:1:0:11", 4.0f);
  ASSERT_EQ(standin_.Tick(), 1);
  EXPECT_EQ(s.LastNumber(), 1);  // 2147483647, then 1
  ini.WriteInteger("snapshot", "Current", s.LastNumber());
  store_.reset();
  EXPECT_EQ(Current, 1);
  std::ifstream in(ini_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string want = settings;
  want.replace(want.find("Current = 2147483646"), 20, "Current=1");
  EXPECT_EQ(text.str(), want);
  std::filesystem::remove(ini_path);
  ResetSettings();  // the paths and options read above go back to their initial values
}

}  // namespace
