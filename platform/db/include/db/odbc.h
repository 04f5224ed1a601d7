// MS SQL through unixODBC and FreeTDS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"

namespace db {

struct TODBCParams {
  std::string Driver = "FreeTDS";
  std::string Server;  // "host", "host,port" or "host:port"
  std::string Database;
  bool OSAuthent = true;  // the operating system's account; no user name or password sent
  std::string User;
  std::string Password;
  std::string CharSet = "CP1251";
  int32_t LoginTimeout = 5;  // seconds
  // Seconds a statement may run before the driver cancels it; 0: no bound.
  uint32_t QueryTimeout = 0;
};

inline constexpr uint16_t kMSSQLDefaultPort = 1433;

// A connection-string value: braced when it holds a character the syntax gives a meaning, "}" doubled.
std::string ODBCEscape(std::string_view value);
// The server text "host,port" (the MS SQL form) or "host:port" names the port; a named instance
// "host\INSTANCE" without one gets none, so that the driver asks the server for the instance's port; anything
// else is a host on the default port, which goes in, as FreeTDS's stock configuration opens no socket
// without one.
std::string ODBCConnectionString(const TODBCParams& params);
// The statement attributes (SQL_ATTR_* code, value) every statement of the connection is given.
std::vector<std::pair<int32_t, intptr_t>> ODBCStatementAttributes(const TODBCParams& params);

// How one parameter value is bound (the ODBC type codes of sql.h / sqlext.h).
struct TODBCBinding {
  int16_t CType = 0;
  int16_t SqlType = 0;
  uint64_t ColumnSize = 0;
  int16_t DecimalDigits = 0;
  std::string Buffer;     // the bytes handed to the driver
  int64_t Indicator = 0;  // length, or SQL_NULL_DATA
};
TODBCBinding ODBCBindingFor(const TValue& value);

// SQL_TIMESTAMP_STRUCT fields; the fraction is in nanoseconds, kept to the millisecond.
struct TODBCTimestamp {
  int16_t year = 0;
  uint16_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t fraction = 0;
};
TODBCTimestamp DateTimeToODBC(rtl::TDateTime dt);
rtl::TDateTime ODBCToDateTime(const TODBCTimestamp& ts);

std::unique_ptr<TConnection> MakeODBCConnection(const TODBCParams& params);

}  // namespace db
