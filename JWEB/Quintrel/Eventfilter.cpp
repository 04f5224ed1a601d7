/*
 * Turns one FILTER entry, written with event attribute names, into an SQL condition over event
 * columns. Every literal in it becomes a named placeholder :F<n>, and its value is kept aside.
 * Tokenize splits the entry into words, literals, operators and punctuation, ending with an End
 * token. TParser then descends from OR through AND to NOT, parentheses and single comparisons,
 * writing the condition text as it goes. Keywords match in any letter case, but attribute names
 * match only exactly as written in kColumnMap. Entry length, nesting depth and the count of values
 * are bounded, and anything the grammar does not take refuses the whole entry.
 */
#include "Eventfilter.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include "rtl/codepage.h"

using rtl::operator""_a;

namespace {

struct TColumnPair {
  std::string_view Attr;
  std::string_view Column;
};

// Maps each attribute name to its column; this order is also the order of EventAttrNames.
constexpr TColumnPair kColumnMap[] = {
    {"groupid", "GROUP_ID"},
    {"clientid", "CLIENT_ID"},
    {"timestamp", "EVENT_TIMESTAMP"},
    {"dateutc", "EVENT_DATE_UTC"},
    {"timeutc", "EVENT_TIME_UTC"},
    {"datelocal", "EVENT_DATE_LOCAL"},
    {"timelocal", "EVENT_TIME_LOCAL"},
    {"text", "EVENT_TEXT"},
    {"number", "NUMBER"},
    {"user", "USER_NAME"},
    {"etype", "EVENT_TYPE"},
    {"guid", "ALARM_GUID"},
    {"cipher", "ALARM_CIPHER"},
    {"value", "ALARM_VALUE"},
    {"atype", "ALARM_TYPE"},
    {"priority", "ALARM_PRIORITY"},
    {"ack", "ALARM_ACK"},
    {"acktime", "ALARM_ACK_TIME"},
    {"auser", "ALARM_ACK_USER"},
    {"pstationid", "STATIONID"},
    {"pptype", "PASSPTYPE"},
    {"pgroupid", "GROUPID"},
    {"ppid", "PASSPID"},
    {"ptime", "PASSPTIME"},
    {"aetime", "ALARM_END_TIME"},
    {"coment", "COMMENTS"},
};

static_assert(std::size(kColumnMap) == 26);

constexpr std::array<std::string_view, 26> MapAttrNames() {
  std::array<std::string_view, 26> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = kColumnMap[i].Attr;
  return names;
}

enum class TTok { Word, Literal, Op, LParen, RParen, Comma, End };

struct TToken {
  TTok Kind = TTok::End;
  std::string_view Raw;  // words and operators as written
  TFilterValue Value;    // literals
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsWordChar(char c) {
  return IsWordStart(c) || IsDigit(c);
}

// Keywords are ASCII; kw is given in upper case.
bool SameWord(std::string_view word, std::string_view kw) {
  if (word.size() != kw.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kw[i]) return false;
  }
  return true;
}

// [+|-]digits[.digits], not run on into a word or a further point.
std::optional<TFilterValue> ReadNumber(std::string_view s, size_t& pos) {
  const size_t start = pos;
  size_t i = pos;
  if (s[i] == '+' || s[i] == '-') ++i;
  const size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digits) return std::nullopt;
  bool decimal = false;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == fraction) return std::nullopt;
    decimal = true;
  }
  // "12a", "1.2.3" and "5." are refused, as is a sign with no digits. "-12.50" becomes a decimal
  // whose Text keeps "-12.50", and "+7" becomes the integer 7.
  if (i < s.size() && (IsWordChar(s[i]) || s[i] == '.')) return std::nullopt;

  // from_chars takes a minus sign but no plus sign.
  const size_t from = s[start] == '+' ? start + 1 : start;
  const char* first = s.data() + from;
  const char* last = s.data() + i;
  TFilterValue v;
  if (decimal) {
    v.Kind = TFilterValue::TKind::Decimal;
    const auto r = std::from_chars(first, last, v.Decimal, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v.Decimal)) return std::nullopt;
    v.Text = rtl::AnsiString(s.substr(start, i - start));
  } else {
    v.Kind = TFilterValue::TKind::Integer;
    const auto r = std::from_chars(first, last, v.Integer);
    // An integer too large for its field fails from_chars and refuses the entry.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  }
  pos = i;
  return v;
}

