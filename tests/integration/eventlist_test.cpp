// Event queries against a real events database opened through the embedded engine: the configuration is
// the project's Configurator\Events.ini, the schema tests/fixtures/events/ddl_eventlist.sql.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Bdlistevents.h"
#include "Histrel_dll.h"
#include "Jevstypes.h"
#include "Settings.h"
#include "Webmodule.h"
#include "db/connection.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "support/extension_site.h"
#include "support/firebird_server.h"
#include "support/temp_dir.h"
#include "support/warden_users.h"
#include "support/xml_check.h"

namespace {

using rtl::operator""_a;
namespace fs = std::filesystem;

// The server's zone three hours east of UTC, as the history library converts.
double LocalToUTC(double local) {
  return local - 3.0 / 24;
}
double UTCToLocal(double utc) {
  return utc + 3.0 / 24;
}

// The rows: day 1 (2026-01-10) 25 events numbered 1..25, day 2 10 events 101..110 with changes,
// day 3 5 events 201..205, day 4 1500 events 1001..2500, day 5 one event without a number, day 7 one
// event whose text holds control characters.
std::string DataScript() {
  return std::string(
             "SET TERM ^ ;\n"
             "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN\n"
             "  WHILE (i <= 25) DO BEGIN\n"
             "    INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT, GROUP_ID, USER_NAME, "
             "ALARM_VALUE,\n"
             "      EVENT_TYPE, EVENT_DATE_UTC, EVENT_TIME_UTC)\n"
             "    VALUES (:i, DATEADD(:i MINUTE TO TIMESTAMP '2026-01-10 10:00:00.250'), 'ev ' || LPAD(:i, "
             "2, '0'),\n"
             "      IIF(MOD(:i, 2) = 1, 7, 8), IIF(:i = 3, NULL, 'user' || :i), :i * 0.5, MOD(:i, 3),\n"
             "      DATE '2026-01-10', TIME '10:00:00');\n"
             "    i = i + 1; END\n"
             "  i = 1;\n"
             "  WHILE (i <= 10) DO BEGIN\n"
             "    INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT, GROUP_ID)\n"
             "    VALUES (100 + :i, DATEADD(:i MINUTE TO TIMESTAMP '2026-01-11 10:00:00'), 'day2 ' || :i,\n"
             "      IIF(MOD(:i, 2) = 1, 7, 8));\n"
             "    i = i + 1; END\n"
             "  i = 1;\n"
             "  WHILE (i <= 1500) DO BEGIN\n"
             "    INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT, GROUP_ID)\n"
             "    VALUES (1000 + :i, DATEADD(:i SECOND TO TIMESTAMP '2026-01-13 10:00:00'), 'bulk', 1);\n"
             "    i = i + 1; END\n"
             "END^\n"
             "SET TERM ; ^\n"
             "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT) VALUES (201, '2026-01-12 "
             "10:00:01', ") +
         "'<\"Насос\" & ''клапан''>'"_a +
         ");\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT) VALUES (202, '2026-01-12 "
         "10:00:02', 'b');\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT) VALUES (203, '2026-01-12 "
         "10:00:03', 'c');\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT) VALUES (204, '2026-01-12 "
         "10:00:04', 'd');\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT) VALUES (205, '2026-01-12 "
         "10:00:05', 'e');\n"
         "INSERT INTO LIST_EVENTS (EVENT_TIMESTAMP, EVENT_TEXT) VALUES ('2026-01-14 10:00:00', 'no "
         "number');\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, EVENT_TEXT, USER_NAME) VALUES (301, "
         "'2026-01-16 10:00:00', 'a' || ASCII_CHAR(1) || 'b' || ASCII_CHAR(11) || 'c' || ASCII_CHAR(31), "
         "'op' || ASCII_CHAR(0));\n"
         // Fetch order 60, 58, 59 for group 7; 55 for group 8.
         "INSERT INTO EVENT_CHANGES VALUES (1, 60, 101);\n"
         "INSERT INTO EVENT_CHANGES VALUES (2, 55, 102);\n"
         "INSERT INTO EVENT_CHANGES VALUES (3, 58, 103);\n"
         "INSERT INTO EVENT_CHANGES VALUES (4, 59, 105);\n"
         "INSERT INTO CATEGORIES_LIST VALUES (1, " +
         "'Аварии'"_a +
         ", 1);\n"
         "INSERT INTO CATEGORIES_LIST VALUES (2, 'Info', 2);\n"
         "INSERT INTO GROUPS_LIST VALUES (7, 'Pumps', 1, 'pump events', NULL, 1, 0, NULL, 255, NULL, 1);\n"
         "INSERT INTO GROUPS_LIST VALUES (8, 'pumps', 2, NULL, x'0000', NULL, NULL, NULL, NULL, NULL, 2);\n"
         "INSERT INTO GROUPS_LIST VALUES (9, 'Orphans', NULL, 'no category', NULL, 0, 1, 1, NULL, 65280, "
         "3);\n"
         "INSERT INTO GROUPS_LIST VALUES (10, 'Strays', 99, 'unknown category', NULL, 0, 0, 0, 1, 2, 4);\n"
         "COMMIT;\n";
}

std::string Fixture() {
  return qxtest::ReadFile(fs::path(QX_SOURCE_DIR) / "tests/fixtures/events/ddl_eventlist.sql");
}

rtl::TDateTime Local(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  rtl::TDateTime date = 0, time = 0;
  EXPECT_TRUE(rtl::TryEncodeDate(y, m, d, date));
  EXPECT_TRUE(rtl::TryEncodeTime(h, n, s, 0, time));
  return date + time;
}

struct TRequest {
  rtl::TDateTime from = Local(2026, 1, 10);
  rtl::TDateTime to = Local(2026, 1, 10, 23, 59, 59);
  std::vector<std::string> filters;
  std::vector<std::string> columns = {"text"};
  std::string sort = "number", stype, limits, limitc;
  bool feed = false;
  std::string type = "full";
  int32_t from_point = 0;
};

struct TAnswer {
  std::vector<std::string> lines;
  int32_t status = 99;
  std::string msg;
  int32_t count = -1;
  int part = 9;  // 9: left untouched
  int32_t change_point = -7;
};

// The value of an attribute of a line; "<none>" when the line lacks it.
std::string Attr(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "<none>";
  const size_t from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

std::vector<std::string> Ids(const TAnswer& a) {
  std::vector<std::string> ids;
  for (const auto& l : a.lines) ids.push_back(Attr(l, "id"));
  return ids;
}

class EventListDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qxtest::TempDir;
    qxtest::CreateEmbeddedDatabase(*dir_ / "Base/Events.fdb", Fixture() + DataScript());
  }
  static void TearDownTestSuite() {
    // The lists hold the database's connection: drop them before the file goes.
    ResetEventsFirstUse();
    CreateEvsLists();
    delete dir_;
  }
  void SetUp() override {
    ResetSettings();
    ProjectPath = (*dir_ / "Project.qpr").string();
    WriteEventsIni("Base\\Events.fdb");
    saved_to_utc_ = Histrel_dll::LocalTimeToUTC;
    saved_to_local_ = Histrel_dll::UTCToLocalTime;
    Histrel_dll::LocalTimeToUTC = &LocalToUTC;
    Histrel_dll::UTCToLocalTime = &UTCToLocal;
    ResetEventsFirstUse();
  }
  void TearDown() override {
    Histrel_dll::LocalTimeToUTC = saved_to_utc_;
    Histrel_dll::UTCToLocalTime = saved_to_local_;
    fs::remove(*dir_ / "Configurator/Events.ini");
  }
  static void WriteEventsIni(const std::string& file) {
    qxtest::WriteFile(*dir_ / "Configurator/Events.ini",
                      "[EventsDataBase]\r\nServerIsStation=1\r\nDBFileName=" + file +
                          "\r\nUserName=SYSDBA\r\nPassword=\r\n");
  }

