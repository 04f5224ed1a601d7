// The change journal as the update read answers it: which changes make entries, how numbers run and wrap,
// what a client gets for its number, and the "PIDS[]" filters. Changes come from the stand-in's process,
// polled by ticks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "stations_fixture.h"

namespace {

using qxtest::Fields;
using qxtest::kClock;
using qxtest::ParseLines;
using qxtest::Passp;
using qxtest::PidVals;
using qxtest::StationsFixture;

using Lines = std::vector<std::string>;

constexpr int32_t kMax = 2147483647;
constexpr uint64_t kSecond = 10000000;
const char* const P1 = "1:1:0:1";
const char* const P2 = "1:1:0:2";
const char* const P3 = "1:2:0:3";

// The lines of a full read, split at their CR LF ends; the count it gives must match them.
rtl::TStringList FullLines(const TStations& s, const rtl::TStringList* fields) {
  const TFullValues full = s.GetFullPidsValue(fields);
  rtl::TStringList lines;
  EXPECT_TRUE(full.text);
  if (!full.text) return lines;
  const std::string& text = *full.text;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.Add(text.substr(at, end - at));
  EXPECT_EQ(at, text.size()) << "text after the last CR LF";
  EXPECT_EQ(full.count, lines.Count());
  return lines;
}

class JournalReads : public StationsFixture {
 public:
  // Three passports; at the first poll only P1 (value 1) differs from the copy taken when it was added.
  TStations& Store() {
    SetAnalog(P1, 1.0f);
    SetAnalog(P2, 0.0f);
    SetDiscrete(P3, false);
    return StartedStore({P1, P2, P3});
  }
  void Poll() { ASSERT_EQ(standin_.Tick(), 1); }
  void Change(const char* pid, float value, uint8_t quall = 0) {
    SetAnalog(pid, value, quall);
    Poll();
  }
};

struct Query {
  enum Mode { kUpd, kFull } mode;
  int32_t client;
  std::optional<Lines> fields;  // request entries; none: no "PIDS[]" given
  Lines want;                   // pid=val of each line
  int32_t want_current;
  const char* want_type;
};

struct Case {
  const char* name;
  std::function<void()> settings;
  int32_t current;  // the saved journal number the store starts from
  std::function<void(JournalReads&)> script;
  std::vector<Query> queries;
};

TEST_F(JournalReads, EdgeCases) {
  const Case cases[] = {
      {"the first poll journals each passport that differs from its added copy",
       [] {},
       0,
       [](JournalReads&) {},
       {{Query::kUpd, 0, {}, {"1:1:0:1=1.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 1, "full"},
        {Query::kUpd, 1, {}, {}, 1, "UPD"}}},
      {"a time-only change makes no entry while time is not a criterion",
       [] {},
       0,
       [](JournalReads& t) {
         t.standin_.SetClock(kClock + 10 * kSecond);
         t.Poll();
         t.Change(P1, 2.0f);
       },
       {{Query::kUpd, 1, {}, {"1:1:0:1=2.00"}, 2, "UPD"}}},
      {"time alone as the criterion",
       [] {
         ChangeParamValue = false;
         ChangeParamQuality = false;
         ChangeParamTime = true;
       },
       0,
       [](JournalReads& t) {
         t.Change(P1, 5.0f);  // no new time: no entry
         t.standin_.SetClock(kClock + kSecond);
         t.Poll();
       },
       // The first poll stamped all three; the clock step all three again.
       {{Query::kUpd, 3, {}, {"1:1:0:1=5.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 6, "UPD"}}},
      {"a quality change is no entry without the quality criterion",
       [] { ChangeParamQuality = false; },
       0,
       [](JournalReads& t) {
         t.Change(P1, 1.0f, 3);
         t.Change(P1, 2.0f, 3);
       },
       {{Query::kUpd, 1, {}, {"1:1:0:1=2.00"}, 2, "UPD"}}},
      {"a quality change alone is an entry",
       [] {},
       0,
       [](JournalReads& t) { t.Change(P1, 1.0f, 3); },
       {{Query::kUpd, 1, {}, {"1:1:0:1=1.00"}, 2, "UPD"}}},
      {"three kept of five: older numbers get the full answer",
       [] { MaxCountSnapShots = 3; },
       0,
       [](JournalReads& t) {
         for (float v : {2.0f, 3.0f, 4.0f, 5.0f}) t.Change(P1, v);
       },
       {{Query::kUpd, 1, {}, {"1:1:0:1=5.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 5, "full"},
        {Query::kUpd, 2, {}, {"1:1:0:1=5.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 5, "full"},
        {Query::kUpd, 3, {}, {"1:1:0:1=4.00", "1:1:0:1=5.00"}, 5, "UPD"},
        {Query::kUpd, 5, {}, {}, 5, "UPD"}}},
      {"none kept: always full but for the last number",
       [] { MaxCountSnapShots = 0; },
       0,
       [](JournalReads& t) { t.Change(P1, 2.0f); },
       {{Query::kUpd, 1, {}, {"1:1:0:1=2.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 2, "full"},
        {Query::kUpd, 2, {}, {}, 2, "UPD"}}},
      {"numbers wrap from the largest to 1",
       [] {},
       kMax - 1,
       [](JournalReads& t) {
         t.Change(P1, 2.0f);
         t.Change(P1, 3.0f);
       },
       {{Query::kUpd, kMax, {}, {"1:1:0:1=2.00", "1:1:0:1=3.00"}, 2, "UPD"},
        {Query::kUpd, 1, {}, {"1:1:0:1=3.00"}, 2, "UPD"},
        {Query::kUpd, kMax - 1, {}, {"1:1:0:1=3.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 2, "full"}}},
      {"numbers a journal never held get the full answer",
       [] {},
       100,
       [](JournalReads&) {},
       {{Query::kUpd, 999, {}, {"1:1:0:1=1.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 101, "full"},
        {Query::kUpd, -5, {}, {"1:1:0:1=1.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 101, "full"},
        {Query::kUpd, 0, {}, {"1:1:0:1=1.00", "1:1:0:2=0.00", "1:2:0:3=0"}, 101, "full"},
        {Query::kUpd, 101, {}, {}, 101, "UPD"}}},
      {"one passport changed three times: three lines in order",
       [] {},
       10,
       [](JournalReads& t) {
         t.Change(P2, 7.0f);
         for (float v : {2.0f, 3.0f, 4.0f}) t.Change(P1, v);
       },
       {{Query::kUpd, 12, {}, {"1:1:0:1=2.00", "1:1:0:1=3.00", "1:1:0:1=4.00"}, 15, "UPD"},
        {Query::kUpd, 12, Lines{"PIDS[]=1:1:0:2"}, {}, 15, "UPD"}}},
      {"PIDS[] filters",
       [] {},
       0,
       [](JournalReads& t) {
         t.Change(P1, 2.0f);
         t.Change(P2, 3.0f);
       },
       {// The full read stops at the value that does not parse; the update read skips it.
        {Query::kFull, 0, Lines{"PIDS[]=1:1:0:1", "PIDS[]=x", "PIDS[]=1:1:0:2"}, {"1:1:0:1=2.00"}, 0, ""},
        {Query::kUpd,
         1,
         Lines{"PIDS[]=1:1:0:1", "PIDS[]=x", "PIDS[]=1:1:0:2"},
         {"1:1:0:1=2.00", "1:1:0:2=3.00"},
         3,
         "UPD"},
        // Lines follow the journal, and within an entry the request's order; a name twice gives two lines.
        {Query::kUpd,
         1,
         Lines{"pids[]=1:1:0:2", "other=1", "PIDS[]=1:1:0:1", "PIDS[]=1:1:0:2"},
         {"1:1:0:1=2.00", "1:1:0:2=3.00", "1:1:0:2=3.00"},
         3,
         "UPD"},
        // An empty value ends the list.
        {Query::kUpd, 1, Lines{"PIDS[]=1:1:0:1", "PIDS[]=", "PIDS[]=1:1:0:2"}, {"1:1:0:1=2.00"}, 3, "UPD"},
        // Passports the store does not poll give no line, in either read.
        {Query::kFull, 0, Lines{"PIDS[]=9:9:9:9", "PIDS[]=1:1:0:2"}, {"1:1:0:2=3.00"}, 0, ""},
        {Query::kUpd, 7, Lines{"PIDS[]=9:9:9:9", "PIDS[]=1:1:0:2"}, {"1:1:0:2=3.00"}, 3, "full"},
        // The group byte does not count for type 1.
        {Query::kUpd, 2, Lines{"PIDS[]=1:1:77:2"}, {"1:1:0:2=3.00"}, 3, "UPD"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.settings();
    Current = c.current;
    TStations& s = Store();
    s.SetLastNumber(Current);  // as the start-up does
    Poll();
    c.script(*this);
    for (const auto& q : c.queries) {
      SCOPED_TRACE("client " + std::to_string(q.client));
      rtl::TStringList fields = Fields(q.fields.value_or(Lines{}));
      const rtl::TStringList* f = q.fields ? &fields : nullptr;
      rtl::TStringList lines;
      if (q.mode == Query::kFull) {
        EXPECT_EQ(PidVals(FullLines(s, f)), q.want);
        continue;
      }
      int32_t current = -77;
      rtl::AnsiString type = "UPD";
      s.GetUpdPidsValue(f, lines, q.client, current, type);
      EXPECT_EQ(PidVals(lines), q.want);
      EXPECT_EQ(current, q.want_current);
      EXPECT_EQ(type, q.want_type);
    }
  }
}

TEST_F(JournalReads, AnEntryCarriesTheRecordAsPolledAtTheChange) {
  TStations& s = Store();
  Poll();
  standin_.SetClock(kClock + 10 * kSecond);
  Poll();  // time only: no entry, the mirror keeps the old time
  Change(P1, 2.0f, 9);
  rtl::TStringList lines;
  int32_t current = 0;
  rtl::AnsiString type;
  s.GetUpdPidsValue(nullptr, lines, 1, current, type);
  const auto parsed = ParseLines(lines);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].timec, LocalTimeText(kClock + 10 * kSecond, CurrentZoneOffsetTicks()));
  EXPECT_EQ(parsed[0].quall, 9u);
  const auto entry = s.FindJournalEntry(2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(uint64_t{entry->State.Time}, kClock + 10 * kSecond);
  EXPECT_EQ(float{entry->State.Value.Analog}, 2.0f);
  EXPECT_EQ(s.FindNextJournalEntry(1)->Number, 2);
  EXPECT_FALSE(s.FindNextJournalEntry(2));
  EXPECT_EQ(s.GetSnapshotCount(), 2);
  s.ClearJournal();
  EXPECT_EQ(s.GetSnapshotCount(), 0);
  EXPECT_EQ(s.LastNumber(), 2);
}

TEST_F(JournalReads, FullReadWithoutFieldsListsEveryPassportInStoreOrder) {
  TStations& s = Store();
  Poll();
  const rtl::TStringList lines = FullLines(s, nullptr);
  EXPECT_EQ(PidVals(lines), (Lines{"1:1:0:1=1.00", "1:1:0:2=0.00", "1:2:0:3=0"}));
  for (const auto& l : ParseLines(lines)) EXPECT_EQ(l.timec, LocalTimeText(kClock, CurrentZoneOffsetTicks()));
}

// A reader never waits for the busy byte with the journal in hand; a held byte turns its lookups into
// "not found" after the time-out.
TEST_F(JournalReads, AHeldBusyByteTimesTheLookupsOut) {
  TStations& s = Store();
  Poll();
  Change(P1, 2.0f);
  TimeOutUpd = 30;
  ASSERT_TRUE(TakeCompareBusy(0));
  rtl::TStringList lines;
  int32_t current = 0;
  rtl::AnsiString type = "UPD";
  s.GetUpdPidsValue(nullptr, lines, 1, current, type);
  EXPECT_EQ(type, "full");
  EXPECT_EQ(current, 2);
  EXPECT_EQ(lines.Count(), 3);
  EXPECT_FALSE(s.FindJournalEntry(2));
  EXPECT_EQ(s.GetSnapshotCount(), 0);
  EXPECT_FALSE(TStations::WaitCompareFree(10));
  ReleaseCompareBusy();
  EXPECT_TRUE(TStations::WaitCompareFree(0));
  EXPECT_TRUE(s.FindJournalEntry(2));
  EXPECT_EQ(s.GetSnapshotCount(), 2);
}

TEST_F(JournalReads, ValueLinesFollowTheDigitsSetting) {
  TStations& s = Store();
  SetAnalog(P1, 3.14159f);
  SetDiscrete(P3, true);
  Poll();
  const struct {
    int32_t digits;
    Lines want;
  } cases[] = {{2, {"1:1:0:1=3.14", "1:1:0:2=0.00", "1:2:0:3=1"}},
               {0, {"1:1:0:1=3", "1:1:0:2=0", "1:2:0:3=1"}},
               {4, {"1:1:0:1=3.1416", "1:1:0:2=0.0000", "1:2:0:3=1"}}};
  for (const auto& c : cases) {
    NuberOfDigits = c.digits;
    EXPECT_EQ(PidVals(FullLines(s, nullptr)), c.want) << c.digits;
  }
}

// A full read makes a passport's line again only when its record changed, whatever changed it: a poll
// (also one that journals nothing), a write, or the digits setting the lines are printed with. Each answer is
// the lines the formatter gives for the records as they are.
TEST_F(JournalReads, FullReadsFollowEveryChangeOfTheRecords) {
  TStations& s = Store();
  Poll();
  const auto expected = [&](const std::vector<const char*>& pids) {
    const int64_t zone = CurrentZoneOffsetTicks();
    Lines out;
    for (const char* pid : pids) {
      const TPasspState r = *s.FindPassp(Passp(pid));
      out.push_back(ValueLine(r, PasspValueText(r, NuberOfDigits), zone));
    }
    return out;
  };
  const auto lines = [&](const rtl::TStringList* fields) {
    const rtl::TStringList l = FullLines(s, fields);
    return Lines(l.begin(), l.end());
  };
  const rtl::TStringList two = Fields({"PIDS[]=1:2:0:3", "PIDS[]=1:1:0:1"});
  const struct {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"unchanged", [] {}},
      {"a new value", [&] { Change(P1, 5.5f, 3); }},
      {"a time that journals nothing",
       [&] {
         standin_.SetClock(kClock + 10 * kSecond);
         Poll();
       }},
      {"a write",
       [&] {
         TPasspState w = Passp(P3);
         w.Kind = PASSP_KIND_DISCRETE;
         w.Value.Discrete = 1;
         w.Time = kClock + 20 * kSecond;
         ASSERT_EQ(s.WritePasspValue(w), 0);
       }},
      {"the digits", [] { NuberOfDigits = 4; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Twice: the first read may make the lines, the second reuses them.
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(lines(nullptr), expected({P1, P2, P3}));
      EXPECT_EQ(lines(&two), expected({P3, P1}));
    }
  }
  // A time that does not convert prints the current time, made anew on every read.
  TPasspState w = Passp(P2);
  w.Kind = PASSP_KIND_ANALOG;
  w.Value.Analog = 1.0f;
  w.Time = ~uint64_t{0};
  ASSERT_EQ(s.WritePasspValue(w), 0);
  const rtl::TStringList p2 = Fields({"PIDS[]=1:1:0:2"});
  for (const rtl::TStringList* fields : {static_cast<const rtl::TStringList*>(nullptr), &p2}) {
    const auto timec = [&] {
      for (const auto& l : ParseLines(FullLines(s, fields)))
        if (l.pid == P2) return l.timec;
      return std::string("none");
    };
    const std::string first = timec();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(timec(), first);
  }
}

// An update read that cannot cover everything in one answer (its time is up after the first stretch of
// the journal, or a name given many times makes too many lines) ends at an entry; the client goes on
// from there and, answer after answer, gets every line once, in journal order.
TEST_F(JournalReads, AnAnswerCutShortGoesOnFromWhereItEnded) {
  struct Case {
    const char* name;
    int passports;
    int32_t timeout;
    int repeats;  // how often the request names each passport
  };
  const Case cases[] = {{"no time left after the first stretch", 6000, 0, 1},
                        {"a name given 60,000 times", 1, 2000, 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    TStations& s = MakeStore();
    rtl::TStringList fields;
    std::vector<std::string> pids;
    for (int i = 0; i < c.passports; ++i) {
      pids.push_back("1:1:0:" + std::to_string(i + 1));
      ASSERT_EQ(s.AddPasspToPoll(Passp(pids.back().c_str())), 0);
    }
    for (int r = 0; r < c.repeats; ++r)
      for (const auto& pid : pids) fields.Add("PIDS[]=" + pid);
    ASSERT_EQ(s.StartPollingGroups(), 0);
    // Four rounds of changes to every passport: entries 1 to 4 x passports.
    Lines want;
    for (int round = 1; round <= 4; ++round) {
      for (const auto& pid : pids) {
        SetAnalog(pid.c_str(), static_cast<float>(round));
        if (round > 1)
          for (int r = 0; r < c.repeats; ++r) want.push_back(pid + "=" + std::to_string(round) + ".00");
      }
      Poll();
    }
    const int32_t last = s.LastNumber();
    ASSERT_EQ(last, 4 * c.passports);
    TimeOutUpd = c.timeout;

    Lines got;
    int answers = 0;
    for (int32_t client = c.passports; client != last; ++answers) {
      ASSERT_LT(answers, 100) << "no progress from " << client;
      rtl::TStringList lines;
      int32_t current = -1;
      rtl::AnsiString type = "UPD";
      s.GetUpdPidsValue(&fields, lines, client, current, type);
      ASSERT_EQ(type, "UPD");
      ASSERT_GT(current, client);
      ASSERT_LE(current, last);
      // Whole entries only: every line of an entry covered, none of the next.
      EXPECT_EQ(lines.Count(), (current - client) * c.repeats);
      for (const auto& l : PidVals(lines)) got.push_back(l);
      client = current;
    }
    EXPECT_GT(answers, 1);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
