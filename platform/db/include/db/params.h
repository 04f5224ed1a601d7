// Statement texts name their parameters (":BEGTIME"); the drivers take them by position ("?").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/value.h"

namespace db {

struct TParamMap {
  std::string Sql;                 // the text with each ":name" made "?"
  std::vector<std::string> Names;  // upper-cased, one per "?", repeats included
};

// Names outside quoted texts, quoted identifiers and comments; a name starts with a letter or "_" and goes
// on with letters, digits, "_" and "$". "::" is kept as written.
TParamMap MapNamedParams(std::string_view sql);

// A prepared statement whose parameters are set by name (case ignored) before it is run.
class TCommand {
 public:
  TCommand(TConnection& connection, std::string_view sql);
  // The value of every occurrence of the name; EDatabaseError for a name the text does not hold.
  TValue& Param(std::string_view name);
  void Open();  // runs the statement; unset parameters are null
  bool Fetch() { return statement_->Fetch(); }
  size_t ColumnCount() const { return statement_->ColumnCount(); }
  TValue Column(size_t index) { return statement_->Column(index); }
  void Close() noexcept { statement_->Close(); }

 private:
  TParamMap map_;
  std::map<std::string, TValue> values_;
  std::unique_ptr<TStatement> statement_;
};

}  // namespace db