  static TAnswer Read(const TRequest& r) {
    TBDListEvents context;
    rtl::TStringList filters, columns;
    for (const auto& f : r.filters) filters.Add(f);
    for (const auto& c : r.columns) columns.Add(c);
    TAnswer a;
    uint8_t part = 9;
    a.change_point = 0;
    const std::string text =
        GetEventList(context, r.type, r.feed, r.from_point, a.change_point, r.from, r.to, filters, columns,
                     r.sort, r.stype, r.limits, r.limitc, a.status, a.msg, a.count, part);
    a.part = part;
    rtl::TStringList lines;
    lines.SetText(text);
    for (const auto& l : lines) a.lines.push_back(l);
    EXPECT_TRUE(text.empty() || text.ends_with("/>\r\n")) << text.substr(0, 200);
    return a;
  }

  static qxtest::TempDir* dir_;
  THistTimeConvert* saved_to_utc_ = nullptr;
  THistTimeConvert* saved_to_local_ = nullptr;
};

qxtest::TempDir* EventListDb::dir_ = nullptr;

TEST_F(EventListDb, PagingWithCountAndOffset) {
  struct Case {
    rtl::TDateTime day;
    const char *limits, *limitc;
    size_t lines;
    int part;
    const char *first, *last;
  };
  const Case cases[] = {
      {Local(2026, 1, 10), "", "10", 10, 1, "1", "10"},     // 25 rows
      {Local(2026, 1, 11), "", "10", 10, 0, "101", "110"},  // 10 rows
      {Local(2026, 1, 12), "", "10", 5, 0, "201", "205"},   // 5 rows
      {Local(2026, 1, 10), "10", "10", 10, 1, "11", "20"},
      {Local(2026, 1, 10), "20", "10", 5, 0, "21", "25"},
      {Local(2026, 1, 10), "25", "10", 0, 0, nullptr, nullptr},
      {Local(2026, 1, 10), "x", "abc", 25, 0, "1", "25"},  // neither a number: offset 0, count 1000
  };
  for (const Case& c : cases) {
    TRequest r;
    r.from = c.day;
    r.to = c.day + 1 - 1.0 / 86400;
    r.limits = c.limits;
    r.limitc = c.limitc;
    const TAnswer a = Read(r);
    SCOPED_TRACE(std::string(c.limits) + "/" + c.limitc);
    EXPECT_EQ(a.status, 0) << a.msg;
    EXPECT_EQ(a.msg, "Ok");
    ASSERT_EQ(a.lines.size(), c.lines);
    EXPECT_EQ(a.count, static_cast<int32_t>(c.lines));
    EXPECT_EQ(a.part, c.part);
    if (c.first) {
      EXPECT_EQ(Attr(a.lines.front(), "id"), c.first);
      EXPECT_EQ(Attr(a.lines.back(), "id"), c.last);
    }
  }
  // Count 0: nothing given, but more rows are there.
  TRequest zero;
  zero.limitc = "0";
  const TAnswer a = Read(zero);
  EXPECT_EQ(a.lines.size(), 0u);
  EXPECT_EQ(a.part, 1);
}

TEST_F(EventListDb, FifteenHundredRowsWithTheDefaultCount) {
  TRequest r;
  r.from = Local(2026, 1, 13);
  r.to = Local(2026, 1, 13, 23, 59, 59);
  r.sort = "";
  TAnswer a = Read(r);
  EXPECT_EQ(a.status, 0) << a.msg;
  EXPECT_EQ(a.lines.size(), 1000u);
  EXPECT_EQ(a.part, 1) << "500 rows are left over";
  r.limitc = "1500";
  a = Read(r);
  EXPECT_EQ(a.lines.size(), 1500u);
  EXPECT_EQ(a.part, 0);
  r.limitc = "";
  r.limits = "1000";
  a = Read(r);
  EXPECT_EQ(a.lines.size(), 500u);
  EXPECT_EQ(a.part, 0);
}

