// The database layer's pure parts: named parameters, typed values, timestamps, and the ODBC mapping (no
// MS SQL server exists here; the Firebird driver itself is exercised against the embedded engine).
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <tuple>

#include "db/firebird.h"
#include "db/odbc.h"
#include "db/params.h"
#include "db/value.h"
#include "rtl/datetime.h"
#include "rtl/exception.h"

namespace {

// Builds a TDateTime from calendar fields through TSystemTime and EncodeDateTime. Each field is
// narrowed to uint16_t, so callers pass values already in range. The expectations below can then
// be written as dates rather than raw day numbers.
rtl::TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  rtl::TSystemTime st;
  st.Year = static_cast<uint16_t>(y);
  st.Month = static_cast<uint16_t>(mo);
  st.Day = static_cast<uint16_t>(d);
  st.Hour = static_cast<uint16_t>(h);
  st.Minute = static_cast<uint16_t>(mi);
  st.Second = static_cast<uint16_t>(s);
  st.Milliseconds = static_cast<uint16_t>(ms);
  return rtl::EncodeDateTime(st);
}

// Each case gives the input, the text with every recognised :name replaced by ?, and the names in
// order of appearance. Names come back upper-cased (":a" gives "A", ":beg" gives "BEG") and
// repeats are kept, so a name used twice is bound twice. A colon stays as written inside quotes or
// comments, in "::", before a digit or a blank, and after an unterminated quote.
TEST(DbNamedParams, NamesBecomePositionsOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* positional;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT * FROM T WHERE A = :a AND B = :B_2", "SELECT * FROM T WHERE A = ? AND B = ?", {"A", "B_2"}},
      {"WHERE T >= :BEG AND T < :END OR T = :beg", "WHERE T >= ? AND T < ? OR T = ?", {"BEG", "END", "BEG"}},
      {"SELECT ':X', \":Y\", 'it''s :Z' FROM R WHERE C = :W",
       "SELECT ':X', \":Y\", 'it''s :Z' FROM R WHERE C = ?",
       {"W"}},
      {"SELECT 1 -- :COMMENT\nFROM R /* :BLOCK */ WHERE X = :P$1",
       "SELECT 1 -- :COMMENT\nFROM R /* :BLOCK */ WHERE X = ?",
       {"P$1"}},
      {"SELECT A::INT, :1, : B FROM R", "SELECT A::INT, :1, : B FROM R", {}},
      {"SELECT 'unterminated :X", "SELECT 'unterminated :X", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const db::TParamMap m = db::MapNamedParams(c.sql);
    // Streaming c.sql after each check names the failing case in the test output.
    EXPECT_EQ(m.Sql, c.positional) << c.sql;
    EXPECT_EQ(m.Names, c.names) << c.sql;
  }
}

// The default value is null and reads as 0 or as empty text. Text is trimmed before an integer
// parse (" 42 " gives 42), but trailing junk or empty text throws EConvertError. A float converts
// to an integer by rounding: 2.5 gives 3. A date-time prints as yyyy-mm-dd hh:nn:ss.zzz.
TEST(DbValue, ConversionsAsFieldsMakeThem) {
  EXPECT_TRUE(db::TValue().IsNull());
  EXPECT_EQ(db::TValue().AsInteger(), 0);
  EXPECT_EQ(db::TValue().AsText(), "");
  EXPECT_EQ(db::TValue::Text(" 42 ").AsInteger(), 42);
  EXPECT_THROW(db::TValue::Text("4x").AsInteger(), rtl::EConvertError);
  EXPECT_THROW(db::TValue::Text("").AsFloat(), rtl::EConvertError);
  EXPECT_EQ(db::TValue::Float(2.5).AsInteger(), 3);
  EXPECT_EQ(db::TValue::Integer(-7).AsText(), "-7");
  EXPECT_EQ(db::TValue::DateTime(At(2024, 3, 5, 12, 34, 56, 789)).AsText(), "2024-03-05 12:34:56.789");
  // Equality compares the kind as well as the content: Text "1" differs from Blob "1", and Integer
  // 0 differs from null.
  EXPECT_NE(db::TValue::Text("1"), db::TValue::Blob("1")) << "the kind is part of the value";
  EXPECT_NE(db::TValue::Integer(0), db::TValue());
}

