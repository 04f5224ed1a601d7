/*
 * Builds and keeps the events database connections. Each configuration, Firebird or MS SQL, fills
 * its set's parameter list and opens it; TADConnection::Open turns that list into driver
 * parameters and a driver connection. UseOrReconnect reuses a connection that answers a ping,
 * drops a timed-out one and forgets an aborted one. Otherwise it reconnects at most once per 30
 * seconds, measured from LastAttempt, which TAttemptStamp writes when each attempt ends.
 * GetDBConnection tries the main set before the reserve, a Firebird connect is followed by a probe
 * of the events table's columns into SchemaLevel, and stored user names and passwords are turned
 * back into plain text by two keyed schemes.
 */
#include "Anydacset.h"

#include <atomic>
#include <cmath>

#include "Checkconntofbsrv.h"
#include "Settings.h"
#include "Stationid.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// The least gap, in milliseconds, between the end of one attempt and the start of the next;
// UseOrReconnect compares it with LastAttempt.
constexpr int64_t kReconnectMs = 30000;

// Null means the real UTC clock; SetAnyDACClock stores with release and NowUTC loads with acquire,
// so a swap from another thread is seen whole.
std::atomic<rtl::TDateTime (*)()> clock_source{nullptr};

// Every non-zero LastAttempt and the throttle's "now" come from here, so a replaced clock moves
// both together.
rtl::TDateTime NowUTC() {
  auto f = clock_source.load(std::memory_order_acquire);
  return f ? f() : rtl::NowUTC();
}

// Stamps LastAttempt when the attempt ends, whatever its outcome.
class TAttemptStamp {
 public:
  // The stamp holds a reference, so it must not outlive the set it stamps.
  explicit TAttemptStamp(TAnyDACSet& set) : set_(set) {}
  // Being a destructor, it also runs while a throw from Close, the server check or Open unwinds,
  // before Connect's catch turns the throw into false; a failed attempt therefore starts the wait
  // too.
  ~TAttemptStamp() { set_.LastAttempt = NowUTC(); }
  TAttemptStamp(const TAttemptStamp&) = delete;
  TAttemptStamp& operator=(const TAttemptStamp&) = delete;

 private:
  TAnyDACSet& set_;
};

// Upper-case digits for ScrambleCredential; HexDigit reads either case back.
const char kHex[] = "0123456789ABCDEF";

// Returns -1 for any other character; UnscrambleCredential counts that digit as 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16-bit key of character i: two key bytes and the position, so equal characters differ.
uint16_t XorKey(const AnsiString& key, size_t i) {
  // The modulo below repeats a key shorter than the text; this check also keeps it from dividing
  // by zero.
  if (key.empty()) return 0;
  const auto a = static_cast<uint8_t>(key[i % key.size()]);
  const auto b = static_cast<uint8_t>(key[(i + 1) % key.size()]);
  // The product with the position may pass 16 bits; only the low 16 bits are kept by the cast.
  return static_cast<uint16_t>(((a << 8) | b) ^ (i * 0x9E3Bu));
}

// Shift moves only the 94 characters from '!' to '~'; space, control bytes and bytes above '~'
// pass through as they are, so the length never changes.
constexpr int kFirstPrintable = 0x21;
constexpr int kPrintableCount = 94;  // '!' to '~'

// Result is in 0..93 and mixes one key byte with the position, so two equal characters usually get
// different shifts.
int ShiftOf(const AnsiString& key, size_t i) {
  if (key.empty()) return 0;
  return static_cast<int>((static_cast<uint8_t>(key[i % key.size()]) + i) % kPrintableCount);
}

// direction +1 scrambles and -1 unscrambles. Example: '~' (offset 93) with shift 5 gives 98 % 94 =
// 4, which is '%'; back, 4 - 5 = -1, and (-1 % 94 + 94) % 94 = 93, which is '~' again. The double
// modulo is what keeps negative sums in range.
AnsiString Shift(const AnsiString& text, int direction) {
  AnsiString out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const int c = static_cast<uint8_t>(out[i]);
    if (c < kFirstPrintable || c >= kFirstPrintable + kPrintableCount) continue;
    const int s = ShiftOf(CredentialKey, i) * direction;
    out[i] = static_cast<char>(
        kFirstPrintable + ((c - kFirstPrintable + s) % kPrintableCount + kPrintableCount) % kPrintableCount);
  }
  return out;
}

}  // namespace