// However many lines a client asks for, one answer holds at most the ceiling's, and says more rows follow;
// paging on with LIMITS by the lines received gives every row once.
TEST_F(EventListDb, CeilingOfTheLinesOfOneAnswer) {
  EventListMaxLines = 400;
  TRequest r;
  r.from = Local(2026, 1, 13);
  r.to = Local(2026, 1, 13, 23, 59, 59);
  r.columns = {"number"};
  r.limitc = "2000000000";
  std::multiset<std::string> seen;
  std::vector<size_t> pages;
  for (int offset = 0; pages.size() < 10;) {
    r.limits = std::to_string(offset);
    const TAnswer a = Read(r);
    ASSERT_EQ(a.status, 0) << a.msg;
    ASSERT_EQ(a.count, static_cast<int32_t>(a.lines.size()));
    pages.push_back(a.lines.size());
    for (const auto& l : a.lines) seen.insert(Attr(l, "id"));
    offset += a.count;
    if (offset < 1500) {
      EXPECT_EQ(a.lines.size(), 400u) << "at " << r.limits;
      EXPECT_EQ(a.part, 1) << "at " << r.limits;
    } else {
      EXPECT_EQ(a.part, 0) << "at " << r.limits;
      break;
    }
  }
  EXPECT_EQ(pages, (std::vector<size_t>{400, 400, 400, 300}));
  EXPECT_EQ(seen.size(), 1500u);
  for (int n = 1001; n <= 2500; ++n) EXPECT_EQ(seen.count(std::to_string(n)), 1u) << n;
  // A count below the ceiling is the client's.
  r.limits = "";
  r.limitc = "10";
  EXPECT_EQ(Read(r).lines.size(), 10u);
}

TEST_F(EventListDb, SortDirections) {
  TRequest r;
  r.sort = "text";
  r.stype = "desc";
  r.limitc = "3";
  EXPECT_EQ(Ids(Read(r)), (std::vector<std::string>{"25", "24", "23"}));
  r.stype = "up";
  EXPECT_EQ(Ids(Read(r)), (std::vector<std::string>{"1", "2", "3"}));
  r.sort = "number";
  r.stype = "DESC";
  EXPECT_EQ(Ids(Read(r)), (std::vector<std::string>{"25", "24", "23"}));
  // Not a map name: no ordering, STYPE ignored; the rows are still read.
  r.sort = "TEXT";
  r.limitc = "";
  EXPECT_EQ(Read(r).lines.size(), 25u);
}

TEST_F(EventListDb, ColumnSubsetsDefaultColumnsAndNulls) {
  TRequest r;
  r.filters = {"number = 3"};
  r.columns = {"user", "foo", "TEXT", "text", "value", "dateutc", "timeutc", "timestamp"};
  TAnswer a = Read(r);
  ASSERT_EQ(a.lines.size(), 1u);
  // The stored UTC 10:03:00.250 is local 13:03:00.250 in date; the raw timestamp stays UTC.
  EXPECT_EQ(a.lines[0],
            "<event id=\"3\" date=\"2026-01-10 13:03:00.250\" user=\"\" text=\"ev 03\" value=\"1,5\" "
            "dateutc=\"10.01.2026\" timeutc=\"10:00:00\" timestamp=\"10.01.2026 10:03:00\"/>");

  // No COLUMN[]: id, date and then all 26 attributes in map order.
  r.columns.clear();
  a = Read(r);
  ASSERT_EQ(a.lines.size(), 1u);
  std::vector<std::string> names;
  const std::regex attr(" ([a-z]+)=\"");
  for (auto it = std::sregex_iterator(a.lines[0].begin(), a.lines[0].end(), attr);
       it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  std::vector<std::string> want = {"id", "date"};
  for (const auto n : EventAttrNames) want.emplace_back(n);
  EXPECT_EQ(names, want) << a.lines[0];
  EXPECT_EQ(Attr(a.lines[0], "number"), "3");
  EXPECT_EQ(Attr(a.lines[0], "coment"), "");

  // A row without NUMBER has no id.
  TRequest bare;
  bare.from = Local(2026, 1, 14);
  bare.to = Local(2026, 1, 15);
  a = Read(bare);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0], "<event date=\"2026-01-14 13:00:00.000\" text=\"no number\"/>");
}

TEST_F(EventListDb, ValuesAreEscaped) {
  TRequest r;
  r.from = Local(2026, 1, 12);
  r.to = Local(2026, 1, 13);
  r.filters = {"number = 201"};
  const TAnswer a = Read(r);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(Attr(a.lines[0], "text"), "&lt;&quot;Насос&quot; &amp; &apos;клапан&apos;&gt;"_a);
}

