#include "db/firebird.h"

#include <ibase.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace db {

namespace {

// Days from 1858-11-17 (the ISC epoch) to 1899-12-30 (the date-time's).
constexpr int32_t kEpochShift = 15018;
constexpr double kTimeUnitsPerDay = 864000000.0;  // ten-thousandths of a second

// Declared clean ({}) every time: a status may be checked before any call has written it, as for a blob
// of no segments.
using TStatus = ISC_STATUS[ISC_STATUS_LENGTH];

bool Failed(const TStatus& status) {
  return status[0] == 1 && status[1] != 0;
}

std::string StatusText(const TStatus& status) {
  std::string text;
  const ISC_STATUS* pv = status;
  char line[512];
  while (fb_interpret(line, sizeof line, &pv) > 0) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text.empty() ? std::string("Firebird: unknown failure") : text;
}

void Check(const TStatus& status) {
  if (Failed(status)) throw EDatabaseError(StatusText(status));
}

void AddDpbText(std::string& dpb, char tag, const std::string& value) {
  // One length byte: longer values cannot be passed and are cut.
  const size_t n = value.size() > 255 ? 255 : value.size();
  dpb += tag;
  dpb += static_cast<char>(n);
  dpb.append(value, 0, n);
}

void AddDpbInt(std::string& dpb, char tag, int32_t value) {
  dpb += tag;
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF);
}

class TXsqlda {
 public:
  explicit TXsqlda(short count) { Resize(count); }
  void Resize(short count) {
    if (count < 1) count = 1;
    bytes_.assign(XSQLDA_LENGTH(count), 0);
    da()->version = SQLDA_VERSION1;
    da()->sqln = count;
  }
  XSQLDA* da() { return reinterpret_cast<XSQLDA*>(bytes_.data()); }

 private:
  std::vector<char> bytes_;
};

// How long a server has to end a cancelled call, at most half the bound.
constexpr std::chrono::milliseconds kCancelGrace{1000};
// How often a call still blocked after its abort is interrupted.
constexpr std::chrono::milliseconds kKickEvery{200};

// Now and then a call stays blocked in the client library's poll after its abort, until something
// interrupts the poll; then the library finds the attachment gone and returns. A signal whose handler does
// nothing is that interruption. SIGURG does nothing by default, so taking it over changes nothing else; a
// process with a handler of its own keeps it, and its calls are not interrupted.
void NoKick(int) {}

bool KickSignalOurs() {
  static const bool ours = [] {
    struct sigaction old {};
    if (::sigaction(SIGURG, nullptr, &old) != 0) return false;
    if ((old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))
      return false;
    struct sigaction kick {};
    kick.sa_handler = NoKick;
    sigemptyset(&kick.sa_mask);
    // Calls that can be restarted are; poll never is, which is the point.
    kick.sa_flags = SA_RESTART;
    return ::sigaction(SIGURG, &kick, nullptr) == 0;
  }();
  return ours;
}

// Bounds each call on a remote attachment. At the bound the call is cancelled (fb_cancel_raise): a healthy
// server ends it with isc_cancelled and the connection stays usable. A call still running after the grace
// (the server does not look at the cancel in every step, a sort for one) is aborted: fb_cancel_abort closes
// the client side, the blocked call returns with an error and the connection is dead. Before that a new
// attachment tells whether the server answers at all: only one that does not is frozen. One thread per
// connection; it is woken only when a call begins while it idles, and otherwise sleeps until the next
// deadline of the call running. A call the abort did not end is interrupted until it ends.
class TCallWatch {
 public:
  TCallWatch(std::chrono::milliseconds bound, std::function<bool()> server_answers)
      : bound_(bound),
        grace_(std::min(bound / 2, kCancelGrace)),
        server_answers_(std::move(server_answers)) {}
  ~TCallWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  TCallWatch(const TCallWatch&) = delete;
  TCallWatch& operator=(const TCallWatch&) = delete;