void SetAnyDACClock(rtl::TDateTime (*now_utc)()) {
  clock_source.store(now_utc, std::memory_order_release);
}

// The scheme ApplyStoredCredentials uses for the password of the "sysdba" user.
AnsiString UnscrambleDefaultUserPassword(const AnsiString& stored) {
  return Shift(stored, -1);
}

AnsiString ScrambleDefaultUserPassword(const AnsiString& plain) {
  return Shift(plain, +1);
}

// Each stored character is four hex digits; a trailing group shorter than four is dropped. Only
// the low byte of the XOR is kept as the character.
AnsiString UnscrambleCredential(const AnsiString& stored) {
  AnsiString out;
  for (size_t at = 0; at + 4 <= stored.size(); at += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = HexDigit(stored[at + k]);
      v = (v << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    out += static_cast<char>((v ^ XorKey(CredentialKey, at / 4)) & 0xFF);
  }
  return out;
}

// Worked example: byte 0x41 with a key value of 0x1234 gives 0x1275, written "1275";
// UnscrambleCredential gets 0x1275 ^ 0x1234 = 0x0041, which is 'A'.
AnsiString ScrambleCredential(const AnsiString& plain) {
  AnsiString out;
  for (size_t i = 0; i < plain.size(); ++i) {
    const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(plain[i]) ^ XorKey(CredentialKey, i));
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  }
  return out;
}

// --- the connection component ---

db::TFBParams FBParamsFromList(const rtl::TStringList& params, int32_t timeout, int32_t call_timeout) {
  db::TFBParams p;
  p.Host = params.Values("Server");
  p.Database = params.Values("Database");
  // Without a host the engine opens the file here: the path goes through the file-system helper. A server's
  // absolute Linux path only needs its delimiters; any other server path is the server's business.
  if (p.Host.empty()) {
    p.Database = rtl::FsPath(p.Database);
  } else if (!p.Database.empty() && p.Database[0] == '/') {
    // Example: "/data\ev.fdb" becomes "/data/ev.fdb"; "C:\db\ev.fdb" stays as written because it
    // does not start with '/'.
    for (char& c : p.Database)
      if (c == '\\') c = '/';
  }
  p.User = params.Values("User_name");
  p.Password = params.Values("Password");
  p.ConnectTimeout = timeout;
  p.CallTimeout = call_timeout;
  return p;
}

db::TODBCParams ODBCParamsFromList(const rtl::TStringList& params, int32_t timeout, int32_t call_timeout) {
  db::TODBCParams p;
  p.Server = params.Values("Server");
  p.Database = params.Values("Database");
  // Only "Yes", in any letter case, selects OS login; anything else reads User_name and Password.
  p.OSAuthent = rtl::AnsiSameText(params.Values("OSAuthent"), "Yes");
  if (!p.OSAuthent) {
    p.User = params.Values("User_name");
    p.Password = params.Values("Password");
  }
  p.LoginTimeout = timeout;
  // The driver counts whole seconds; rounded up, so no statement is given less than the bound.
  if (call_timeout > 0) p.QueryTimeout = static_cast<uint32_t>((call_timeout + 999) / 1000);
  return p;
}

void TADConnection::Open() {
  // The old connection goes first, and driver_ is assigned only after the new Open returns, so a
  // throw from either the unknown-driver branch or Open leaves the component unconnected.
  Close();
  const AnsiString driver = Params.Values("DriverID");
  std::unique_ptr<db::TConnection> c;
  if (rtl::AnsiSameText(driver, "IB"))
    c = db::MakeFBConnection(FBParamsFromList(Params, LoginTimeout, TimeOutEventsDB));
  else if (rtl::AnsiSameText(driver, "MSSQL"))
    c = db::MakeODBCConnection(ODBCParamsFromList(Params, LoginTimeout, TimeOutEventsDB));
  else
    throw db::EDatabaseError("Unknown driver '" + driver + "'");
  c->Open();
  driver_ = std::move(c);
}