// 'text' with '' for a quote; s[pos] is the opening quote.
std::optional<TFilterValue> ReadText(std::string_view s, size_t& pos) {
  TFilterValue v;
  v.Kind = TFilterValue::TKind::Text;
  // 'it''s' reads as it's; a text with no closing quote is refused.
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      v.Text += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\'') {
      v.Text += '\'';
      ++i;
    } else {
      pos = i + 1;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<TToken>> Tokenize(std::string_view s) {
  std::vector<TToken> tokens;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    TToken t;
    // A word runs over letters, digits and underscores, and a sign or digit opens a number, so
    // "number=-5" reads as number, =, -5.
    if (IsWordStart(c)) {
      const size_t start = i;
      while (i < s.size() && IsWordChar(s[i])) ++i;
      t.Kind = TTok::Word;
      t.Raw = s.substr(start, i - start);
    } else if (IsDigit(c) || c == '+' || c == '-') {
      auto v = ReadNumber(s, i);
      if (!v) return std::nullopt;
      t.Kind = TTok::Literal;
      t.Value = std::move(*v);
    } else if (c == '\'') {
      auto v = ReadText(s, i);
      if (!v) return std::nullopt;
      t.Kind = TTok::Literal;
      t.Value = std::move(*v);
    } else if (c == '(' || c == ')' || c == ',') {
      t.Kind = c == '(' ? TTok::LParen : c == ')' ? TTok::RParen : TTok::Comma;
      ++i;
    } else if (c == '=' || c == '<' || c == '>' || c == '!') {
      const char next = i + 1 < s.size() ? s[i + 1] : '\0';
      size_t len = 1;
      // The two-character operators are <=, <>, >= and !=; a lone ! is no operator.
      if ((c == '<' && (next == '=' || next == '>')) || ((c == '>' || c == '!') && next == '=')) len = 2;
      if (c == '!' && len == 1) return std::nullopt;
      t.Kind = TTok::Op;
      t.Raw = s.substr(i, len);
      i += len;
    } else {
      return std::nullopt;  // ; comments, other punctuation, bytes of no token
    }
    tokens.push_back(std::move(t));
  }
  // The End token lets Peek look past the last real token without a bounds check.
  tokens.push_back(TToken{});
  return tokens;
}

class TParser {
 public:
  TParser(std::vector<TToken> tokens, TEventFilter& out) : tokens_(std::move(tokens)), out_(out) {}

  // The whole input must be consumed: "priority = 1 )" parses its condition but stops on the stray
  // parenthesis, so the entry is refused.
  bool Parse() { return Condition(0, out_.Condition) && Peek().Kind == TTok::End; }

 private:
  const TToken& Peek() const { return tokens_[pos_]; }
  // The End token is never passed.
  void Skip() {
    if (tokens_[pos_].Kind != TTok::End) ++pos_;
  }
  bool IsKeyword(std::string_view kw) const { return Peek().Kind == TTok::Word && SameWord(Peek().Raw, kw); }
  bool Accept(std::string_view kw) {
    if (!IsKeyword(kw)) return false;
    Skip();
    return true;
  }
  bool Accept(TTok kind) {
    if (Peek().Kind != kind) return false;
    Skip();
    return true;
  }

  // OR binds looser than AND, as in SQL, so the text needs no added parentheses: "ack = 1 or etype
  // = 2 and number = 3" becomes "ALARM_ACK = :F1 OR EVENT_TYPE = :F2 AND NUMBER = :F3".
  bool Condition(int depth, rtl::AnsiString& text) {
    if (!Conjunction(depth, text)) return false;
    while (Accept("OR")) {
      text += " OR ";
      if (!Conjunction(depth, text)) return false;
    }
    return true;
  }

  bool Conjunction(int depth, rtl::AnsiString& text) {
    if (!Negation(depth, text)) return false;
    while (Accept("AND")) {
      text += " AND ";
      if (!Negation(depth, text)) return false;
    }
    return true;
  }

  // NOT and each opening parenthesis add one level; past kMaxFilterDepth the entry is refused,
  // which also bounds the recursion.
  bool Negation(int depth, rtl::AnsiString& text) {
    if (IsKeyword("NOT")) {
      if (depth + 1 > kMaxFilterDepth) return false;
      Skip();
      text += "NOT ";
      return Negation(depth + 1, text);
    }
    if (Peek().Kind == TTok::LParen) {
      if (depth + 1 > kMaxFilterDepth) return false;
      Skip();
      text += '(';
      if (!Condition(depth + 1, text) || !Accept(TTok::RParen)) return false;
      text += ')';
      return true;
    }
    return Term(text);
  }