  void Begin(isc_db_handle* db) {
    std::lock_guard lock(mutex_);
    db_ = db;
    caller_ = ::pthread_self();
    in_call_ = true;
    ++call_;
    cancelled_ = false;
    deadline_ = std::chrono::steady_clock::now() + bound_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (idle_) wake_.notify_one();
  }
  // Frozen: the call was aborted and the server answered nothing; Aborted: aborted on a server that answers.
  // Either holds for every later call too: the connection is dead.
  enum class TEnd { InTime, Cancelled, Aborted, Frozen };
  TEnd End() {
    std::lock_guard lock(mutex_);
    db_ = nullptr;
    in_call_ = false;
    if (fired_) return frozen_ ? TEnd::Frozen : TEnd::Aborted;
    return cancelled_ ? TEnd::Cancelled : TEnd::InTime;
  }
  bool Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  bool Frozen() const {
    std::lock_guard lock(mutex_);
    return fired_ && frozen_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (now < deadline_) {
        wake_.wait_until(lock, deadline_);
      } else if (db_ && !cancelled_) {
        // Under the lock: the caller cannot detach the handle meanwhile, it waits in End. The cancel only
        // sends a packet; it does not wait for the server.
        TStatus status{};
        fb_cancel_operation(status, db_, fb_cancel_raise);
        cancelled_ = true;
        deadline_ = now + grace_;
      } else if (db_) {
        // The probe waits for the server: the call may end meanwhile, and End must not wait for it.
        const uint64_t call = call_;
        lock.unlock();
        const bool answers = server_answers_();
        lock.lock();
        if (db_ && call_ == call) {
          TStatus status{};
          fb_cancel_operation(status, db_, fb_cancel_abort);
          fired_ = true;
          frozen_ = !answers;
          db_ = nullptr;
          deadline_ = std::chrono::steady_clock::now() + kKickEvery;
        }
      } else if (in_call_ && KickSignalOurs()) {
        // Aborted, and the call has not returned: under the lock, so it is still inside the library. Asked
        // only now, once the library has set up whatever signals it wants.
        ::pthread_kill(caller_, SIGURG);
        deadline_ = now + kKickEvery;
      } else {
        idle_ = true;
        wake_.wait(lock);
        idle_ = false;
      }
    }
  }

  const std::chrono::milliseconds bound_;
  const std::chrono::milliseconds grace_;
  const std::function<bool()> server_answers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  isc_db_handle* db_ = nullptr;  // the attachment of the call running and not yet aborted, if any
  pthread_t caller_{};           // the thread of the call running
  bool in_call_ = false;         // a call runs, aborted or not
  std::chrono::steady_clock::time_point deadline_{};
  uint64_t call_ = 0;       // calls begun
  bool cancelled_ = false;  // the call running was cancelled
  bool fired_ = false;      // a call was aborted: the connection is dead
  bool frozen_ = false;     // and the server did not answer a new attachment either
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Runs one library call under the watch, when there is one.
class TWatched {
 public:
  TWatched(TCallWatch* watch, isc_db_handle* db) : watch_(watch) {
    if (watch_) watch_->Begin(db);
  }
  ~TWatched() {
    if (watch_ && !ended_) watch_->End();
  }
  TWatched(const TWatched&) = delete;
  TWatched& operator=(const TWatched&) = delete;
  // Raises ETimeoutError when the bound aborted the call on a frozen server, ECancelledError when the server
  // ended it on the cancel or answers but the call had to be aborted; else the status decides.
  void Check(const TStatus& status) {
    ended_ = true;
    const TCallWatch::TEnd end = watch_ ? watch_->End() : TCallWatch::TEnd::InTime;
    if (end == TCallWatch::TEnd::Frozen) throw ETimeoutError("The server did not answer in time");
    if (end == TCallWatch::TEnd::Aborted) throw ECancelledError("The statement ran too long and was aborted");
    if (end == TCallWatch::TEnd::Cancelled && Failed(status) && status[1] == isc_cancelled)
      throw ECancelledError(StatusText(status));
    db::Check(status);
  }

 private:
  TCallWatch* watch_;
  bool ended_ = false;
};

class TFBConnection;

class TFBStatement : public TStatement {
 public:
  TFBStatement(isc_db_handle* db, isc_tr_handle* tr, TCallWatch* watch, std::string_view sql);
  ~TFBStatement() override;
  size_t ParamCount() const override { return static_cast<size_t>(in_.da()->sqld); }
  void Execute(const std::vector<TValue>& params) override;
  bool Fetch() override;
  size_t ColumnCount() const override { return static_cast<size_t>(out_.da()->sqld); }
  std::string ColumnName(size_t index) const override;
  TValue Column(size_t index) override;
  void Close() noexcept override;

 private:
  XSQLVAR& OutVar(size_t index) const;
  void BindOutput();
  std::string ReadBlob(ISC_QUAD id);
  ISC_QUAD WriteBlob(const std::string& bytes);

