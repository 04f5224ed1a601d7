/*
 * Wraps the ODBC C API behind the TConnection and TStatement interfaces. A connection allocates an
 * environment and a connection handle, connects with a string built from TODBCParams, and passes
 * its connection handle and params to each statement it prepares. A statement is prepared once.
 * Each Execute binds positional TValues converted by ODBCBindingFor, runs the statement and
 * records the result columns' names and SQL types. Fetch then advances rows, and Column reads the
 * current row's value into a TValue chosen by the recorded type. Every checked ODBC call goes
 * through Check, which turns a failure into EDatabaseError carrying the driver's diagnostic text.
 */
#include "db/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace db {

namespace {

// Deleters for std::unique_ptr<void, ...>, so each handle is freed on every exit path, including
// when Check throws partway through Open or the statement constructor.
struct TEnvCloser {
  void operator()(void* h) const noexcept { SQLFreeHandle(SQL_HANDLE_ENV, h); }
};
// Disconnects before freeing, because ODBC will not free a connection handle that is still
// connected.
struct TDbcCloser {
  void operator()(void* h) const noexcept {
    SQLDisconnect(h);
    SQLFreeHandle(SQL_HANDLE_DBC, h);
  }
};
struct TStmtCloser {
  void operator()(void* h) const noexcept { SQLFreeHandle(SQL_HANDLE_STMT, h); }
};

// Reads diagnostic records numbered from 1 until SQLGetDiagRec stops returning SQL_SUCCESS, and
// joins them as "SQLSTATE: message", one per line. A record that would be truncated returns
// SQL_SUCCESS_WITH_INFO, so it also ends the loop.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLCHAR message[1024];
  SQLSMALLINT length = 0;
  for (SQLSMALLINT i = 1;
       SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length) == SQL_SUCCESS; ++i) {
    if (!text.empty()) text += "\n";
    text += reinterpret_cast<const char*>(state);
    text += ": ";
    text += reinterpret_cast<const char*>(message);
  }
  return text.empty() ? std::string("ODBC: unknown failure") : text;
}

// SQL_SUCCESS_WITH_INFO counts as success, so warnings are dropped. SQL_NO_DATA throws, so callers
// that expect it must test for it before calling Check.
void Check(SQLRETURN r, SQLSMALLINT type, SQLHANDLE handle) {
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) throw EDatabaseError(Diagnostics(type, handle));
}