  // Text written before a failure is never seen, because ParseEventFilter drops the whole filter
  // when Parse fails.
  bool Term(rtl::AnsiString& text) {
    if (Peek().Kind != TTok::Word) return false;
    const rtl::AnsiString column = EventAttrToColumn(Peek().Raw);
    if (column.empty()) return false;
    Skip();
    text += column;

    if (Peek().Kind == TTok::Op) {
      const std::string_view op = Peek().Raw;
      Skip();
      text += ' ';
      // != is written as the SQL <>; "priority >= 3" with First 1 gives "ALARM_PRIORITY >= :F1".
      text += op == "!=" ? std::string_view("<>") : op;
      text += ' ';
      return Literal(text);
    }
    // IS NULL and IS NOT NULL take no literal.
    if (Accept("IS")) {
      text += Accept("NOT") ? " IS NOT NULL" : " IS NULL";
      return Accept("NULL");
    }
    if (Accept("BETWEEN")) {
      text += " BETWEEN ";
      if (!Literal(text) || !Accept("AND")) return false;
      text += " AND ";
      return Literal(text);
    }
    // NOT after a column leads only LIKE or IN, so "ack NOT BETWEEN 1 AND 2" is refused.
    const bool negated = Accept("NOT");
    if (negated) text += " NOT";
    if (Accept("LIKE")) {
      text += " LIKE ";
      // LIKE takes only a quoted text literal.
      return Peek().Kind == TTok::Literal && Peek().Value.Kind == TFilterValue::TKind::Text && Literal(text);
    }
    if (Accept("IN")) {
      text += " IN (";
      if (!Accept(TTok::LParen) || !Literal(text)) return false;
      while (Accept(TTok::Comma)) {
        text += ", ";
        if (!Literal(text)) return false;
      }
      text += ')';
      return Accept(TTok::RParen);
    }
    return false;
  }

  bool Literal(rtl::AnsiString& text) {
    // Placeholders are numbered on from First in the order the values appear: First 4 with two
    // literals names F4 and F5.
    if (Peek().Kind != TTok::Literal || out_.Values.size() >= kMaxFilterValues) return false;
    text += ':';
    text += EventFilterParamName(out_.First + static_cast<int>(out_.Values.size()));
    out_.Values.push_back(Peek().Value);
    Skip();
    return true;
  }

  std::vector<TToken> tokens_;
  size_t pos_ = 0;
  TEventFilter& out_;
};

}  // namespace

// Constant-initialised, so other units may use it during their own static initialisation.
constinit const std::array<std::string_view, 26> EventAttrNames = MapAttrNames();

// An exact, case-sensitive match; an unknown attribute gives an empty text, which Term treats as a
// refusal.
rtl::AnsiString EventAttrToColumn(std::string_view attr) {
  for (const auto& pair : kColumnMap)
    if (pair.Attr == attr) return rtl::AnsiString(pair.Column);
  return rtl::AnsiString();
}

// Returns the filter only when the whole entry parses. Values stays below kMaxFilterValues
// whenever a name is made, so the guard on first keeps First plus the count within int.
std::optional<TEventFilter> ParseEventFilter(std::string_view entry, int first) {
  // Placeholders must stay positive and their numbers must not overflow.
  if (entry.size() > kMaxFilterEntrySize || first < 1 || first > INT_MAX - static_cast<int>(kMaxFilterValues))
    return std::nullopt;
  auto tokens = Tokenize(entry);
  if (!tokens) return std::nullopt;
  TEventFilter filter;
  filter.First = first;
  if (!TParser(std::move(*tokens), filter).Parse()) return std::nullopt;
  return filter;
}

// 3 gives "F3", the name written after the colon in the condition.
rtl::AnsiString EventFilterParamName(int number) {
  return "F" + rtl::IntToStr(number);
}

// The message names the entry's position as it is given.
rtl::AnsiString EventFilterRefusal(int position) {
  return rtl::AnsiString("Ошибка в условии фильтра "_a) + rtl::IntToStr(position);
}