  // One library call on the attachment, ended by the bound when it has one.
  template <typename F>
  void Call(F f) {
    TStatus status{};
    TWatched watched(watch_, db_);
    f(status);
    watched.Check(status);
  }

  isc_db_handle* db_;
  isc_tr_handle* tr_;
  TCallWatch* watch_;
  isc_stmt_handle stmt_ = 0;
  mutable TXsqlda in_{1};
  mutable TXsqlda out_{1};
  std::vector<std::vector<char>> out_data_;
  std::vector<short> out_null_;
  int stmt_type_ = 0;
  bool cursor_open_ = false;
  bool row_pending_ = false;  // an executed procedure's one row, not yet fetched
  bool has_row_ = false;
};

TFBStatement::TFBStatement(isc_db_handle* db, isc_tr_handle* tr, TCallWatch* watch, std::string_view sql)
    : db_(db), tr_(tr), watch_(watch) {
  Call([&](TStatus& status) { isc_dsql_allocate_statement(status, db_, &stmt_); });
  const std::string text(sql);
  Call([&](TStatus& status) {
    isc_dsql_prepare(status, tr_, &stmt_, 0, text.c_str(), SQL_DIALECT_V6, out_.da());
  });
  if (out_.da()->sqld > out_.da()->sqln) {
    out_.Resize(out_.da()->sqld);
    Call([&](TStatus& status) { isc_dsql_describe(status, &stmt_, 1, out_.da()); });
  }
  Call([&](TStatus& status) { isc_dsql_describe_bind(status, &stmt_, 1, in_.da()); });
  if (in_.da()->sqld > in_.da()->sqln) {
    in_.Resize(in_.da()->sqld);
    Call([&](TStatus& status) { isc_dsql_describe_bind(status, &stmt_, 1, in_.da()); });
  }
  const char items[] = {isc_info_sql_stmt_type};
  char info[16] = {};
  Call([&](TStatus& status) { isc_dsql_sql_info(status, &stmt_, sizeof items, items, sizeof info, info); });
  if (info[0] == isc_info_sql_stmt_type) {
    const short len = static_cast<short>(isc_vax_integer(info + 1, 2));
    stmt_type_ = static_cast<int>(isc_vax_integer(info + 3, len));
  }
  BindOutput();
}

TFBStatement::~TFBStatement() {
  TStatus status{};
  TWatched watched(watch_, db_);
  if (stmt_) isc_dsql_free_statement(status, &stmt_, DSQL_drop);
}

void TFBStatement::BindOutput() {
  XSQLDA* da = out_.da();
  out_data_.assign(static_cast<size_t>(da->sqld), {});
  out_null_.assign(static_cast<size_t>(da->sqld), 0);
  for (short i = 0; i < da->sqld; ++i) {
    XSQLVAR& v = da->sqlvar[i];
    size_t size = static_cast<size_t>(v.sqllen);
    if ((v.sqltype & ~1) == SQL_VARYING) size += 2;
    out_data_[i].assign(size + 8, 0);
    v.sqldata = out_data_[i].data();
    v.sqlind = &out_null_[i];
    v.sqltype |= 1;  // always ask for the null indicator
  }
}

XSQLVAR& TFBStatement::OutVar(size_t index) const {
  if (index >= ColumnCount()) throw EDatabaseError("Column index out of range");
  return out_.da()->sqlvar[index];
}

std::string TFBStatement::ColumnName(size_t index) const {
  const XSQLVAR& v = OutVar(index);
  return std::string(v.aliasname, static_cast<size_t>(v.aliasname_length));
}

ISC_QUAD TFBStatement::WriteBlob(const std::string& bytes) {
  TStatus status{};
  isc_blob_handle blob = 0;
  ISC_QUAD id{};
  Call([&](TStatus& st) { isc_create_blob2(st, db_, tr_, &blob, &id, 0, nullptr); });
  TWatched watched(watch_, db_);
  for (size_t at = 0; at < bytes.size() && !Failed(status); at += 32768) {
    const size_t n = std::min<size_t>(32768, bytes.size() - at);
    isc_put_segment(status, &blob, static_cast<unsigned short>(n), bytes.data() + at);
  }
  TStatus close_status{};
  isc_close_blob(close_status, &blob);
  watched.Check(status);
  Check(close_status);
  return id;
}