class TODBCStatement : public TStatement {
 public:
  // Allocation failure is diagnosed on the connection handle, since no statement handle exists
  // yet. Once stmt_ owns h, any later throw frees it.
  TODBCStatement(SQLHDBC dbc, const TODBCParams& params, std::string_view sql) {
    SQLHANDLE h = nullptr;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h), SQL_HANDLE_DBC, dbc);
    stmt_.reset(h);
    // Attributes are set before SQLPrepare, so the query timeout applies to every execution.
    for (const auto& [attr, value] : ODBCStatementAttributes(params))
      Check(SQLSetStmtAttr(h, attr, reinterpret_cast<SQLPOINTER>(value), 0), SQL_HANDLE_STMT, h);
    // Copied because a string_view need not be zero-terminated, and SQL_NTS makes the driver read
    // up to a terminator.
    const std::string text(sql);
    Check(SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS),
          SQL_HANDLE_STMT, h);
    SQLSMALLINT n = 0;
    Check(SQLNumParams(h, &n), SQL_HANDLE_STMT, h);
    // Fixes the exact number of values Execute will accept.
    params_ = static_cast<size_t>(n);
  }
  size_t ParamCount() const override { return params_; }
  // The counter rises before any check, so failed runs are counted too. Close discards a cursor
  // left open by the previous run.
  void Execute(const std::vector<TValue>& params) override {
    CountStatementRun();
    Close();
    if (params.size() != params_) throw EDatabaseError("Parameter count mismatch");
    // Bindings and indicators are members because ODBC keeps their addresses and reads them during
    // SQLExecute.
    bindings_.clear();
    for (const auto& p : params) bindings_.push_back(ODBCBindingFor(p));
    for (size_t i = 0; i < bindings_.size(); ++i) {
      TODBCBinding& b = bindings_[i];
      // Resizing to the same size after the first pass never reallocates, so the indicator
      // addresses bound earlier stay valid.
      indicators_.resize(bindings_.size());
      indicators_[i] = static_cast<SQLLEN>(b.Indicator);
      // An empty buffer is passed as a null pointer; for a NULL value the indicator SQL_NULL_DATA
      // tells the driver there is no data.
      Check(
          SQLBindParameter(stmt_.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, b.CType, b.SqlType,
                           b.ColumnSize, b.DecimalDigits, b.Buffer.empty() ? nullptr : b.Buffer.data(),
                           static_cast<SQLLEN>(b.Buffer.size()), &indicators_[i]),
          SQL_HANDLE_STMT, stmt_.get());
    }
    Check(SQLExecute(stmt_.get()), SQL_HANDLE_STMT, stmt_.get());
    SQLSMALLINT cols = 0;
    Check(SQLNumResultCols(stmt_.get(), &cols), SQL_HANDLE_STMT, stmt_.get());
    names_.clear();
    types_.clear();
    // ODBC columns are numbered from 1. A name longer than 255 bytes comes back cut, and Check
    // accepts the truncation warning.
    for (SQLSMALLINT c = 1; c <= cols; ++c) {
      SQLCHAR name[256];
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      Check(SQLDescribeCol(stmt_.get(), c, name, sizeof name, &name_len, &type, &size, &digits, &nullable),
            SQL_HANDLE_STMT, stmt_.get());
      names_.emplace_back(reinterpret_cast<const char*>(name));
      types_.push_back(type);
    }
    // A statement without a result set, such as an UPDATE, leaves open_ false, so Fetch returns
    // false at once.
    open_ = cols > 0;
  }
  bool Fetch() override {
    if (!open_) return false;
    const SQLRETURN r = SQLFetch(stmt_.get());
    // On the end of the rows the cursor is closed, so later Fetch calls return false without
    // calling the driver.
    if (r == SQL_NO_DATA) {
      Close();
      return false;
    }
    Check(r, SQL_HANDLE_STMT, stmt_.get());
    return true;
  }
  size_t ColumnCount() const override { return names_.size(); }
  std::string ColumnName(size_t index) const override { return names_.at(index); }
  // index is 0-based and bounds-checked by types_.at. The type recorded at Execute decides the C
  // type the driver converts to.
  TValue Column(size_t index) override {
    const auto col = static_cast<SQLUSMALLINT>(index + 1);
    SQLLEN ind = 0;
    switch (types_.at(index)) {
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
      case SQL_BIT: {
        int64_t x = 0;
        Check(SQLGetData(stmt_.get(), col, SQL_C_SBIGINT, &x, sizeof x, &ind), SQL_HANDLE_STMT, stmt_.get());
        return ind == SQL_NULL_DATA ? TValue() : TValue::Integer(x);
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
      // NUMERIC and DECIMAL are read as double, so digits beyond double precision are lost.
      case SQL_NUMERIC:
      case SQL_DECIMAL: {
        double x = 0;
        Check(SQLGetData(stmt_.get(), col, SQL_C_DOUBLE, &x, sizeof x, &ind), SQL_HANDLE_STMT, stmt_.get());
        return ind == SQL_NULL_DATA ? TValue() : TValue::Float(x);
      }
      case SQL_TYPE_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME: {
        SQL_TIMESTAMP_STRUCT ts{};
        // Date, time and timestamp columns are all read as a timestamp struct. ODBCToDateTime maps
        // zero date parts to 1899-12-30.
        Check(SQLGetData(stmt_.get(), col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_HANDLE_STMT,
              stmt_.get());
        if (ind == SQL_NULL_DATA) return TValue();
        TODBCTimestamp t{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, ts.fraction};
        return TValue::DateTime(ODBCToDateTime(t));
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        return ReadChunks(col, SQL_C_BINARY, false);
      default:
        // Every type not listed above is read as character data.
        return ReadChunks(col, SQL_C_CHAR, true);
    }
  }
  // SQL_CLOSE closes only the cursor. The prepared statement and its bindings stay, so Execute can
  // run again.
  void Close() noexcept override {
    if (open_) SQLFreeStmt(stmt_.get(), SQL_CLOSE);
    open_ = false;
  }

 private:
  // Calls SQLGetData repeatedly. SQL_SUCCESS_WITH_INFO means the chunk was truncated and more
  // remains, SQL_SUCCESS marks the last chunk, and SQL_NO_DATA means nothing is left.
  TValue ReadChunks(SQLUSMALLINT col, SQLSMALLINT ctype, bool text) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      SQLLEN ind = 0;
      const SQLRETURN r = SQLGetData(stmt_.get(), col, ctype, buffer, sizeof buffer, &ind);
      if (r == SQL_NO_DATA) break;
      Check(r, SQL_HANDLE_STMT, stmt_.get());
      if (ind == SQL_NULL_DATA) return TValue();
      // A character chunk ends in a terminating zero the length does not count.
      const size_t room = text ? sizeof buffer - 1 : sizeof buffer;
      // ind is the length still remaining, or SQL_NO_TOTAL. For example, 10000 text bytes arrive
      // as 4095, then 4095, then a final chunk with ind 1810, which ends on SQL_SUCCESS.
      const size_t got =
          (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room) ? room : static_cast<size_t>(ind);
      bytes.append(buffer, got);
      if (r == SQL_SUCCESS) break;
    }
    return text ? TValue::Text(std::move(bytes)) : TValue::Blob(std::move(bytes));
  }

  std::unique_ptr<void, TStmtCloser> stmt_;
  size_t params_ = 0;
  std::vector<TODBCBinding> bindings_;
  std::vector<SQLLEN> indicators_;
  std::vector<std::string> names_;
  // The ODBC SQL type code of each column of the current result, indexed like names_.
  std::vector<SQLSMALLINT> types_;
  bool open_ = false;
};