void TADConnection::Close() noexcept {
  driver_.reset();
}

bool TADConnection::Ping() noexcept {
  // Without a driver this is false; Connected and TimedOut use the same null test.
  return driver_ && driver_->Ping();
}

db::TConnection& TADConnection::Driver() {
  // Every read through the driver comes here, so a closed connection surfaces as EDatabaseError.
  if (!Connected()) throw db::EDatabaseError("Not connected");
  return *driver_;
}

// --- configurations ---

TDBConnectCfg::TDBConnectCfg(uint8_t dbms_type) : DBMSType(dbms_type), ServerStationId(ThisStationId) {}

// Zero rather than a time, so the next UseOrReconnect is not held off by the 30-second rule.
void TDBConnectCfg::Disconnect(TAnyDACSet& set) {
  set.Connection.Close();
  set.LastAttempt = 0;
}

void TDBConnectCfg::ApplyStoredCredentials(const AnsiString& user, const AnsiString* password) {
  // Compared lower-cased: "SysDBA" takes this branch too, and the user text is kept exactly as
  // stored.
  if (rtl::AnsiLowerCase(user) == "sysdba") {
    UserName = user;
    // A null password keeps the current one, for Firebird the DefaultFBPassword set by the
    // constructor.
    if (password) Password = UnscrambleDefaultUserPassword(*password);
  } else {
    UserName = UnscrambleCredential(user);
    if (password) Password = UnscrambleCredential(*password);
  }
}

namespace {

// Reads ServerIsStation and then ServerStationId or ServerName, as both kinds do.
void ReadServer(TVTDXML& nav, TDBConnectCfg& cfg) {
  cfg.ServerIsStation = nav.ChildAsBool("ServerIsStation", cfg.ServerIsStation);
  // Only the field the chosen kind uses is read; the other keeps its value, for instance
  // ServerStationId stays ThisStationId from the constructor.
  if (cfg.ServerIsStation)
    cfg.ServerStationId = nav.ChildAsInt("ServerStationId", cfg.ServerStationId);
  else
    cfg.ServerName = nav.ChildAsTxt("ServerName", cfg.ServerName);
}

void ReadCredentials(TVTDXML& nav, TDBConnectCfg& cfg) {
  // The user is read before the password because ApplyStoredCredentials picks the password's
  // scheme from the user.
  const AnsiString user = nav.ChildAsTxt("UserName", cfg.UserName);
  // HasChild tells an absent password, which keeps the current one, from a stored empty one, which
  // is unscrambled and replaces it.
  if (nav.HasChild("Password")) {
    const AnsiString password = nav.ChildAsTxt("Password", cfg.Password);
    cfg.ApplyStoredCredentials(user, &password);
  } else {
    cfg.ApplyStoredCredentials(user, nullptr);
  }
}

}  // namespace

TDBConnectCfgFB::TDBConnectCfgFB() : TDBConnectCfg(0) {
  UserName = "sysdba";
  Password = DefaultFBPassword;
}

void TDBConnectCfgFB::LoadFromXML(TVTDXML& nav) {
  ReadServer(nav, *this);
  FileName = nav.ChildAsTxt("FileName", FileName);
  ReadCredentials(nav, *this);
  AutoCreateDBFile = nav.ChildAsBool("AutoCreateDBFile", AutoCreateDBFile);
  // Every LoadFromXML ends here, leaving the navigator on the parent as the base declaration
  // requires.
  nav.ToElement(PARENT_);
}