TEST(DbFirebird, TimestampsKeepMilliseconds) {
  // 1858-11-17 is day 0 of the client library, 1899-12-30 day 0 of the date-time.
  EXPECT_DOUBLE_EQ(db::FBTimestampToDateTime(15018, 0), 0.0);
  // The cases cover the date-time's day 0 plus 1 ms, the last millisecond of a day and a leap day.
  const rtl::TDateTime cases[] = {At(2024, 3, 5, 12, 34, 56, 789), At(1899, 12, 30, 0, 0, 0, 1),
                                  At(2026, 12, 31, 23, 59, 59, 999), At(2000, 2, 29, 0, 0, 0, 0)};
  for (rtl::TDateTime dt : cases) {
    int32_t date = 0;
    uint32_t time = 0;
    db::DateTimeToFBTimestamp(dt, date, time);
    // Firebird's time part counts ten-thousandths of a second, so a whole-millisecond value is a
    // multiple of 10. For example, 12:34:56.789 is (45296 * 10000) + 7890 = 452967890.
    EXPECT_EQ(time % 10, 0u) << "whole milliseconds";
    // Comparing the formatted text down to milliseconds passes only if the round trip keeps the
    // same millisecond. Differences below a millisecond are not detected.
    EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", db::FBTimestampToDateTime(date, time)),
              rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt));
  }
  int32_t date = 0;
  uint32_t time = 0;
  // Subtracts 0.1 microsecond (0.0000001 s expressed in days) from midnight. The conversion must
  // carry the rounding into the date instead of producing a time of a full day.
  db::DateTimeToFBTimestamp(At(2024, 1, 1, 0, 0, 0, 0) - 0.0000001 / 86400.0, date, time);
  EXPECT_EQ(time, 0u) << "a value a hair before midnight rounds to the next day, not to 24:00";
  EXPECT_DOUBLE_EQ(db::FBTimestampToDateTime(date, time), At(2024, 1, 1, 0, 0, 0, 0));
  // An empty host gives the path alone. Otherwise the result is the host, a colon and the path,
  // and the path's own drive colon is kept.
  EXPECT_EQ(db::FBAttachString("", "/db/ev.fdb"), "/db/ev.fdb");
  EXPECT_EQ(db::FBAttachString("10.0.0.1", "C:\\Base\\Events.fdb"), "10.0.0.1:C:\\Base\\Events.fdb");
}

TEST(DbOdbc, ConnectionStringEscapesValues) {
  const std::pair<const char*, const char*> escapes[] = {
      {"plain", "plain"}, {"", "{}"},           {"a;b", "{a;b}"},
      {"p}w", "{p}}w}"},  {"{x}", "{{x}}}"},    {"with space", "{with space}"},
      {"a=b", "{a=b}"},   {"Пароль", "Пароль"},
  };
  // Values stay bare unless they are empty or contain ;, {, }, = or a blank. Such values are
  // wrapped in braces, and each } inside is doubled ("p}w" gives "{p}}w}") while { stays single.
  // Non-ASCII text passes unbraced.
  for (const auto& [value, escaped] : escapes) EXPECT_EQ(db::ODBCEscape(value), escaped) << value;
  db::TODBCParams p;
  p.Server = "sql01";
  p.Database = "Events";
  // With only Server and Database set, the string uses FreeTDS, port 1433, a trusted connection
  // and the CP1251 client charset.
  EXPECT_EQ(db::ODBCConnectionString(p),
            "DRIVER=FreeTDS;SERVER=sql01;PORT=1433;DATABASE=Events;Trusted_Connection=Yes;"
            "ClientCharset=CP1251;");
  // With OS authentication off, UID and PWD take the place of Trusted_Connection, each escaped.
  // The user name containing ";DRIVER=" stays within its braces, so it cannot start a key of its
  // own.
  p.OSAuthent = false;
  p.User = "u;DRIVER=evil";
  p.Password = "x}";
  EXPECT_EQ(db::ODBCConnectionString(p),
            "DRIVER=FreeTDS;SERVER=sql01;PORT=1433;DATABASE=Events;UID={u;DRIVER=evil};PWD={x}}};"
            "ClientCharset=CP1251;");
}

