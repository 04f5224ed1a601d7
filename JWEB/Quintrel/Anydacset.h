// Events database connections: the connection configurations read from the events configuration, the
// connection set each one connects, the reuse-or-reconnect rule with its 30-second throttle, the choice
// between main and reserve, and the probe of the events table's columns after each Firebird connect.
//
// A set is not locked here: its owner (the events database, Jevstypes) holds its mutex over connect,
// ping, re-read and read.
#pragma once

#include <cstdint>
#include <memory>

#include "Vtdxml.h"
#include "db/connection.h"
#include "db/firebird.h"
#include "db/odbc.h"
#include "db/params.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "rtl/stringlist.h"

// The events configuration's station id of this computer (Jevstypes); the default server station.
extern int32_t ThisStationId;

// The connection component: its parameter list names the driver and the server; Open makes the driver's
// connection from it, dropping any earlier one. A Firebird server's calls are bounded by TimeOutEventsDB.
class TADConnection {
 public:
  rtl::TStringList Params;
  int32_t LoginTimeout = 5;  // seconds, for both drivers

  void Open();
  void Close() noexcept;
  bool Connected() const { return driver_ && driver_->Connected(); }
  // False, never a raise, for a connection that is gone.
  bool Ping() noexcept;
  // The server stopped answering: a call was ended by the bound and the connection is dead.
  bool TimedOut() const noexcept { return driver_ && driver_->TimedOut(); }
  // A connection that was made and then aborted by its bound (TimedOut tells whether the server was frozen).
  bool Lost() const { return driver_ && !driver_->Connected(); }
  // The open connection; EDatabaseError when there is none.
  db::TConnection& Driver();

 private:
  std::unique_ptr<db::TConnection> driver_;
};

// The driver parameters a parameter list stands for (for "DriverID=IB" and "DriverID=MSSQL"). A Firebird
// database without a server is a local file (FsPath); one on a server with a path starting with "/" gets "/"
// delimiters. call_timeout (milliseconds, 0: none) bounds each Firebird call and each MS SQL statement.
db::TFBParams FBParamsFromList(const rtl::TStringList& params, int32_t timeout, int32_t call_timeout = 0);
db::TODBCParams ODBCParamsFromList(const rtl::TStringList& params, int32_t timeout, int32_t call_timeout = 0);

class TAnyDACSet {
 public:
  TAnyDACSet() = default;
  ~TAnyDACSet() { Connection.Close(); }
  TAnyDACSet(const TAnyDACSet&) = delete;
  TAnyDACSet& operator=(const TAnyDACSet&) = delete;

  TADConnection Connection;  // its transactions are read-only, read-committed; commands are read forward
  rtl::TDateTime LastAttempt =
      0;                    // UTC end of the last connection attempt; 0: none since made or disconnected
  uint8_t SchemaLevel = 4;  // how many of the probed events-table columns exist
};

class TDBConnectCfg {
 public:
  explicit TDBConnectCfg(uint8_t dbms_type);
  virtual bool Connect(TAnyDACSet& set, const uint8_t* stop) = 0;
  virtual ~TDBConnectCfg() = default;
  // On the connection element; ends on its parent.
  virtual void LoadFromXML(TVTDXML& nav) = 0;
  virtual void Disconnect(TAnyDACSet& set);

  uint8_t DBMSType;
  bool ServerIsStation = true;
  int32_t ServerStationId;
  rtl::AnsiString ServerName;
  rtl::AnsiString UserName;
  rtl::AnsiString Password;

  // The credential rule over the stored texts: a user "sysdba" in any letter case stays as stored and only
  // the password is unscrambled as the default user's; any other user and its password are unscrambled as
  // credentials. A null password (none stored) keeps the current one.
  void ApplyStoredCredentials(const rtl::AnsiString& user, const rtl::AnsiString* password);
};

class TDBConnectCfgFB : public TDBConnectCfg {
 public:
  TDBConnectCfgFB();
  bool Connect(TAnyDACSet& set, const uint8_t* stop) override;
  void LoadFromXML(TVTDXML& nav) override;
  void Disconnect(TAnyDACSet& set) override;

  rtl::AnsiString FileName;
  bool AutoCreateDBFile = false;
};

class TDBConnectCfgMSSQL : public TDBConnectCfg {
 public:
  TDBConnectCfgMSSQL();
  bool Connect(TAnyDACSet& set, const uint8_t* stop) override;
  void LoadFromXML(TVTDXML& nav) override;

  rtl::AnsiString DBName;
  bool OSAuthent = true;
};

// A connection whose server stopped answering is closed and counts as an attempt that failed now, so the
// 30-second rule holds off the next one; true when that was the case.
bool DropTimedOutConnection(TAnyDACSet& set);
// A connection aborted with a statement that outran its cancel on a server that still answers is no failed
// attempt: it is made again at once.
bool UseOrReconnect(TDBConnectCfg& cfg, TAnyDACSet& set, const uint8_t* stop);
// The main set when usable, else the reserve set when reserving and usable, else null.
TAnyDACSet* GetDBConnection(TDBConnectCfg* main_cfg, TAnyDACSet* main_set, bool reserving,
                            TDBConnectCfg* reserve_cfg, TAnyDACSet* reserve_set, const uint8_t* stop);
rtl::AnsiString GetServerAddress(const TDBConnectCfg& cfg);
// A station's address: for this station one of its configured addresses that is this computer's, else
// the configured one (the clients' address first); "" when the station list has none.
rtl::AnsiString StationAddress(int32_t id);
rtl::AnsiString GetFBDatabasePath(const TDBConnectCfgFB& cfg);
void ProbeEventsSchema(TDBConnectCfg& cfg, TAnyDACSet& set);
bool HasListEventsColumn(TAnyDACSet& set, const rtl::AnsiString& column);

// Stored credentials. UnscrambleCredential reads four hex digits per character and undoes a keyed XOR;
// UnscrambleDefaultUserPassword undoes a keyed shift within the printable ASCII range, one character per
// character. The key is the CredentialKey setting; an empty key leaves the characters as they are.
rtl::AnsiString UnscrambleDefaultUserPassword(const rtl::AnsiString& stored);
rtl::AnsiString UnscrambleCredential(const rtl::AnsiString& stored);
// Their counterparts, for tests and for writing configurations.
rtl::AnsiString ScrambleDefaultUserPassword(const rtl::AnsiString& plain);
rtl::AnsiString ScrambleCredential(const rtl::AnsiString& plain);

// The clock of the reconnect throttle (UTC); tests put a fake one in place, null restores the real one.
void SetAnyDACClock(rtl::TDateTime (*now_utc)());