bool TDBConnectCfgFB::Connect(TAnyDACSet& set, const uint8_t* stop) {
  try {
    // Resolved outside the stamp's scope; a station without an address gives an empty host, which
    // the server check then meets.
    const AnsiString host = GetServerAddress(*this);
    {
      TAttemptStamp stamp(set);
      // The old handle goes first, so a failed reconnect never leaves a dead one looking usable.
      set.Connection.Close();
      // The check takes the caller's stop flag; a refusal throws inside the stamp's scope, so
      // LastAttempt is still written.
      if (!CheckConnectionToRemoteFBSrv(host, stop))
        throw db::EDatabaseError("Unable to complete network request to host '" + host + "'");
      // Rebuilt on each attempt, so a changed configuration takes effect at the next reconnect.
      set.Connection.Params.Clear();
      set.Connection.Params.Add("DriverID=IB");
      set.Connection.Params.Add("Protocol=TCPIP");
      set.Connection.Params.Add("Server=" + host);
      set.Connection.Params.Add("Database=" + GetFBDatabasePath(*this));
      set.Connection.Params.Add("User_name=" + UserName);
      set.Connection.Params.Add("Password=" + Password);
      set.Connection.Open();
    }
    // Runs after the stamp's scope, so probing is not part of the timed attempt; it catches its
    // own rtl::Exception, and a failed probe still returns true with SchemaLevel at what was
    // found.
    ProbeEventsSchema(*this, set);
    return true;
  } catch (const rtl::Exception&) {
    return false;
  }
}

void TDBConnectCfgFB::Disconnect(TAnyDACSet& set) {
  TDBConnectCfg::Disconnect(set);
}

TDBConnectCfgMSSQL::TDBConnectCfgMSSQL() : TDBConnectCfg(1) {}

void TDBConnectCfgMSSQL::LoadFromXML(TVTDXML& nav) {
  ReadServer(nav, *this);
  DBName = nav.ChildAsTxt("DBName", DBName);
  OSAuthent = nav.ChildAsBool("OSAuthent", OSAuthent);
  if (!OSAuthent) {
    ReadCredentials(nav, *this);
  }
  nav.ToElement(PARENT_);
}

bool TDBConnectCfgMSSQL::Connect(TAnyDACSet& set, const uint8_t* stop) {
  try {
    const AnsiString host = GetServerAddress(*this);
    // Fails before the stamp exists, so LastAttempt stays as it was and the old connection is not
    // closed.
    if (DBName.empty()) throw db::EDatabaseError("Не задано имя БД"_a);
    TAttemptStamp stamp(set);
    set.Connection.Close();
    set.Connection.Params.Clear();
    set.Connection.Params.Add("DriverID=MSSQL");
    set.Connection.Params.Add("Server=" + host);
    set.Connection.Params.Add("Database=" + DBName);
    // Written as "Yes", the text ODBCParamsFromList tests for; with OS login no user or password
    // enters the list.
    if (OSAuthent) {
      set.Connection.Params.Add("OSAuthent=Yes");
    } else {
      set.Connection.Params.Add("OSAuthent=No");
      set.Connection.Params.Add("User_name=" + UserName);
      set.Connection.Params.Add("Password=" + Password);
    }
    // No schema probe follows for MS SQL, so SchemaLevel keeps its current value, 4 on a new set.
    set.Connection.Open();
    return true;
  } catch (const rtl::Exception&) {
    return false;
  }
}

// --- the rules ---

bool DropTimedOutConnection(TAnyDACSet& set) {
  if (!set.Connection.TimedOut()) return false;
  set.Connection.Close();
  // Stamping now rather than 0 is what puts the next attempt 30 seconds away.
  set.LastAttempt = NowUTC();
  return true;
}

namespace {

void ForgetAbortedConnection(TAnyDACSet& set) {
  // Only a lost connection whose server still answers is forgotten here; a timed-out one is left
  // to DropTimedOutConnection.
  if (!set.Connection.Lost() || set.Connection.TimedOut()) return;
  set.Connection.Close();
  // Zero lets the throttle below pass at once, so the connection is made again on this call.
  set.LastAttempt = 0;
}

}  // namespace

bool UseOrReconnect(TDBConnectCfg& cfg, TAnyDACSet& set, const uint8_t* stop) {
  // A handle that reports Connected but fails the ping falls through to the rules below.
  if (set.Connection.Connected() && set.Connection.Ping()) return true;
  // A frozen server accepts a new socket and then answers nothing either: no attempt now.
  if (DropTimedOutConnection(set)) return false;
  ForgetAbortedConnection(set);
  const rtl::TDateTime now = NowUTC();
  // TDateTime counts days, so the difference times 86400000 is milliseconds. Example: last attempt
  // 10:00:00, now 10:00:20 gives 20000 < 30000 and no attempt; at 10:00:30 it gives 30000 and
  // Connect runs.
  if (set.LastAttempt != 0 && std::llround((now - set.LastAttempt) * 86400000.0) < kReconnectMs) return false;
  return cfg.Connect(set, stop);
}