class TODBCConnection : public TConnection {
 public:
  explicit TODBCConnection(TODBCParams params) : params_(std::move(params)) {}
  ~TODBCConnection() override { Close(); }
  // Close comes first, so reopening drops the old handles. The ODBC version must be set on the
  // environment before a connection handle is allocated from it.
  void Open() override {
    Close();
    SQLHANDLE env = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
      throw EDatabaseError("ODBC: no environment");
    std::unique_ptr<void, TEnvCloser> env_holder(env);
    Check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          SQL_HANDLE_ENV, env);
    SQLHANDLE dbc = nullptr;
    Check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_HANDLE_ENV, env);
    // Until the connect succeeds, the handle is freed without SQLDisconnect, since it is not
    // connected yet.
    auto free_dbc = [](SQLHANDLE h) { SQLFreeHandle(SQL_HANDLE_DBC, h); };
    std::unique_ptr<void, decltype(free_dbc)> dbc_holder(dbc, free_dbc);
    // The result is not checked; a driver that ignores the login timeout still gets to connect.
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(params_.LoginTimeout)), 0);
    const std::string text = ODBCConnectionString(params_);
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    const SQLRETURN r =
        SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS,
                         out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
    Check(r, SQL_HANDLE_DBC, dbc);
    // Ownership moves to dbc_, whose deleter disconnects. Members are destroyed in reverse order,
    // so dbc_ goes before env_, as Close also does.
    dbc_holder.release();
    dbc_.reset(dbc);
    env_ = std::move(env_holder);
    // Read-only access and read-committed isolation are requested without checking the result, so
    // a driver that refuses either still leaves the connection open.
    SQLSetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
    SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(SQL_TXN_READ_COMMITTED), 0);
  }
  void Close() noexcept override {
    dbc_.reset();
    env_.reset();
    in_transaction_ = false;
  }
  bool Connected() const override { return dbc_ != nullptr; }
  bool Ping() noexcept override {
    if (!dbc_) return false;
    // Starts as dead, so a failed attribute call also makes Ping return false.
    SQLUINTEGER dead = SQL_CD_TRUE;
    const SQLRETURN r = SQLGetConnectAttr(dbc_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return SQL_SUCCEEDED(r) && dead == SQL_CD_FALSE;
  }
  void StartTransaction() override {
    if (!dbc_) throw EDatabaseError("Not connected");
    Check(SQLSetConnectAttr(dbc_.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                            0),
          SQL_HANDLE_DBC, dbc_.get());
    in_transaction_ = true;
  }
  void Commit() override { End(SQL_COMMIT); }
  // Errors are swallowed to keep noexcept. End has already cleared the flag before calling the
  // driver.
  void Rollback() noexcept override {
    try {
      End(SQL_ROLLBACK);
    } catch (...) {
      in_transaction_ = false;
    }
  }
  bool InTransaction() const override { return in_transaction_; }
  std::unique_ptr<TStatement> Prepare(std::string_view sql) override {
    if (!dbc_) throw EDatabaseError("Not connected");
    // Passing params_ gives each statement the configured query timeout.
    return std::make_unique<TODBCStatement>(dbc_.get(), params_, sql);
  }

 private:
  void End(SQLSMALLINT how) {
    // Does nothing without an open transaction. The flag is cleared before SQLEndTran, so a failed
    // commit also leaves InTransaction false.
    if (!in_transaction_ || !dbc_) return;
    in_transaction_ = false;
    Check(SQLEndTran(SQL_HANDLE_DBC, dbc_.get(), how), SQL_HANDLE_DBC, dbc_.get());
  }

  TODBCParams params_;
  std::unique_ptr<void, TEnvCloser> env_;
  std::unique_ptr<void, TDbcCloser> dbc_;
  bool in_transaction_ = false;
};