TEST_F(EventListDb, ChangeFeed) {
  TRequest r;
  r.feed = true;
  r.from = Local(2026, 1, 11);
  r.to = Local(2026, 1, 11, 23, 59, 59);
  r.sort = "";
  r.type = "upd";
  r.from_point = 57;
  TAnswer a = Read(r);
  EXPECT_EQ(a.status, 0) << a.msg;
  EXPECT_EQ(Ids(a), (std::vector<std::string>{"101", "103", "105"})) << "fetch order 60, 58, 59";
  EXPECT_EQ(a.change_point, 59) << "the last line's change, not the largest";
  for (const auto& l : a.lines) EXPECT_EQ(l.find("CHANGE_ID"), std::string::npos);

  r.from_point = 0;
  r.filters = {"groupid=8"};
  a = Read(r);
  EXPECT_EQ(Ids(a), (std::vector<std::string>{"102"}));
  EXPECT_EQ(a.change_point, 55);
  r.filters = {"\"groupid=7\""};
  EXPECT_EQ(Ids(Read(r)), (std::vector<std::string>{"101", "103", "105"}));

  // Nothing after 120: no lines, the client's own point comes back.
  r.filters.clear();
  r.from_point = 120;
  a = Read(r);
  EXPECT_EQ(a.lines.size(), 0u);
  EXPECT_EQ(a.change_point, 120);
  EXPECT_EQ(a.part, 0);

  // A database error: its text escaped in the message, the transaction rolled back for the next request.
  r.filters = {"groupid=-2"};
  a = Read(r);
  EXPECT_EQ(a.status, -1);
  EXPECT_NE(a.msg.find("Ошибка при чтении событий из БД 'БД событий': "_a), std::string::npos) << a.msg;
  EXPECT_NE(a.msg.find("feed refused: &quot;group&quot; &amp; &lt;more&gt;"), std::string::npos) << a.msg;
  EXPECT_EQ(a.lines.size(), 0u);
  EXPECT_EQ(a.change_point, 120) << "nothing read: the client's own point";
  r.filters.clear();
  EXPECT_EQ(Read(r).status, 0);

  // "UPD" is not "upd": the full set of the range, with the last change number given.
  r.type = "UPD";
  a = Read(r);
  EXPECT_EQ(a.lines.size(), 10u);
  EXPECT_EQ(a.change_point, 59);
  // Without the change-feed setting the range is read and the point stays as passed.
  r.feed = false;
  r.type = "upd";
  a = Read(r);
  EXPECT_EQ(a.lines.size(), 10u);
  EXPECT_EQ(a.change_point, 0);
}

TEST_F(EventListDb, AcceptedFiltersSelectTheirRows) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{"number <= 3"}, {"1", "2", "3"}},
      {{"number > 20", "groupid=8"}, {"22", "24"}},
      {{"user IS NULL"}, {"3"}},
      {{"user IS NOT NULL", "number < 3"}, {"1", "2"}},
      {{"number IN (1, 4, 25, 99)"}, {"1", "4", "25"}},
      {{"number NOT IN (1, 2)", "number < 5"}, {"3", "4"}},
      {{"number BETWEEN 3 AND 5"}, {"3", "4", "5"}},
      {{"NOT (number > 2)"}, {"1", "2"}},
      {{"text LIKE 'ev 1%' AND number <> 10 and number != 11"},
       {"12", "13", "14", "15", "16", "17", "18", "19"}},
      {{"text = 'ev 02' OR (number >= 24 AND groupid = 7)"}, {"2", "25"}},
      {{"value > 12.25"}, {"25"}},
      {{"value = 0.5"}, {"1"}},
      {{"text = 'x'' OR ''1''=''1'"}, {}},
      {{"\"text\" = 'ev 05'"}, {"5"}},
  };
  for (const Case& c : cases) {
    TRequest r;
    r.filters = c.filters;
    const TAnswer a = Read(r);
    EXPECT_EQ(a.status, 0) << c.filters[0] << ": " << a.msg;
    EXPECT_EQ(Ids(a), c.ids) << c.filters[0];
  }
}

TEST_F(EventListDb, RefusedFiltersAndDatesRunNoStatement) {
  Read(TRequest{});  // the first use is behind us
  struct Case {
    std::vector<std::string> filters;
    rtl::TDateTime from;
    std::string msg;
    std::string limits = "", limitc = "";
  };
  const Case cases[] = {
      {{"text='a' OR 1=1 --"}, Local(2026, 1, 10), "Ошибка в условии фильтра 1"_a},
      {{"number > 1", "EVENT_TEXT;DROP TABLE"}, Local(2026, 1, 10), "Ошибка в условии фильтра 2"_a},
      {{"text = 'abc"}, Local(2026, 1, 10), "Ошибка в условии фильтра 1"_a},
      {{"number > 0", "number > 1", "foo = 1"}, Local(2026, 1, 10), "Ошибка в условии фильтра 3"_a},
      {{"groupid=x"}, Local(2026, 1, 10), "Ошибка в условии фильтра 1"_a},
      {{}, 0, "Неверный формат даты"_a},
      // Negative paging would reach the server as a ROWS clause it refuses.
      {{}, Local(2026, 1, 10), "Неверное значение поля limits"_a, "-5", ""},
      {{}, Local(2026, 1, 10), "Неверное значение поля limits"_a, "-1", "10"},
      {{}, Local(2026, 1, 10), "Неверное значение поля limitc"_a, "0", "-1"},
      {{}, Local(2026, 1, 10), "Неверное значение поля limitc"_a, "", "-2147483648"},
  };
  for (const bool feed : {false, true}) {
    for (const Case& c : cases) {
      TRequest r;
      r.feed = feed;
      r.filters = c.filters;
      r.from = c.from;
      r.limits = c.limits;
      r.limitc = c.limitc;
      const uint64_t before = db::StatementsRun();
      const TAnswer a = Read(r);
      EXPECT_EQ(db::StatementsRun(), before) << c.msg;
      EXPECT_EQ(a.status, -1);
      EXPECT_EQ(a.msg, c.msg);
      EXPECT_EQ(a.lines.size(), 0u);
      EXPECT_EQ(a.count, 0);
      EXPECT_EQ(a.part, 9) << "no block was read";
    }
  }
  // The same request with an accepted filter does run its statements (the categories' two and the read).
  const uint64_t before = db::StatementsRun();
  TRequest ok;
  ok.filters = {"number > 1"};
  EXPECT_EQ(Read(ok).status, 0);
  EXPECT_EQ(db::StatementsRun(), before + 3);
}

TEST_F(EventListDb, NoDatabaseAndAFailingDatabase) {
  fs::remove(*dir_ / "Configurator/Events.ini");
  TAnswer a = Read(TRequest{});
  EXPECT_EQ(a.status, -1);
  EXPECT_EQ(a.msg, "Не найдена база данных событий"_a);
  EXPECT_EQ(a.part, 9);

  ResetEventsFirstUse();
  WriteEventsIni("Base\\Missing.fdb");
  a = Read(TRequest{});
  EXPECT_EQ(a.status, -1);
  EXPECT_TRUE(a.msg.starts_with("Ошибка при чтении событий из БД 'БД событий': "_a)) << a.msg;
  EXPECT_EQ(a.lines.size(), 0u);
}