std::string TFBStatement::ReadBlob(ISC_QUAD id) {
  TStatus status{};
  isc_blob_handle blob = 0;
  Call([&](TStatus& st) { isc_open_blob2(st, db_, tr_, &blob, &id, 0, nullptr); });
  std::string bytes;
  char buffer[32768];
  TWatched watched(watch_, db_);
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS r = isc_get_segment(status, &blob, &got, sizeof buffer, buffer);
    if (r != 0 && r != isc_segment) break;
    bytes.append(buffer, got);
  }
  const bool eof = status[1] == isc_segstr_eof;
  TStatus close_status{};
  isc_close_blob(close_status, &blob);
  const TStatus ok{};
  watched.Check(eof ? ok : status);
  return bytes;
}

void TFBStatement::Execute(const std::vector<TValue>& params) {
  CountStatementRun();
  Close();
  XSQLDA* in = in_.da();
  if (params.size() != static_cast<size_t>(in->sqld))
    throw EDatabaseError("The statement takes " + std::to_string(in->sqld) + " parameters, " +
                         std::to_string(params.size()) + " given");
  std::vector<std::vector<char>> data(params.size());
  std::vector<short> nulls(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    XSQLVAR& v = in->sqlvar[i];
    const TValue& p = params[i];
    const short described = static_cast<short>(v.sqltype & ~1);
    v.sqlind = &nulls[i];
    auto put = [&](const void* bytes, size_t n) {
      data[i].assign(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + n);
      data[i].resize(n + 8);
      v.sqldata = data[i].data();
    };
    switch (p.Kind()) {
      case TFieldKind::Null: {
        nulls[i] = -1;
        data[i].assign(static_cast<size_t>(v.sqllen) + 8, 0);
        v.sqldata = data[i].data();
        v.sqltype = static_cast<short>(described | 1);
        break;
      }
      case TFieldKind::Integer: {
        const int64_t x = p.AsInteger();
        v.sqltype = SQL_INT64 | 1;
        v.sqllen = 8;
        v.sqlscale = 0;
        put(&x, 8);
        break;
      }
      case TFieldKind::Float: {
        const double x = p.AsFloat();
        v.sqltype = SQL_DOUBLE | 1;
        v.sqllen = 8;
        v.sqlscale = 0;
        put(&x, 8);
        break;
      }
      case TFieldKind::Text: {
        const std::string& t = p.Bytes();
        if (t.size() > 32767) throw EDatabaseError("Text parameter too long");
        if (described != SQL_TEXT && described != SQL_VARYING) v.sqlsubtype = 0;
        v.sqltype = SQL_TEXT | 1;
        v.sqllen = static_cast<short>(t.size());
        v.sqlscale = 0;
        put(t.data(), t.size());
        break;
      }
      case TFieldKind::DateTime: {
        ISC_TIMESTAMP ts{};
        int32_t date = 0;
        uint32_t time = 0;
        DateTimeToFBTimestamp(p.AsDateTime(), date, time);
        ts.timestamp_date = date;
        ts.timestamp_time = time;
        v.sqltype = SQL_TIMESTAMP | 1;
        v.sqllen = sizeof ts;
        v.sqlscale = 0;
        put(&ts, sizeof ts);
        break;
      }
      case TFieldKind::Blob: {
        const ISC_QUAD id = WriteBlob(p.Bytes());
        v.sqltype = SQL_BLOB | 1;
        v.sqllen = sizeof id;
        put(&id, sizeof id);
        break;
      }
    }
  }
  XSQLDA* in_da = params.empty() ? nullptr : in;
  if (stmt_type_ == isc_info_sql_stmt_exec_procedure && out_.da()->sqld > 0) {
    Call([&](TStatus& status) { isc_dsql_execute2(status, tr_, &stmt_, SQL_DIALECT_V6, in_da, out_.da()); });
    row_pending_ = true;
  } else {
    Call([&](TStatus& status) { isc_dsql_execute(status, tr_, &stmt_, SQL_DIALECT_V6, in_da); });
    cursor_open_ = stmt_type_ == isc_info_sql_stmt_select || stmt_type_ == isc_info_sql_stmt_select_for_upd;
  }
}

bool TFBStatement::Fetch() {
  if (row_pending_) {
    row_pending_ = false;
    has_row_ = true;
    return true;
  }
  has_row_ = false;
  if (!cursor_open_) return false;
  TStatus status{};
  TWatched watched(watch_, db_);
  const ISC_STATUS r = isc_dsql_fetch(status, &stmt_, SQL_DIALECT_V6, out_.da());
  if (r == 100) {
    const TStatus end{};
    watched.Check(end);
    Close();
    return false;
  }
  watched.Check(status);
  has_row_ = true;
  return true;
}

