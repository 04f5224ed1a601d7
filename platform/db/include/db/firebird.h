// Firebird through its client library (the ISC API of libfbclient). An attach string without a host
// opens the file in-process through the embedded engine, or through a local server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/connection.h"

namespace db {

struct TFBParams {
  std::string Host;      // empty: no host in the attach string
  std::string Database;  // the file path as the server sees it
  std::string User;
  std::string Password;
  std::string CharSet = "WIN1251";
  int32_t ConnectTimeout = 5;  // seconds; 0: the library's default
  // Milliseconds a call on a connection to a server may take before it is cancelled (ECancelledError, the
  // connection stays). A call the server has not ended a second later (at most half the bound) is aborted
  // and the connection dies: ECancelledError still when a new attachment is answered, else ETimeoutError
  // (the server is frozen, TimedOut). 0: no bound. The connect takes at most the bound too.
  int32_t CallTimeout = 0;
};

// "host:path", or the path alone for an empty host (port 3050, the client's default).
std::string FBAttachString(const std::string& host, const std::string& database);

// ISC timestamps count days since 1858-11-17 and ten-thousandths of a second; milliseconds are kept.
rtl::TDateTime FBTimestampToDateTime(int32_t date, uint32_t time);
void DateTimeToFBTimestamp(rtl::TDateTime dt, int32_t& date, uint32_t& time);

std::unique_ptr<TConnection> MakeFBConnection(const TFBParams& params);

}  // namespace db
