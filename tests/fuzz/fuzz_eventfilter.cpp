// Arbitrary bytes as a FILTER[] entry. An accepted entry must give statement text made only of columns,
// fixed words, operators and its own placeholders, and writing that text back as an entry must give the
// same condition and literals again.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Eventfilter.h"
#include "rtl/ansistring.h"

namespace {

// Any broken property ends the run with abort, so the fuzzer records the input as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsKeyword(std::string_view w) {
  for (std::string_view k : {"AND", "OR", "NOT", "LIKE", "IS", "NULL", "IN", "BETWEEN"})
    if (w == k) return true;
  return false;
}

std::string_view AttrOfColumn(std::string_view column) {
  for (std::string_view attr : EventAttrNames)
    if (EventAttrToColumn(attr) == column) return attr;
  return {};
}

std::string Literal(const TFilterValue& v) {
  switch (v.Kind) {
    case TFilterValue::TKind::Integer:
      return rtl::IntToStr(v.Integer);
    case TFilterValue::TKind::Decimal:
      return v.Text;
    case TFilterValue::TKind::Text: {
      std::string quoted = "'";
      // Quotes inside text are doubled: the text it's renders as 'it''s'.
      for (char c : v.Text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      return quoted + "'";
    }
  }
  return {};
}

// Walks the statement text token by token, checking each, and gives it back as an entry in attributes
// and literals.
std::string CheckAndRender(const TEventFilter& f) {
  const std::string_view s = f.Condition;
  std::string entry;
  size_t next_value = 0;
  int open = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ') {
      // A blank may not lead, trail or repeat, so blanks only ever sit singly between two tokens.
      Check(i > 0 && i + 1 < s.size() && s[i + 1] != ' ');
      entry += c;
      ++i;
    } else if (c == '(' || c == ')' || c == ',') {
      // Counts the open brackets; a ")" with no "(" before it makes the count negative and fails
      // the check.
      open += c == '(' ? 1 : c == ')' ? -1 : 0;
      Check(open >= 0);
      entry += c;
      ++i;
    } else if (c == ':') {
      // Placeholders must appear in order, numbered from First; with First 1, the second value's
      // placeholder is ":" plus EventFilterParamName(2).
      const std::string name = ":" + EventFilterParamName(f.First + static_cast<int>(next_value));
      Check(next_value < f.Values.size() && s.substr(i, name.size()) == name);
      i += name.size();
      Check(i == s.size() || s[i] == ' ' || s[i] == ')' || s[i] == ',');
      entry += Literal(f.Values[next_value++]);
    } else if (c == '=' || c == '<' || c == '>') {
      // The operator runs up to the next blank, so a glued form such as "=(" is caught as an
      // unknown operator.
      size_t len = 1;
      while (i + len < s.size() && s[i + len] != ' ') ++len;
      const std::string_view op = s.substr(i, len);
      Check(op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=");
      entry += op;
      i += len;
    } else {
      size_t len = 0;
      while (i + len < s.size() && ((s[i + len] >= 'A' && s[i + len] <= 'Z') || s[i + len] == '_')) ++len;
      Check(len > 0);
      const std::string_view word = s.substr(i, len);
      if (IsKeyword(word)) {
        entry += word;
      } else {
        // A word that is not a keyword must be the column of some attribute, and goes back into
        // the entry as that attribute's name.
        const std::string_view attr = AttrOfColumn(word);
        Check(!attr.empty());
        entry += attr;
      }
      i += len;
    }
  }
  // Every bracket is closed and every parsed value was consumed by exactly one placeholder.
  Check(open == 0 && next_value == f.Values.size());
  return entry;
}

bool SameValues(const TEventFilter& a, const TEventFilter& b) {
  if (a.Values.size() != b.Values.size()) return false;
  for (size_t i = 0; i < a.Values.size(); ++i) {
    const TFilterValue& x = a.Values[i];
    const TFilterValue& y = b.Values[i];
    if (x.Kind != y.Kind || x.Integer != y.Integer || x.Text != y.Text) return false;
    // The Decimal field is compared only for values of Decimal kind.
    if (x.Kind == TFilterValue::TKind::Decimal && x.Decimal != y.Decimal) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entry(reinterpret_cast<const char*>(data), size);
  const auto f = ParseEventFilter(entry, 1);

  // The start number changes the placeholders only.
  const int far = INT_MAX - static_cast<int>(kMaxFilterValues);
  const auto g = ParseEventFilter(entry, far);
  Check(f.has_value() == g.has_value());
  if (!f) return 0;
  Check(entry.size() <= kMaxFilterEntrySize && f->Values.size() <= kMaxFilterValues);
  // Only the placeholder names may differ; the values must be the same, and the text must still
  // pass every token check.
  Check(g->First == far && SameValues(*f, *g));
  (void)CheckAndRender(*g);

  const std::string again = CheckAndRender(*f);
  if (again.size() > kMaxFilterEntrySize) return 0;  // the normalised blanks can make it longer
  // With the same start number, the rendered entry must parse back to the identical statement text
  // and the same values.
  const auto h = ParseEventFilter(again, 1);
  Check(h.has_value() && h->Condition == f->Condition && SameValues(*f, *h));
  return 0;
}
