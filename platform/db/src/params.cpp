/*
 * Rewrites SQL written with ":name" placeholders into the positional "?" form that ODBC expects,
 * and records the names in order. TCommand then stores values by upper-cased name, so lookups
 * ignore case, and hands them to the statement in placeholder order. A process-wide atomic counter
 * tallies statement executions.
 */
#include "db/params.h"

#include <atomic>

#include "rtl/ansistring.h"

namespace db {

namespace {

// ASCII letters and underscore only; digits and '$' may follow the first character.
bool NameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool NamePart(char c) {
  return NameStart(c) || (c >= '0' && c <= '9') || c == '$';
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace

// Quoted text, comments and "::" are copied untouched, so colons inside them are not placeholders.
// "a = :Id AND b = ':x' AND c = :id" becomes "a = ? AND b = ':x' AND c = ?" with Names {"ID",
// "ID"}.
TParamMap MapNamedParams(std::string_view sql) {
  TParamMap map;
  size_t i = 0;
  const size_t n = sql.size();
  auto copy_until = [&](size_t end) {
    map.Sql.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote stays inside the text.
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated quote copies the rest of the text as is.
      copy_until(j < n ? j + 1 : n);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t eol = sql.find('\n', i);
      copy_until(eol == std::string_view::npos ? n : eol);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      copy_until(end == std::string_view::npos ? n : end + 2);
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      // A double colon, as in a cast, is copied whole and never starts a name.
      copy_until(i + 2);
    } else if (c == ':' && i + 1 < n && NameStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && NamePart(sql[j])) ++j;
      map.Names.push_back(Upper(sql.substr(i + 1, j - i - 1)));
      map.Sql += '?';
      i = j;
    } else {
      map.Sql += c;
      ++i;
    }
  }
  return map;
}

TCommand::TCommand(TConnection& connection, std::string_view sql) : map_(MapNamedParams(sql)) {
  // One slot per distinct name, starting as Null; a repeated name shares its slot.
  for (const auto& name : map_.Names) values_.try_emplace(name);
  statement_ = connection.Prepare(map_.Sql);
}

// Returns a reference that the caller assigns through. Unknown names throw.
TValue& TCommand::Param(std::string_view name) {
  auto it = values_.find(Upper(name));
  if (it == values_.end()) throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
  return it->second;
}

void TCommand::Open() {
  std::vector<TValue> positional;
  positional.reserve(map_.Names.size());
  // A repeated name contributes its value once per placeholder.
  for (const auto& name : map_.Names) positional.push_back(values_.at(name));
  statement_->Execute(positional);
}

namespace {
// Relaxed ordering suffices because the counter orders no other data.
std::atomic<uint64_t> statements_run{0};
}  // namespace

uint64_t StatementsRun() noexcept {
  return statements_run.load(std::memory_order_relaxed);
}

void CountStatementRun() noexcept {
  statements_run.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace db