TEST_F(EventListDb, CategoriesAndGroupsAreReadAndMerged) {
  Read(TRequest{});
  ASSERT_NE(DefaultDBEvents, nullptr);
  const TListEvsCategs& own = DefaultDBEvents->EvsCategs;
  ASSERT_EQ(own.Count(), 3);
  EXPECT_EQ(own[0].Ident, 1);
  EXPECT_EQ(own[0].Name, "Аварии"_a);
  EXPECT_EQ(own[1].Name, "Info");
  EXPECT_EQ(own[2].Name, "Новые группы событий"_a) << "made once for both groups without a listed category";
  ASSERT_EQ(own[2].EvsGroups.Count(), 2);
  EXPECT_EQ(own[2].EvsGroups[0].Name, "Orphans");
  EXPECT_EQ(own[2].EvsGroups[1].Name, "Strays");
  const TEvsGroup& pumps = own[0].EvsGroups[0];
  EXPECT_EQ(pumps.Id, 7);
  EXPECT_EQ(pumps.Descrp, "pump events");
  EXPECT_TRUE(pumps.Italic);
  EXPECT_FALSE(pumps.Bold);
  EXPECT_EQ(pumps.Color, 255);
  EXPECT_EQ(pumps.BkColor, clWindow);
  const TEvsGroup& lower = own[1].EvsGroups[0];
  EXPECT_EQ(lower.Descrp, "!Ошибка в описании группы!"_a);
  EXPECT_EQ(lower.ImageIndex, -1) << "two bytes are no image";
  EXPECT_EQ(own[2].EvsGroups[0].BkColor, 65280);

  // The merge: "Pumps" and "pumps" are two groups; the new-groups category is the process-wide one.
  auto merged_names = [] {
    std::vector<std::string> names;
    for (const auto& c : *EvsCategs)
      for (const auto& g : c->EvsGroups) names.push_back(c->Name + "/" + g->Name);
    return names;
  };
  const std::vector<std::string> want = {"Аварии/Pumps"_a, "Info/pumps", "Новые группы событий/Orphans"_a,
                                         "Новые группы событий/Strays"_a};
  EXPECT_EQ(merged_names(), want);
  EXPECT_EQ(NewGroupsCateg, &(*EvsCategs)[2]);
  EXPECT_EQ((*EvsCategs)[0].EvsGroups[0].Id, 0) << "merged groups keep Id 0";
  // A second request replaces the database's own lists and adds nothing to the merged one.
  Read(TRequest{});
  EXPECT_EQ(DefaultDBEvents->EvsCategs.Count(), 3);
  EXPECT_EQ(merged_names(), want);
}

