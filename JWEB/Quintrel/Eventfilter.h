// The event attributes that clients name and the conditions of the event list's FILTER[] entries.
// A condition is parsed into statement text made only of column names, fixed words and placeholders;
// its literals are bound, so no text of a request reaches the statement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rtl/ansistring.h"

// The attribute names of the column map, in map order (the default column list of an event line).
extern const std::array<std::string_view, 26> EventAttrNames;

// The column an attribute name stands for when it is one of the map's names exactly; else "".
rtl::AnsiString EventAttrToColumn(std::string_view attr);

// One literal of a condition, bound to its placeholder.
struct TFilterValue {
  enum class TKind { Integer, Decimal, Text };
  TKind Kind = TKind::Integer;
  int64_t Integer = 0;
  double Decimal = 0;
  // A decimal as written (sign included), so it can be bound exactly; a text's cp1251 bytes, '' undone.
  rtl::AnsiString Text;
};

// An accepted entry: Values[i] binds the placeholder named EventFilterParamName(First + i).
struct TEventFilter {
  rtl::AnsiString Condition;
  int First = 1;
  std::vector<TFilterValue> Values;
};

inline constexpr size_t kMaxFilterEntrySize = 1024;
// Every parenthesised group and every leading NOT nests one level deeper.
inline constexpr int kMaxFilterDepth = 16;
inline constexpr size_t kMaxFilterValues = 64;

// Parses one entry, its double quotes already removed. Grammar, keywords in any letter case:
//   condition := conjunction {OR conjunction};  conjunction := negation {AND negation}
//   negation  := NOT negation | "(" condition ")" | term
//   term      := attr op literal                 (op: = <> != < <= > >=; != comes out as <>)
//              | attr [NOT] LIKE text | attr IS [NOT] NULL | attr [NOT] IN "(" literal {"," literal} ")"
//              | attr BETWEEN literal AND literal
//   literal   := [+|-]digits[.digits] | 'text' ('' inside for a quote)
// The literals take the placeholders :F<first>, :F<first+1>, ... in order of appearance, so entries of
// one statement are numbered on from where the previous one ended. Anything else is refused (nullopt).
std::optional<TEventFilter> ParseEventFilter(std::string_view entry, int first);

// "F7": the name a placeholder ":F7" is bound by.
rtl::AnsiString EventFilterParamName(int number);

// The answer's message for a refused entry at the given position among the request's entries (from 1).
rtl::AnsiString EventFilterRefusal(int position);