TValue TFBStatement::Column(size_t index) {
  XSQLVAR& v = OutVar(index);
  if (!has_row_) throw EDatabaseError("No current row");
  if (v.sqlind && *v.sqlind < 0) return TValue();
  const char* d = v.sqldata;
  auto scaled = [&](int64_t x) {
    if (v.sqlscale >= 0) return TValue::Integer(x * static_cast<int64_t>(std::pow(10.0, v.sqlscale)));
    return TValue::Float(static_cast<double>(x) * std::pow(10.0, v.sqlscale));
  };
  switch (v.sqltype & ~1) {
    case SQL_TEXT: {
      std::string t(d, static_cast<size_t>(v.sqllen));
      while (!t.empty() && t.back() == ' ') t.pop_back();
      return TValue::Text(std::move(t));
    }
    case SQL_VARYING: {
      unsigned short n = 0;
      std::memcpy(&n, d, 2);
      return TValue::Text(std::string(d + 2, n));
    }
    case SQL_SHORT: {
      int16_t x;
      std::memcpy(&x, d, 2);
      return scaled(x);
    }
    case SQL_LONG: {
      int32_t x;
      std::memcpy(&x, d, 4);
      return scaled(x);
    }
    case SQL_INT64: {
      int64_t x;
      std::memcpy(&x, d, 8);
      return scaled(x);
    }
    case SQL_FLOAT: {
      float x;
      std::memcpy(&x, d, 4);
      return TValue::Float(x);
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double x;
      std::memcpy(&x, d, 8);
      return TValue::Float(x);
    }
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP ts;
      std::memcpy(&ts, d, sizeof ts);
      return TValue::DateTime(FBTimestampToDateTime(ts.timestamp_date, ts.timestamp_time));
    }
    case SQL_TYPE_DATE: {
      ISC_DATE x;
      std::memcpy(&x, d, sizeof x);
      return TValue::DateTime(FBTimestampToDateTime(x, 0));
    }
    case SQL_TYPE_TIME: {
      ISC_TIME x;
      std::memcpy(&x, d, sizeof x);
      return TValue::DateTime(x / kTimeUnitsPerDay);
    }
    case SQL_BOOLEAN:
      return TValue::Integer(*d ? 1 : 0);
    case SQL_BLOB: {
      ISC_QUAD id;
      std::memcpy(&id, d, sizeof id);
      std::string bytes = ReadBlob(id);
      return v.sqlsubtype == 1 ? TValue::Text(std::move(bytes)) : TValue::Blob(std::move(bytes));
    }
    default:
      throw EDatabaseError("Unsupported column type " + std::to_string(v.sqltype & ~1));
  }
}

void TFBStatement::Close() noexcept {
  row_pending_ = false;
  has_row_ = false;
  if (!cursor_open_) return;
  cursor_open_ = false;
  TStatus status{};
  TWatched watched(watch_, db_);
  isc_dsql_free_statement(status, &stmt_, DSQL_close);
}

class TFBConnection : public TConnection {
 public:
  explicit TFBConnection(TFBParams params) : params_(std::move(params)) {
    // Only a remote attachment can be aborted; the embedded engine has no server to freeze.
    if (!params_.Host.empty() && params_.CallTimeout > 0)
      watch_ = std::make_unique<TCallWatch>(std::chrono::milliseconds(params_.CallTimeout),
                                            [this] { return ServerAnswers(); });
  }
  ~TFBConnection() override { Close(); }
  void Open() override;
  void Close() noexcept override;
  // An aborted attachment is gone, whatever its handle says.
  bool Connected() const override { return db_ != 0 && !(watch_ && watch_->Fired()); }
  bool Ping() noexcept override;
  bool TimedOut() const noexcept override { return watch_ && watch_->Frozen(); }
  void StartTransaction() override;
  void Commit() override;
  void Rollback() noexcept override;
  bool InTransaction() const override { return tr_ != 0; }
  std::unique_ptr<TStatement> Prepare(std::string_view sql) override;

 private:
  // A new attachment within a second; the watch's probe of a server whose call outran the cancel.
  bool ServerAnswers() const noexcept;
  std::string Dpb(int32_t connect_timeout) const;

  TFBParams params_;
  std::unique_ptr<TCallWatch> watch_;
  isc_db_handle db_ = 0;
  isc_tr_handle tr_ = 0;
};