// The server's port goes into the string of its own: FreeTDS opens no socket without one.
TEST(DbOdbc, ServerTextNamesItsPort) {
  // A port follows the host after a comma (blanks allowed after it) or a colon and must be 1 to
  // 65535. When the tail is not such a port, the whole text is the host, braced only if ODBCEscape
  // requires it: "sql01,0" is braced for its comma, "sql01:-1" is not. A null port means no PORT
  // key at all.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"sql01", "sql01", "1433"},
      {"sql01,1500", "sql01", "1500"},  // the MS SQL form
      {"10.0.0.5:41433", "10.0.0.5", "41433"},
      {"sql01, 1501", "sql01", "1501"},
      {"sql01,65535", "sql01", "65535"},
      {"", "{}", "1433"},
      // Not a port: the whole text is the host, on the default port.
      {"sql01,0", "{sql01,0}", "1433"},
      {"sql01,65536", "{sql01,65536}", "1433"},
      {"sql01,x1", "{sql01,x1}", "1433"},
      {"sql01,", "{sql01,}", "1433"},
      {"sql01:-1", "sql01:-1", "1433"},
      // A named instance without a port: the driver asks the server's browser for the instance's port.
      {"sql01\\SCADA", "sql01\\SCADA", nullptr},
      {"10.0.0.5\\SQLEXPRESS", "10.0.0.5\\SQLEXPRESS", nullptr},
      {"sql01\\SCADA,1500", "sql01\\SCADA", "1500"},
      {"sql01\\SCADA:1501", "sql01\\SCADA", "1501"},
  };
  for (const auto& [server, host, port] : cases) {
    db::TODBCParams p;
    p.Server = server;
    p.Database = "Events";
    // The expected string has PORT only when the case gives a port.
    EXPECT_EQ(db::ODBCConnectionString(p),
              std::string("DRIVER=FreeTDS;SERVER=") + host + (port ? std::string(";PORT=") + port : "") +
                  ";DATABASE=Events;Trusted_Connection=Yes;ClientCharset=CP1251;")
        << server;
  }
}

// Every statement gets the query time-out of its connection (whole seconds), so a slow statement on a
// healthy server ends alone; without one the driver waits as long as the server takes.
TEST(DbOdbc, StatementsGetTheQueryTimeout) {
  // A positive QueryTimeout yields exactly one pair: SQL_ATTR_QUERY_TIMEOUT with the seconds as
  // its value. A zero timeout yields no attribute.
  db::TODBCParams p;
  p.QueryTimeout = 7;
  const std::vector<std::pair<int32_t, intptr_t>> attrs = db::ODBCStatementAttributes(p);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].first, SQL_ATTR_QUERY_TIMEOUT);
  EXPECT_EQ(attrs[0].second, 7);
  p.QueryTimeout = 0;
  EXPECT_TRUE(db::ODBCStatementAttributes(p).empty());
}

