// The driver interface: a connection with one explicit transaction at a time and prepared statements
// with positional parameters. Failures raise EDatabaseError, never carrying a password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "rtl/exception.h"

namespace db {

class EDatabaseError : public rtl::Exception {
  using rtl::Exception::Exception;
};

// A call the server did not answer within the connection's bound; the connection is then unusable.
class ETimeoutError : public EDatabaseError {
  using EDatabaseError::EDatabaseError;
};

// A call that ran past the connection's bound and was cancelled on the server, which answered the cancel:
// the statement is over, the connection stays usable.
class ECancelledError : public EDatabaseError {
  using EDatabaseError::EDatabaseError;
};

// Statements the drivers have run in this process, counted at every Execute (a test hook).
uint64_t StatementsRun() noexcept;
void CountStatementRun() noexcept;

class TStatement {
 public:
  virtual ~TStatement() = default;
  virtual size_t ParamCount() const = 0;
  // Runs the statement with one value per positional parameter; a query then has its rows to fetch.
  virtual void Execute(const std::vector<TValue>& params) = 0;
  // The next row; false after the last one.
  virtual bool Fetch() = 0;
  virtual size_t ColumnCount() const = 0;
  virtual std::string ColumnName(size_t index) const = 0;
  // A value of the current row.
  virtual TValue Column(size_t index) = 0;
  // Ends the rows of the last Execute; the statement stays prepared.
  virtual void Close() noexcept = 0;
};

class TConnection {
 public:
  virtual ~TConnection() = default;
  virtual void Open() = 0;
  virtual void Close() noexcept = 0;
  virtual bool Connected() const = 0;
  // A round trip to the server; false (never a raise) when the connection is gone.
  virtual bool Ping() noexcept = 0;
  // A call was ended by the connection's bound: the server stopped answering.
  virtual bool TimedOut() const noexcept { return false; }
  // Read-only, read-committed.
  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  virtual bool InTransaction() const = 0;
  // Needs an active transaction; the statement must not outlive it.
  virtual std::unique_ptr<TStatement> Prepare(std::string_view sql) = 0;
};

}  // namespace db