// "/eventlist" through the web host: the real extension with the rights stand-in, the project's Events.ini
// and its database; without the history library the time-zone unit converts (the host runs three hours
// east of UTC).
class EventListHttp : public ::testing::Test {
 protected:
  void Start(const std::string& options = "") {
    fs::copy_file(QX_WARDEN_PATH, site_.bin_dir() / "Warden.Dll", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(qxtest::AddWardenUser(site_.dir() / "project", "operator", "pw", "-"));
    qxtest::CreateEmbeddedDatabase(site_.dir() / "project/Base/Events.fdb", Fixture() + DataScript());
    qxtest::WriteFile(
        site_.dir() / "project/Configurator/Events.ini",
        "[EventsDataBase]\r\nServerIsStation=1\r\nDBFileName=Base\\Events.fdb\r\nUserName=SYSDBA\r\n");
    site_.WriteSettings(site_.Settings() + options);
    site_.StartHost({{"TZ", "MSK-3"}});
    const auto r = qxtest::Get(site_.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw&IPVAR=ip");
    const size_t at = r.body.find("newsessid=\"");
    ASSERT_NE(at, std::string::npos) << r.body;
    sessid_ = r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
  }
  std::string List(const std::string& rest, const std::string& path = "/eventlist") {
    return qxtest::Get(site_.url(path) + "?SESSID=" + qxtest::UrlEncode(sessid_) + "&IPVAR=ip" + rest).body;
  }
  // The head without its reqtime, which is the time of the answer.
  static std::string Head(const std::string& body) {
    const std::string head = body.substr(0, body.find('>') + 1);
    return std::regex_replace(head, std::regex(" reqtime=\"[0-9: .-]{23}\""), "");
  }

  qxtest::ExtensionSite site_;
  std::string sessid_;
};

TEST_F(EventListHttp, AnswersOfTheTimeRange) {
  Start();
  const std::string range = "&FROMDATE=2026-01-10%2000:00:00&TODATE=2026-01-10%2023:59:59";
  std::string body = List(range + "&TYPE=a%22b%26&SORT=number&LIMITC=2&COLUMN[]=text&COLUMN[]=user");
  EXPECT_EQ(
      body,
      "<eventlist type=\"a&quot;b&amp;\" status=\"0\" msg=\"Ok\" frompoint=\"0\" topoint=\"0\" reqtime=\"" +
          body.substr(body.find("reqtime=\"") + 9, 23) +
          "\" fromdate=\"2026-01-10 00:00:00\" todate=\"2026-01-10 23:59:59\" part=\"1\" limits=\"0\" "
          "limitc=\"2\" count=\"2\">"
          "<event id=\"1\" date=\"2026-01-10 13:01:00.250\" text=\"ev 01\" user=\"user1\"/>\r\n"
          "<event id=\"2\" date=\"2026-01-10 13:02:00.250\" text=\"ev 02\" user=\"user2\"/>\r\n"
          "</eventlist>");

  // Defaults: limits 0, limitc 1000; LIMITC "abc" too. The change point is 0 without the change feed.
  EXPECT_EQ(
      Head(List(range + "&LIMITC=abc&FROMPOINT=77")),
      "<eventlist type=\"\" status=\"0\" msg=\"Ok\" frompoint=\"77\" topoint=\"0\" fromdate=\"2026-01-10 "
      "00:00:00\" todate=\"2026-01-10 23:59:59\" part=\"0\" limits=\"0\" limitc=\"1000\" count=\"25\">");
  // FILTER[] stops at its first empty entry; the Russian message comes in UTF-8.
  body = List(range + "&FILTER[]=number%3C3&FILTER[]=&FILTER[]=foo");
  EXPECT_NE(body.find("count=\"2\""), std::string::npos) << Head(body);
  EXPECT_EQ(
      Head(List(range + "&FILTER[]=number%3C3&FILTER[]=EVENT_TEXT;DROP%20TABLE")),
      "<eventlist type=\"\" status=\"-1\" msg=\"Ошибка в условии фильтра 2\" frompoint=\"0\" topoint=\"0\" "
      "fromdate=\"2026-01-10 00:00:00\" todate=\"2026-01-10 23:59:59\" part=\"0\" limits=\"0\" "
      "limitc=\"1000\" count=\"0\">");
  EXPECT_EQ(Head(List("&FROMDATE=&TODATE=%3Cx%3E")),
            "<eventlist type=\"\" status=\"-1\" msg=\"Неверный формат даты\" frompoint=\"0\" topoint=\"0\" "
            "fromdate=\"\" todate=\"&lt;x&gt;\" part=\"0\" limits=\"0\" limitc=\"1000\" count=\"0\">");
}

TEST_F(EventListHttp, FixedAnswers) {
  Start();
  EXPECT_EQ(List(""), "<eventlist status=\"3\" msg=\"не задано поле fromdate\"></eventlist>");
  EXPECT_EQ(List("&FROMDATE=2026-01-10"),
            "<eventlist status=\"3\" msg=\"не задано поле todate\"></eventlist>");
  EXPECT_EQ(qxtest::Get(site_.url("/eventlist") + "?SESSID=bm9wZQ==&FROMDATE=1&TODATE=2").body,
            "<eventlist status=\"2\" msg=\"нет доступа\"></eventlist>");
  EXPECT_EQ(qxtest::Get(site_.url("/eventlist") + "?FROMDATE=1&TODATE=2").body, "");
  EXPECT_EQ(qxtest::Get(site_.url("/eventlist")).body, "");
  // The action is reached in any letter case, and answers only the path as written.
  EXPECT_EQ(List("&FROMDATE=2026-01-10&TODATE=2026-01-11", "/EventList"), "");
  EXPECT_NE(List("&FROMDATE=2026-01-10&TODATE=2026-01-11"), "");
}

TEST_F(EventListHttp, ChangeFeedSetting) {
  Start("IsGetEventChange=1\r\n");
  const std::string range = "&FROMDATE=2026-01-11%2000:00:00&TODATE=2026-01-11%2023:59:59&TYPE=upd";
  std::string body = List(range + "&FROMPOINT=57&COLUMN[]=number");
  EXPECT_EQ(
      Head(body),
      "<eventlist type=\"upd\" status=\"0\" msg=\"Ok\" frompoint=\"57\" topoint=\"59\" fromdate=\"2026-01-11 "
      "00:00:00\" todate=\"2026-01-11 23:59:59\" part=\"0\" limits=\"0\" limitc=\"1000\" count=\"3\">");
  EXPECT_NE(body.find("<event id=\"101\" date=\"2026-01-11 13:01:00.000\" number=\"101\"/>\r\n"),
            std::string::npos)
      << body;
  body = List(range + "&FROMPOINT=120");
  EXPECT_NE(Head(body).find("topoint=\"120\""), std::string::npos) << Head(body);
  EXPECT_NE(Head(body).find("count=\"0\""), std::string::npos) << Head(body);
}

// Control characters of an event's text and of the echoed fields: each one XML forbids becomes "?", so a
// real XML parser reads the answer.
TEST_F(EventListHttp, ControlCharactersKeepTheAnswerWellFormed) {
  Start();
  const std::string body = List("&FROMDATE=2026-01-16%2000:00:00&TODATE=2026-01-16%2023:59:59&TYPE=t%01%08" +
                                std::string("&COLUMN[]=text&COLUMN[]=user"));
  ASSERT_EQ(qxtest::XmlError(body), "") << body;
  EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "type"), std::vector<std::string>{"t??"});
  EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "count"), std::vector<std::string>{"1"});
  EXPECT_EQ(qxtest::XmlAttrs(body, "event", "text"), std::vector<std::string>{"a?b?c?"});
  EXPECT_EQ(qxtest::XmlAttrs(body, "event", "user"), std::vector<std::string>{"op?"});
}

// A repeated COLUMN[] name is written once, where it first appeared: an attribute twice in one element is
// no XML.
TEST_F(EventListHttp, RepeatedColumnsGiveEachAttributeOnce) {
  Start();
  const std::string body = List(
      "&FROMDATE=2026-01-10%2000:00:00&TODATE=2026-01-10%2023:59:59&LIMITC=1&COLUMN[]=text&COLUMN[]=user"
      "&COLUMN[]=text&COLUMN[]=foo&COLUMN[]=user&COLUMN[]=number&COLUMN[]=text");
  ASSERT_EQ(qxtest::XmlError(body), "") << body;
  EXPECT_NE(body.find("<event id=\"1\" date=\"2026-01-10 13:01:00.250\" text=\"ev 01\" user=\"user1\" "
                      "number=\"1\"/>\r\n"),
            std::string::npos)
      << body;
}

TEST_F(EventListHttp, NegativePagingIsRefusedWithOurMessage) {
  Start();
  const std::string range = "&FROMDATE=2026-01-10%2000:00:00&TODATE=2026-01-10%2023:59:59";
  const std::pair<std::string, std::string> cases[] = {
      {"&LIMITS=-5", "Неверное значение поля limits"},
      {"&LIMITS=2&LIMITC=-1", "Неверное значение поля limitc"},
  };
  for (const auto& [paging, msg] : cases) {
    const std::string body = List(range + paging);
    ASSERT_EQ(qxtest::XmlError(body), "") << body;
    EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "status"), std::vector<std::string>{"-1"}) << paging;
    EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "msg"), std::vector<std::string>{msg}) << paging;
    EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "count"), std::vector<std::string>{"0"}) << paging;
  }
}

