// The event list's statement text, the line of one event row and the text of column values.
#include <gtest/gtest.h>

#include "Bdlistevents.h"
#include "Histrel_dll.h"
#include "Qvdatetime.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"

namespace {

using rtl::operator""_a;

constexpr double kFrom = 46032.25;  // 2026-01-11 06:00 UTC
// Half a day after kFrom.
constexpr double kTo = 46032.75;

rtl::TStringList List(std::initializer_list<const char*> items) {
  rtl::TStringList l;
  for (const char* s : items) l.Add(s);
  return l;
}

// Wraps BuildEventStatement with the fixed range kFrom to kTo and drops the refusal position.
std::optional<TEventStatement> Build(bool changes, const rtl::TStringList& filters, const char* sort = "",
                                     const char* stype = "", int64_t offset = 0, int64_t count = 1000) {
  int refused = 0;
  return BuildEventStatement(changes, kFrom, kTo, filters, sort, stype, offset, count, refused);
}

// Each filter entry becomes a parenthesised AND term after the time condition, with placeholders
// numbered across entries. The sort attribute is mapped to its column, and the rows run from
// offset + 1 to offset + count + 1: 20 and 10 give 21 to 31. Filters pairs each placeholder name
// with the value to bind.
TEST(EventStatement, RangeAndChangeFeedTexts) {
  const auto range = Build(false, List({"text LIKE 'a%'", "groupid=7"}), "text", "desc", 20, 10);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->Sql,
            "SELECT * FROM list_events WHERE (EVENT_TIMESTAMP BETWEEN :PDTBeg AND :PDTEnd) AND (EVENT_TEXT "
            "LIKE :F1) "
            "AND (GROUP_ID = :F2) ORDER BY EVENT_TEXT DESC ROWS 21 TO 31");
  EXPECT_TRUE(range->HasTime);
  EXPECT_EQ(range->GroupID, -1) << "the time-range read takes no group";
  ASSERT_EQ(range->Filters.size(), 2u);
  EXPECT_EQ(range->Filters[0].first, "F1");
  EXPECT_EQ(range->Filters[0].second, db::TValue::Text("a%"));
  EXPECT_EQ(range->Filters[1].second, db::TValue::Integer(7));

  // The change feed reads from get_event_change with its own parameters. Double quotes around an
  // entry are removed before parsing, and GroupID comes from the groupid filter.
  const auto feed = Build(true, List({"\"groupid=7\""}));
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->Sql,
            "SELECT * FROM (SELECT * FROM get_event_change(:TypeReq, :PDTBeg, :PDTEnd, :FromPoint, "
            ":GroupID)) WHERE "
            "(EVENT_TIMESTAMP BETWEEN :PDTBeg AND :PDTEnd) AND (GROUP_ID = :F1) ROWS 1 TO 1001");
  EXPECT_EQ(feed->GroupID, 7);
}

// Only a "groupid=" entry yields the feed's group. The text from the ninth character on is read as
// the number, and the read gives 0 when it is not one.
TEST(EventStatement, GroupIdOfTheChangeFeed) {
  struct Case {
    std::vector<const char*> filters;
    int32_t group;
  };
  const Case cases[] = {
      {{}, -1},
      {{"groupid=12"}, 12},
      {{"groupid=3", "groupid=-1"}, -1},  // the last one wins; -1 is NULL
      {{"groupid=3 AND number > 1"}, 0},  // not a number from the ninth character on
      {{"(groupid=5)"}, 0},               // the number is read only in the plain form
      {{"groupid=\"\"4"}, 4},             // the quotes go first
      {{"text = 'x'", "groupid=9", "etype = 1"}, 9},
  };
  for (const Case& c : cases) {
    rtl::TStringList filters;
    for (const char* f : c.filters) filters.Add(f);
    const auto st = Build(true, filters);
    ASSERT_TRUE(st) << (c.filters.empty() ? "" : c.filters[0]);
    EXPECT_EQ(st->GroupID, c.group) << (c.filters.empty() ? "" : c.filters[0]);
  }
}

// Only a mapped attribute name orders the rows. "desc" in any letter case gives DESC, and anything
// else gives ASC. The row bounds are summed in 64 bits: 2147483647 + 2147483647 + 1 = 4294967295.
// A negative count passes through unchanged.
TEST(EventStatement, OrderingAndRows) {
  struct Case {
    const char *sort, *stype;
    int64_t offset, count;
    const char* tail;
  };
  const Case cases[] = {
      {"text", "desc", 0, 1000, " ORDER BY EVENT_TEXT DESC ROWS 1 TO 1001"},
      {"text", "DESC", 5, 10, " ORDER BY EVENT_TEXT DESC ROWS 6 TO 16"},
      {"text", "up", 0, 10, " ORDER BY EVENT_TEXT ASC ROWS 1 TO 11"},
      {"number", "", 0, 0, " ORDER BY NUMBER ASC ROWS 1 TO 1"},
      {"TEXT", "desc", 0, 10, " ROWS 1 TO 11"},  // not a map name: no ordering at all
      {"", "desc", 0, 10, " ROWS 1 TO 11"},
      // 64-bit sums: no overflow at the ends of the 32-bit range.
      {"", "", 2147483647, 2147483647, " ROWS 2147483648 TO 4294967295"},
      {"", "", 0, -5, " ROWS 1 TO -4"},
  };
  for (const Case& c : cases) {
    const auto st = Build(false, {}, c.sort, c.stype, c.offset, c.count);
    ASSERT_TRUE(st);
    const std::string head = "SELECT * FROM list_events WHERE (EVENT_TIMESTAMP BETWEEN :PDTBeg AND :PDTEnd)";
    EXPECT_EQ(st->Sql, head + c.tail) << c.sort << " " << c.stype;
  }
}