// port 0: none to send, for a named instance ("host\INSTANCE") whose port the driver looks up itself.
void ODBCServerPort(std::string_view server, std::string& host, uint16_t& port) {
  host = std::string(server);
  // A backslash marks a named instance, which gets port 0; anything else starts with the default
  // port.
  port = server.find('\\') == std::string_view::npos ? kMSSQLDefaultPort : 0;
  // The last ',' or ':' splits off a port. "db01, 1500" gives host "db01" and port 1500;
  // "db01:abc" stays whole as host with the default port.
  const size_t at = server.find_last_of(",:");
  if (at == std::string_view::npos) return;
  std::string_view digits = server.substr(at + 1);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Unless the rest is a whole number from 1 to 65535, the whole server text stays the host.
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return;
  host = std::string(server.substr(0, at));
  port = static_cast<uint16_t>(value);
}

}  // namespace

// A non-empty value with none of the listed characters passes as is. Any other value is wrapped in
// braces with each '}' doubled: "p}w;d" becomes "{p}}w;d}", and an empty value becomes "{}".
std::string ODBCEscape(std::string_view value) {
  const bool plain = value.find_first_of(";{}=[]()?,*!@ \t") == std::string_view::npos && !value.empty();
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string ODBCConnectionString(const TODBCParams& p) {
  std::string host;
  uint16_t port = 0;
  ODBCServerPort(p.Server, host, port);
  std::string s = "DRIVER=" + ODBCEscape(p.Driver) + ";SERVER=" + ODBCEscape(host) + ";";
  // PORT is emitted only for a nonzero port, so a named instance is left for the driver to
  // resolve.
  if (port != 0) s += "PORT=" + std::to_string(port) + ";";
  s += "DATABASE=" + ODBCEscape(p.Database) + ";";
  // With OS authentication, no user or password is sent.
  if (p.OSAuthent)
    s += "Trusted_Connection=Yes;";
  else
    s += "UID=" + ODBCEscape(p.User) + ";PWD=" + ODBCEscape(p.Password) + ";";
  if (!p.CharSet.empty()) s += "ClientCharset=" + ODBCEscape(p.CharSet) + ";";
  return s;
}

std::vector<std::pair<int32_t, intptr_t>> ODBCStatementAttributes(const TODBCParams& params) {
  std::vector<std::pair<int32_t, intptr_t>> attrs;
  // Only a positive timeout is set; zero or less keeps the driver's default.
  if (params.QueryTimeout > 0)
    attrs.emplace_back(SQL_ATTR_QUERY_TIMEOUT, static_cast<intptr_t>(params.QueryTimeout));
  return attrs;
}

TODBCBinding ODBCBindingFor(const TValue& value) {
  TODBCBinding b;
  // Copies the value's bytes into the binding's own buffer and sets the indicator to their length,
  // so text needs no terminator.
  auto put = [&b](const void* bytes, size_t n) {
    b.Buffer.assign(static_cast<const char*>(bytes), n);
    b.Indicator = static_cast<int64_t>(n);
  };
  switch (value.Kind()) {
    case TFieldKind::Null:
      b.CType = SQL_C_CHAR;
      b.SqlType = SQL_VARCHAR;
      b.ColumnSize = 1;
      // A NULL value has no buffer; the null indicator alone carries it.
      b.Indicator = SQL_NULL_DATA;
      break;
    case TFieldKind::Integer: {
      const int64_t x = value.AsInteger();
      b.CType = SQL_C_SBIGINT;
      b.SqlType = SQL_BIGINT;
      // 19 is the digit count of the largest int64, 9223372036854775807.
      b.ColumnSize = 19;
      put(&x, sizeof x);
      break;
    }
    case TFieldKind::Float: {
      const double x = value.AsFloat();
      b.CType = SQL_C_DOUBLE;
      b.SqlType = SQL_DOUBLE;
      b.ColumnSize = 15;
      put(&x, sizeof x);
      break;
    }
    case TFieldKind::Text:
      b.CType = SQL_C_CHAR;
      b.SqlType = SQL_VARCHAR;
      // A column size of 0 is replaced by 1 for empty text or bytes.
      b.ColumnSize = value.Bytes().empty() ? 1 : value.Bytes().size();
      put(value.Bytes().data(), value.Bytes().size());
      break;
    case TFieldKind::DateTime: {
      const TODBCTimestamp t = DateTimeToODBC(value.AsDateTime());
      SQL_TIMESTAMP_STRUCT ts{t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction};
      b.CType = SQL_C_TYPE_TIMESTAMP;
      b.SqlType = SQL_TYPE_TIMESTAMP;
      b.ColumnSize = 23;  // "yyyy-mm-dd hh:mm:ss.fff"
      b.DecimalDigits = 3;
      put(&ts, sizeof ts);
      break;
    }
    case TFieldKind::Blob:
      b.CType = SQL_C_BINARY;
      b.SqlType = SQL_VARBINARY;
      b.ColumnSize = value.Bytes().empty() ? 1 : value.Bytes().size();
      put(value.Bytes().data(), value.Bytes().size());
      break;
  }
  return b;
}

TODBCTimestamp DateTimeToODBC(rtl::TDateTime dt) {
  const rtl::TSystemTime st = rtl::DecodeDateTime(dt);
  TODBCTimestamp t;
  t.year = static_cast<int16_t>(st.Year);
  t.month = st.Month;
  t.day = st.Day;
  t.hour = st.Hour;
  t.minute = st.Minute;
  t.second = st.Second;
  // ODBC counts the fraction in nanoseconds: 250 ms becomes 250000000.
  t.fraction = static_cast<uint32_t>(st.Milliseconds) * 1000000u;
  return t;
}

rtl::TDateTime ODBCToDateTime(const TODBCTimestamp& ts) {
  rtl::TSystemTime st;
  // A zero year, month or day, as for a time-only value, becomes 1899-12-30.
  st.Year = static_cast<uint16_t>(ts.year == 0 ? 1899 : ts.year);
  st.Month = ts.month == 0 ? 12 : ts.month;
  st.Day = ts.day == 0 ? 30 : ts.day;
  st.Hour = ts.hour;
  st.Minute = ts.minute;
  st.Second = ts.second;
  // Rounds nanoseconds to the nearest millisecond. 999600000 rounds to 1000, which is clamped to
  // 999 so the value does not reach the next second.
  st.Milliseconds = static_cast<uint16_t>((ts.fraction + 500000u) / 1000000u);
  if (st.Milliseconds > 999) st.Milliseconds = 999;
  return rtl::EncodeDateTime(st);
}

std::unique_ptr<TConnection> MakeODBCConnection(const TODBCParams& params) {
  // The connection keeps its own copy of params and is not connected until Open is called.
  return std::make_unique<TODBCConnection>(params);
}

}  // namespace db