// A frozen events server (its process stopped, its sockets still open) holds up only the event lists, and
// each of them for at most the bound of a database call and of the wait for the database; the other actions
// are answered at once all along. The server is a private one: the shared one serves other tests.
TEST(EventListFrozenServer, EventListsEndWithinTheBoundAndOtherActionsGoOn) {
  if (!fs::exists("/usr/sbin/firebird")) GTEST_SKIP() << "no Firebird server";
  constexpr auto kBound = std::chrono::milliseconds(3000);
  qxtest::ExtensionSite site;
  qxtest::FbServerInstance server(site.dir(), qxtest::FreeLoopbackAddress(), "frozen-secret");
  ASSERT_TRUE(server.Start());
  const fs::path file = site.dir() / "project/Base/Events.fdb";
  fs::create_directories(file.parent_path());
  server.CreateDatabase(file, Fixture() + DataScript());
  fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll");
  ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "operator", "pw", "-"));
  qxtest::WriteFile(site.dir() / "project/Configurator/Events.ini",
                    "[EventsDataBase]\r\nServerIsStation=0\r\nServerName=" + server.address() +
                        "\r\nDBFileName=" + file.string() +
                        "\r\nUserName=SYSDBA\r\nPassword=" + server.password() + "\r\n");
  site.WriteSettings(site.Settings() + "TimeOutEventsDB=" + std::to_string(kBound.count()) + "\r\n");
  // The 40 lists and "/test" come from one address: above the host's default per-client limit.
  site.StartHost({{"TZ", "MSK-3"}}, {"MaxConnectionsPerClient=64"});
  const auto login = qxtest::Get(site.url("/auth") + "?COM=AUTH&USER=operator&PASS=pw&IPVAR=ip");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
  const std::string list = site.url("/eventlist") + "?SESSID=" + qxtest::UrlEncode(m[1].str()) +
                           "&IPVAR=ip&FROMDATE=2026-01-10%2000:00:00&TODATE=2026-01-10%2023:59:59&LIMITC=5";
  // The connection is made and kept while the server answers.
  ASSERT_EQ(qxtest::XmlAttrs(qxtest::Get(list).body, "eventlist", "status"), std::vector<std::string>{"0"});

  server.Pause();
  struct Answer {
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  constexpr int kLists = 40;
  std::vector<Answer> answers(kLists);
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  qxtest::RequestOptions patient;
  patient.timeout = std::chrono::seconds(30);
  for (int i = 0; i < kLists; ++i) {
    clients.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      answers[i].body = qxtest::Get(list, {}, patient).body;
      answers[i].took = std::chrono::steady_clock::now() - start;
      ++done;
    });
  }
  // "/test" all the while the event lists wait.
  std::chrono::steady_clock::duration slowest_test{};
  int tests = 0;
  while (done < kLists) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qxtest::Get(site.url("/test"), {}, patient).status, 200);
    slowest_test = std::max(slowest_test, std::chrono::steady_clock::now() - start);
    ++tests;
  }
  for (auto& c : clients) c.join();
  server.Resume();
  const auto resumed = std::chrono::steady_clock::now();
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto [fastest, slowest] = std::minmax_element(
      answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.took < b.took; });
  std::cout << "frozen server: " << kLists << " event lists answered in " << ms(fastest->took) << " to "
            << ms(slowest->took) << " ms; " << tests << " /test, the slowest in " << ms(slowest_test)
            << " ms\n";

  // Generous bounds against a loaded machine: each list costs at most one bound of waiting, and "/test"
  // waits for no event list (a full module pool would hold it for up to the bound).
  EXPECT_GT(tests, 0);
  EXPECT_LT(slowest_test, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_test).count() << " ms";
  for (int i = 0; i < kLists; ++i) {
    SCOPED_TRACE("event list " + std::to_string(i));
    ASSERT_EQ(qxtest::XmlError(answers[i].body), "") << answers[i].body;
    EXPECT_EQ(qxtest::XmlAttrs(answers[i].body, "eventlist", "status"), std::vector<std::string>{"-1"});
    EXPECT_EQ(qxtest::XmlAttrs(answers[i].body, "eventlist", "msg"),
              std::vector<std::string>{"Ошибка при чтении событий из БД 'БД событий': Нет соединения с БД"});
    // The first list's call is cancelled at the bound, aborted a second later, and a new attachment's
    // second tells the server is frozen.
    EXPECT_LT(answers[i].took, kBound + std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(answers[i].took).count() << " ms";
  }

  // Awake again, the server is used again once the 30 seconds after the dropped connection have passed.
  std::string status;
  while (std::chrono::steady_clock::now() - resumed < std::chrono::seconds(40)) {
    const auto v = qxtest::XmlAttrs(qxtest::Get(list, {}, patient).body, "eventlist", "status");
    status = v.empty() ? "" : v[0];
    if (status == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(status, "0") << "the database is still not used "
                         << ms(std::chrono::steady_clock::now() - resumed) << " ms after the server woke";
  std::cout << "frozen server: used again " << ms(std::chrono::steady_clock::now() - resumed)
            << " ms after it woke\n";
}

// The events table of slow statements on a healthy server: EVENT_TEXT of group 98 (2026-05-01) comes from a
// procedure's long loop, which the server ends on a cancel; that of group 99 (2026-05-02) counts ten million
// rows of a join, which it does not. A list whose rows or ordering need such a text runs for many seconds.
std::string SlowTextFixture() {
  std::string ddl = Fixture();
  const std::string column = "  EVENT_TEXT VARCHAR(1024),\n";
  const size_t at = ddl.find(column);
  if (at == std::string::npos) throw std::runtime_error("the fixture has no EVENT_TEXT column");
  ddl.replace(
      at, column.size(),
      "  RAW_TEXT VARCHAR(1024),\n"
      "  EVENT_TEXT COMPUTED BY (IIF(GROUP_ID = 98, (SELECT T FROM SLOW_TEXT), IIF(GROUP_ID = 99, (SELECT "
      "CAST(COUNT(*) AS VARCHAR(20)) FROM DIGITS a, DIGITS b, DIGITS c WHERE c.D < 10), RAW_TEXT))),\n");
  return "CREATE TABLE DIGITS (D INTEGER);\nCOMMIT;\nSET TERM ^ ;\n"
         "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 1000) DO BEGIN INSERT INTO DIGITS VALUES "
         "(:i); "
         "i = i + 1; END END^\n"
         "CREATE PROCEDURE SLOW_TEXT RETURNS (T VARCHAR(20)) AS DECLARE i INTEGER = 0; BEGIN WHILE (i < "
         "200000000) DO i = i + 1; T = i; SUSPEND; END^\nSET TERM ; ^\nCOMMIT;\n" +
         ddl +
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, RAW_TEXT, GROUP_ID) VALUES (1, '2026-01-10 "
         "10:00:00', 'fast', 1);\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, RAW_TEXT, GROUP_ID) VALUES (2, '2026-05-01 "
         "10:00:00', 'loop', 98);\n"
         "INSERT INTO LIST_EVENTS (\"NUMBER\", EVENT_TIMESTAMP, RAW_TEXT, GROUP_ID) VALUES (3, '2026-05-02 "
         "10:00:00', 'join', 99);\nCOMMIT;\n";
}

// A statement that runs past the bound on a healthy server is cancelled alone: its request answers -1 with a
// message of its own within about the bound, and the connection stays for the next user's list. The server
// is a private one: the slow statement must not load the shared one.
TEST(EventListSlowStatement, IsCancelledAloneAndTheNextListIsServed) {
  if (!fs::exists("/usr/sbin/firebird")) GTEST_SKIP() << "no Firebird server";
  constexpr auto kBound = std::chrono::milliseconds(1000);
  qxtest::ExtensionSite site;
  qxtest::FbServerInstance server(site.dir(), qxtest::FreeLoopbackAddress(), "slow-secret");
  ASSERT_TRUE(server.Start());
  const fs::path file = site.dir() / "project/Base/Events.fdb";
  fs::create_directories(file.parent_path());
  server.CreateDatabase(file, SlowTextFixture());
  fs::copy_file(QX_WARDEN_PATH, site.bin_dir() / "Warden.Dll");
  ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "operator", "pw", "-"));
  ASSERT_TRUE(qxtest::AddWardenUser(site.dir() / "project", "viewer", "pw2", "-"));
  qxtest::WriteFile(site.dir() / "project/Configurator/Events.ini",
                    "[EventsDataBase]\r\nServerIsStation=0\r\nServerName=" + server.address() +
                        "\r\nDBFileName=" + file.string() +
                        "\r\nUserName=SYSDBA\r\nPassword=" + server.password() + "\r\n");
  site.WriteSettings(site.Settings() + "TimeOutEventsDB=" + std::to_string(kBound.count()) + "\r\n");
  site.StartHost({{"TZ", "MSK-3"}});
  const auto list_of = [&](const std::string& user, const std::string& password) {
    const auto login =
        qxtest::Get(site.url("/auth") + "?COM=AUTH&USER=" + user + "&PASS=" + password + "&IPVAR=ip");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(login.body, m, std::regex("newsessid=\"([^\"]+)\""))) << login.body;
    return site.url("/eventlist") + "?SESSID=" + qxtest::UrlEncode(m[1].str()) + "&IPVAR=ip&COLUMN[]=text";
  };
  const std::string slow = list_of("operator", "pw") + "&SORT=text&LIMITC=5";
  const std::string day =
      list_of("viewer", "pw2") + "&FROMDATE=2026-01-10%2000:00:00&TODATE=2026-01-10%2023:59:59";
  // The connection is made while the server answers.
  ASSERT_EQ(qxtest::XmlAttrs(qxtest::Get(day).body, "eventlist", "status"), std::vector<std::string>{"0"});

  qxtest::RequestOptions patient;
  patient.timeout = std::chrono::seconds(60);
  // The day of the loop, whose cancel the server answers; the whole range sorted by text, which needs the
  // join's text too.
  for (const char* range : {"&FROMDATE=2026-05-01%2000:00:00&TODATE=2026-05-01%2023:59:59",
                            "&FROMDATE=1900-01-01%2000:00:00&TODATE=2100-01-01%2000:00:00"}) {
    SCOPED_TRACE(range);
    const auto start = std::chrono::steady_clock::now();
    const std::string body = qxtest::Get(slow + range, {}, patient).body;
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(qxtest::XmlError(body), "") << body;
    EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "status"), std::vector<std::string>{"-1"});
    EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "msg"),
              std::vector<std::string>{
                  "Ошибка при чтении событий из БД 'БД событий': Запрос к БД выполнялся слишком "
                  "долго и был отменён"});
    EXPECT_EQ(qxtest::XmlAttrs(body, "eventlist", "count"), std::vector<std::string>{"0"});
    // Generous against a loaded machine; the statement alone runs for many seconds.
    EXPECT_LT(took, kBound + std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::cout << "slow statement: answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    // Another user's one-day list right after is read on the kept connection.
    const std::string next = qxtest::Get(day, {}, patient).body;
    EXPECT_EQ(qxtest::XmlAttrs(next, "eventlist", "status"), std::vector<std::string>{"0"}) << next;
    EXPECT_EQ(qxtest::XmlAttrs(next, "event", "text"), std::vector<std::string>{"fast"}) << next;
  }
}

}  // namespace