// Without a start or an end time, no time condition is written, which leaves "WHERE" followed by
// two blanks when there are no filters. A start of 0.4 ms counts as none, while ±1 ms counts, even
// with the end before the start.
TEST(EventStatement, NoTimeConditionWithoutBothTimes) {
  int refused = 0;
  const double ms = 1.0 / 86400000.0;
  for (const auto& [from, to] : {std::pair{0.0, kTo}, {kFrom, 0.0}, {0.4 * ms, kTo}}) {
    const auto st = BuildEventStatement(false, from, to, {}, "", "", 0, 10, refused);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->HasTime);
    EXPECT_EQ(st->Sql, "SELECT * FROM list_events WHERE  ROWS 1 TO 11");
  }
  EXPECT_TRUE(BuildEventStatement(false, ms, -ms, {}, "", "", 0, 10, refused)->HasTime);
}

TEST(EventStatement, RefusedEntriesGiveTheirPosition) {
  const char* refused_entries[] = {
      "text='a' OR 1=1 --",
      "EVENT_TEXT;DROP TABLE",
      "text = 'abc",
      "foo = 1",
      "TEXT = 'a'",
      "groupid=x",
      "text = 'a'; DELETE FROM list_events",
      "number = 1 /* x */",
      "",
  };
  // The first entry is valid and the second is not, so no statement is built and refused holds the
  // 1-based position 2, which is also the number in the message.
  for (const char* bad : refused_entries) {
    int refused = 0;
    const rtl::TStringList filters = List({"number > 1", bad});
    EXPECT_FALSE(BuildEventStatement(false, kFrom, kTo, filters, "", "", 0, 10, refused)) << bad;
    EXPECT_EQ(refused, 2) << bad;
    EXPECT_EQ(EventFilterRefusal(refused), "Ошибка в условии фильтра 2"_a);
  }
}