std::string TFBConnection::Dpb(int32_t connect_timeout) const {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  AddDpbText(dpb, isc_dpb_user_name, params_.User);
  AddDpbText(dpb, isc_dpb_password, params_.Password);
  if (!params_.CharSet.empty()) AddDpbText(dpb, isc_dpb_lc_ctype, params_.CharSet);
  if (connect_timeout > 0) AddDpbInt(dpb, isc_dpb_connect_timeout, connect_timeout);
  return dpb;
}

bool TFBConnection::ServerAnswers() const noexcept {
  try {
    const std::string dpb = Dpb(1);
    const std::string attach = FBAttachString(params_.Host, params_.Database);
    TStatus status{};
    isc_db_handle db = 0;
    isc_attach_database(status, 0, attach.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
    if (Failed(status)) return false;
    isc_detach_database(status, &db);
    return true;
  } catch (...) {
    return false;
  }
}

void TFBConnection::Open() {
  Close();
  int32_t connect_timeout = params_.ConnectTimeout;
  if (watch_) {
    // Whole seconds, at least one: a frozen server accepts the socket and then answers nothing.
    const int32_t bound = (params_.CallTimeout + 999) / 1000;
    if (connect_timeout <= 0 || bound < connect_timeout) connect_timeout = bound;
  }
  const std::string dpb = Dpb(connect_timeout);
  const std::string attach = FBAttachString(params_.Host, params_.Database);
  TStatus status{};
  isc_attach_database(status, 0, attach.c_str(), &db_, static_cast<short>(dpb.size()), dpb.data());
  if (Failed(status)) {
    db_ = 0;
    throw EDatabaseError(StatusText(status));
  }
}

void TFBConnection::Close() noexcept {
  TStatus status{};
  TWatched watched(watch_.get(), &db_);
  if (tr_) {
    isc_rollback_transaction(status, &tr_);
    tr_ = 0;
  }
  if (db_) {
    isc_detach_database(status, &db_);
    db_ = 0;  // a lost connection cannot be detached cleanly; the handle is gone either way
  }
}

bool TFBConnection::Ping() noexcept {
  if (!db_) return false;
  TStatus status{};
  TWatched watched(watch_.get(), &db_);
  fb_ping(status, &db_);
  try {
    watched.Check(status);
    return true;
  } catch (const EDatabaseError&) {
    return false;
  }
}

void TFBConnection::StartTransaction() {
  if (!db_) throw EDatabaseError("Not connected");
  if (tr_) throw EDatabaseError("A transaction is already active");
  static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                             isc_tpb_nowait};
  try {
    TStatus status{};
    TWatched watched(watch_.get(), &db_);
    isc_start_transaction(status, &tr_, 1, &db_, static_cast<unsigned short>(sizeof tpb), tpb);
    watched.Check(status);
  } catch (const EDatabaseError&) {
    tr_ = 0;
    throw;
  }
}

void TFBConnection::Commit() {
  if (!tr_) throw EDatabaseError("No active transaction");
  try {
    TStatus status{};
    TWatched watched(watch_.get(), &db_);
    isc_commit_transaction(status, &tr_);
    watched.Check(status);
  } catch (const EDatabaseError&) {
    Rollback();
    throw;
  }
  tr_ = 0;
}

void TFBConnection::Rollback() noexcept {
  if (!tr_) return;
  TStatus status{};
  TWatched watched(watch_.get(), &db_);
  isc_rollback_transaction(status, &tr_);
  tr_ = 0;
}

std::unique_ptr<TStatement> TFBConnection::Prepare(std::string_view sql) {
  if (!db_) throw EDatabaseError("Not connected");
  if (!tr_) throw EDatabaseError("No active transaction");
  return std::make_unique<TFBStatement>(&db_, &tr_, watch_.get(), sql);
}

}  // namespace

std::string FBAttachString(const std::string& host, const std::string& database) {
  return host.empty() ? database : host + ":" + database;
}

rtl::TDateTime FBTimestampToDateTime(int32_t date, uint32_t time) {
  return static_cast<double>(date - kEpochShift) + time / kTimeUnitsPerDay;
}

void DateTimeToFBTimestamp(rtl::TDateTime dt, int32_t& date, uint32_t& time) {
  double day = std::floor(dt);
  int64_t ms = std::llround((dt - day) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    day += 1;
  }
  date = static_cast<int32_t>(day) + kEpochShift;
  time = static_cast<uint32_t>(ms * 10);
}

std::unique_ptr<TConnection> MakeFBConnection(const TFBParams& params) {
  return std::make_unique<TFBConnection>(params);
}

}  // namespace db