TAnyDACSet* GetDBConnection(TDBConnectCfg* main_cfg, TAnyDACSet* main_set, bool reserving,
                            TDBConnectCfg* reserve_cfg, TAnyDACSet* reserve_set, const uint8_t* stop) {
  // The main set is tried first, which may itself take a connect attempt before the reserve is
  // considered; any null pointer skips that side.
  if (main_cfg && main_set && UseOrReconnect(*main_cfg, *main_set, stop)) return main_set;
  if (reserving && reserve_cfg && reserve_set && UseOrReconnect(*reserve_cfg, *reserve_set, stop))
    return reserve_set;
  return nullptr;
}

AnsiString GetServerAddress(const TDBConnectCfg& cfg) {
  // An empty name falls back to "LocalHost".
  if (!cfg.ServerIsStation) return cfg.ServerName.empty() ? AnsiString("LocalHost") : cfg.ServerName;
  return StationAddress(cfg.ServerStationId);
}

AnsiString StationAddress(int32_t id) {
  int32_t address = 0;
  // Each lookup tries the flag true first and then false; 0 means no address found.
  if (id == ThisStationId) {
    address = GetLocalStationIP(ProjectPath, id, true);
    if (address == 0) address = GetLocalStationIP(ProjectPath, id, false);
  }
  if (address == 0) {
    // The station list is looked up in the folder of ProjectPath.
    const AnsiString folder = rtl::ExtractFilePath(ProjectPath);
    address = GetStationIP(folder, id, true, true);
    if (address == 0) address = GetStationIP(folder, id, false, true);
  }
  return address == 0 ? AnsiString() : IPToStr(address);
}

AnsiString GetFBDatabasePath(const TDBConnectCfgFB& cfg) {
  const AnsiString& f = cfg.FileName;
  // A drive path (":\"), a network path ("\\") or a leading '/' is used as written; any other name
  // is taken relative to the project's folder.
  if (f.find(":\\") != AnsiString::npos || f.find("\\\\") != AnsiString::npos || (!f.empty() && f[0] == '/'))
    return f;
  return rtl::ExtractFilePath(ProjectPath) + f;
}

void ProbeEventsSchema(TDBConnectCfg& cfg, TAnyDACSet& set) {
  static const char* const kColumns[] = {"USER_NAME", "STATIONID", "ALARM_END_TIME", "COMMENTS"};
  // Reset first, so a probe that fails at once reports 0.
  set.SchemaLevel = 0;
  try {
    set.Connection.Driver().StartTransaction();
    for (uint8_t i = 0; i < 4; ++i) {
      // Counts a leading run: with USER_NAME and STATIONID present but ALARM_END_TIME missing the
      // level is 2, even when COMMENTS exists.
      if (!HasListEventsColumn(set, kColumns[i])) break;
      set.SchemaLevel = static_cast<uint8_t>(i + 1);
    }
    set.Connection.Driver().Commit();
  } catch (const rtl::Exception&) {
    // Rolls back only while the connection still holds a transaction; the probe's error is not
    // passed on.
    if (set.Connection.Connected() && set.Connection.Driver().InTransaction())
      set.Connection.Driver().Rollback();
  }
}

bool HasListEventsColumn(TAnyDACSet& set, const AnsiString& column) {
  db::TCommand command(
      set.Connection.Driver(),
      "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE     RDB$RELATION_NAME = 'LIST_EVENTS' AND "
      "RDB$FIELD_NAME = '" +
          column + "'");
  command.Open();
  bool found = false;
  bool first = true;
  while (command.Fetch()) {
    // Only the first row is read; any further rows are fetched and dropped, and a count above 0
    // means the column exists.
    if (first) found = command.ColumnCount() > 0 && command.Column(0).AsInteger() > 0;
    first = false;
  }
  command.Close();
  return found;
}