TEST(DbOdbc, ParametersMapToOdbcTypes) {
  // A null value binds with the indicator SQL_NULL_DATA, whatever its other fields.
  const db::TODBCBinding null = db::ODBCBindingFor(db::TValue());
  EXPECT_EQ(null.Indicator, SQL_NULL_DATA);

  const db::TODBCBinding i = db::ODBCBindingFor(db::TValue::Integer(-5));
  EXPECT_EQ(i.CType, SQL_C_SBIGINT);
  EXPECT_EQ(i.SqlType, SQL_BIGINT);
  int64_t iv = 0;
  // Checking the size first keeps the memcpy from reading past the buffer. Copying out also avoids
  // reading an int64 from unaligned string storage.
  ASSERT_EQ(i.Buffer.size(), sizeof iv);
  std::memcpy(&iv, i.Buffer.data(), sizeof iv);
  EXPECT_EQ(iv, -5);

  const db::TODBCBinding f = db::ODBCBindingFor(db::TValue::Float(0.25));
  EXPECT_EQ(f.CType, SQL_C_DOUBLE);
  EXPECT_EQ(f.SqlType, SQL_DOUBLE);

  // Text is bound as its bytes, with the byte count (3) as indicator.
  const db::TODBCBinding t = db::ODBCBindingFor(db::TValue::Text("abc"));
  EXPECT_EQ(t.CType, SQL_C_CHAR);
  EXPECT_EQ(t.SqlType, SQL_VARCHAR);
  EXPECT_EQ(t.Buffer, "abc");
  EXPECT_EQ(t.Indicator, 3);
  // Empty text still gets a column size of 1.
  EXPECT_EQ(db::ODBCBindingFor(db::TValue::Text("")).ColumnSize, 1u)
      << "a zero column size is refused by drivers";

  // The blob starts with a zero byte, so the indicator of 2 shows that the length comes from the
  // buffer size, not from a terminator.
  const db::TODBCBinding b = db::ODBCBindingFor(db::TValue::Blob(std::string("\0\1", 2)));
  EXPECT_EQ(b.CType, SQL_C_BINARY);
  EXPECT_EQ(b.SqlType, SQL_VARBINARY);
  EXPECT_EQ(b.Indicator, 2);

  // A date-time binds as an SQL_TIMESTAMP_STRUCT with 3 decimal digits. The fraction is in
  // nanoseconds: 789 ms gives 789000000.
  const db::TODBCBinding ts = db::ODBCBindingFor(db::TValue::DateTime(At(2024, 3, 5, 12, 34, 56, 789)));
  EXPECT_EQ(ts.CType, SQL_C_TYPE_TIMESTAMP);
  EXPECT_EQ(ts.SqlType, SQL_TYPE_TIMESTAMP);
  EXPECT_EQ(ts.DecimalDigits, 3);
  SQL_TIMESTAMP_STRUCT s{};
  ASSERT_EQ(ts.Buffer.size(), sizeof s);
  std::memcpy(&s, ts.Buffer.data(), sizeof s);
  EXPECT_EQ(s.year, 2024);
  EXPECT_EQ(s.month, 3);
  EXPECT_EQ(s.day, 5);
  EXPECT_EQ(s.hour, 12);
  EXPECT_EQ(s.minute, 34);
  EXPECT_EQ(s.second, 56);
  EXPECT_EQ(s.fraction, 789000000u) << "nanoseconds";
}

// DateTimeToODBC and ODBCToDateTime must agree to the millisecond, including 999 ms just before a
// new year.
TEST(DbOdbc, TimestampsRoundTripToTheMillisecond) {
  for (rtl::TDateTime dt : {At(2024, 3, 5, 12, 34, 56, 789), At(1999, 12, 31, 23, 59, 59, 999)}) {
    const db::TODBCTimestamp t = db::DateTimeToODBC(dt);
    EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", db::ODBCToDateTime(t)),
              rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", dt));
  }
  // A structure with no date fields set converts to day 0 of the date-time (1899-12-30). Its
  // fraction of 123456789 ns becomes 123 ms.
  db::TODBCTimestamp time_only;  // a TIME column: no date part
  time_only.hour = 6;
  time_only.fraction = 123456789;
  EXPECT_EQ(rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", db::ODBCToDateTime(time_only)),
            "1899-12-30 06:00:00.123");
}

// The host is in the reserved .invalid domain, so Open must fail and throw EDatabaseError. The
// driver's message must not carry the password. Afterwards the connection reports itself closed,
// and Ping fails without reconnecting.
TEST(DbOdbc, ConnectingWithoutAServerFailsWithTheDriversText) {
  db::TODBCParams p;
  p.Server = "sqlhost.invalid";
  p.Database = "Events";
  p.OSAuthent = false;
  p.User = "reader";
  p.Password = "TopSecret-4711";
  auto c = db::MakeODBCConnection(p);
  try {
    c->Open();
    FAIL() << "connected to nothing";
  } catch (const db::EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).find("TopSecret-4711"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c->Connected());
  EXPECT_FALSE(c->Ping());
}

}  // namespace