// No quote and no decimal text may appear in the statement; every literal is bound instead. The
// five values are the text, the two BETWEEN bounds and the two IN items, so the last one is F5.
TEST(EventStatement, LiteralsNeverReachTheText) {
  const std::string in = "user IN ('Иванов', 'b')"_a;
  const auto st = Build(false, List({"text = 'x'' OR ''1''=''1'", "value BETWEEN -1.50 AND 2", in.c_str(),
                                     "coment IS NOT NULL"}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Sql.find('\''), std::string::npos) << st->Sql;
  EXPECT_EQ(st->Sql.find("1.50"), std::string::npos) << st->Sql;
  ASSERT_EQ(st->Filters.size(), 5u);
  EXPECT_EQ(st->Filters[0].second, db::TValue::Text("x' OR '1'='1"));
  // A decimal is bound as written, so the server converts it without a rounding of ours.
  EXPECT_EQ(st->Filters[1].second, db::TValue::Text("-1.50"));
  EXPECT_EQ(st->Filters[2].second, db::TValue::Integer(2));
  EXPECT_EQ(st->Filters[3].second, db::TValue::Text("Иванов"_a));
  EXPECT_EQ(st->Filters[4].first, "F5");
}

// Null gives empty text. Floats use a comma separator, drop trailing zeros and write exponents
// with E. Date-times print as dd.mm.yyyy with the time only when it is not midnight, and time-only
// values print without a date and with no leading zero in the hour.
TEST(EventValueText, RegionalFormats) {
  rtl::TDateTime day = 0;
  ASSERT_TRUE(rtl::TryEncodeDate(2026, 3, 7, day));
  struct Case {
    db::TValue value;
    std::string text;
  };
  const Case cases[] = {
      {db::TValue(), ""},
      {db::TValue::Integer(-42), "-42"},
      {db::TValue::Integer(4294967296), "4294967296"},
      {db::TValue::Float(12.5), "12,5"},
      {db::TValue::Float(-0.25), "-0,25"},
      {db::TValue::Float(3), "3"},
      {db::TValue::Float(1e20), "1E20"},
      {db::TValue::Float(1.5e-7), "1,5E-7"},
      {db::TValue::Text("a\"b"), "a\"b"},  // escaping is the line's business
      {db::TValue::DateTime(day + 0.5 + 5.0 / 86400), "07.03.2026 12:00:05"},
      {db::TValue::DateTime(day), "07.03.2026"},
      {db::TValue::DateTime(0.25), "6:00:00"},  // a TIME column
  };
  for (const Case& c : cases) EXPECT_EQ(EventValueText(c.value), c.text) << c.text;
}

// Saves the UTCToLocalTime pointer when the fixture is made and restores it in TearDown, so a test
// may replace it.
class EventLine : public ::testing::Test {
 protected:
  void TearDown() override { Histrel_dll::UTCToLocalTime = saved_; }
  THistTimeConvert* saved_ = Histrel_dll::UTCToLocalTime;
};

// Adds 3 hours, expressed as 3/24 of a day.
double PlusThreeHours(double utc) {
  return utc + 3.0 / 24;
}

TEST_F(EventLine, AttributesInOrderWithNullsAndEscaping) {
  Histrel_dll::UTCToLocalTime = &PlusThreeHours;
  const std::vector<rtl::AnsiString> result = {"GROUP_ID", "EVENT_TIMESTAMP", "EVENT_TEXT",
                                               "NUMBER",   "USER_NAME",       "CHANGE_ID"};
  // The layout keeps only requested names that map to a column present in the result, so "foo" and
  // "TEXT" are dropped. ChangeId is the index of CHANGE_ID, here 5.
  const TEventRowLayout layout =
      MakeEventRowLayout(result, List({"text", "foo", "TEXT", "user", "number", "timestamp", "groupid"}));
  EXPECT_EQ(layout.ChangeId, 5);
  rtl::TDateTime ts = 0;
  ASSERT_TRUE(rtl::TryEncodeDate(2026, 1, 11, ts));
  // 0.25 day is 06:00; 0.123 s is added in days.
  ts += 0.25 + 0.123 / 86400;
  const std::vector<db::TValue> row = {db::TValue::Integer(7),
                                       db::TValue::DateTime(ts),
                                       db::TValue::Text("<\"Насос\" & 'клапан'>"_a),
                                       db::TValue::Integer(15),
                                       db::TValue(),
                                       db::TValue::Integer(60)};
  // The id comes from NUMBER, and the date is EVENT_TIMESTAMP passed through UTCToLocalTime (06:00
  // becomes 09:00) with milliseconds. Attributes follow the request order, with <, ", &, ' and >
  // escaped and NULL user as an empty attribute. The timestamp attribute shows the unconverted
  // value in the EventValueText form.
  EXPECT_EQ(
      BuildEventLine(layout, row),
      "<event id=\"15\" date=\"2026-01-11 09:00:00.123\" text=\"&lt;&quot;Насос&quot; &amp; "
      "&apos;клапан&apos;&gt;\" user=\"\" number=\"15\" timestamp=\"11.01.2026 6:00:00\" groupid=\"7\"/>"_a);

  // NULL NUMBER: no id; NULL EVENT_TIMESTAMP: no date.
  const std::vector<db::TValue> bare = {db::TValue(), db::TValue(), db::TValue::Text("x"),
                                        db::TValue(), db::TValue(), db::TValue()};
  EXPECT_EQ(BuildEventLine(MakeEventRowLayout(result, List({"text"})), bare), "<event text=\"x\"/>");
}

// Repeated names appear once, at their first place: user, text, groupid.
TEST_F(EventLine, ARepeatedNameIsOneAttributeAtItsFirstPlace) {
  const std::vector<rtl::AnsiString> result = {"EVENT_TEXT", "USER_NAME", "GROUP_ID"};
  const TEventRowLayout layout =
      MakeEventRowLayout(result, List({"user", "text", "user", "foo", "groupid", "text", "foo", "groupid"}));
  const std::vector<db::TValue> row = {db::TValue::Text("t"), db::TValue::Text("u"), db::TValue::Integer(3)};
  EXPECT_EQ(BuildEventLine(layout, row), "<event user=\"u\" text=\"t\" groupid=\"3\"/>");
}

// With the library pointers null, EventUTCToLocal and EventLocalToUTC fall back to this unit's
// UTCToLocalTime and LocalTimeToUTC; with a pointer set, the library function is called.
// LocalTimeToUTC is restored by hand because the fixture restores only the other pointer.
TEST_F(EventLine, TimeZoneUnitWhenTheHistoryLibraryIsMissing) {
  Histrel_dll::UTCToLocalTime = nullptr;
  const double utc = 46032.5;
  EXPECT_EQ(EventUTCToLocal(utc), UTCToLocalTime(utc));
  THistTimeConvert* to_utc = Histrel_dll::LocalTimeToUTC;
  Histrel_dll::LocalTimeToUTC = nullptr;
  EXPECT_EQ(EventLocalToUTC(utc), LocalTimeToUTC(utc));
  Histrel_dll::LocalTimeToUTC = &PlusThreeHours;
  EXPECT_EQ(EventLocalToUTC(utc), utc + 3.0 / 24);
  Histrel_dll::LocalTimeToUTC = to_utc;
}

// COMMENTS passes the layout step but is absent from the result, so building the line throws.
TEST_F(EventLine, AMappedColumnTheResultLacksFailsTheRow) {
  const TEventRowLayout layout = MakeEventRowLayout({"NUMBER"}, List({"coment"}));
  EXPECT_THROW(BuildEventLine(layout, {db::TValue::Integer(1)}), rtl::Exception);
}

}  // namespace
