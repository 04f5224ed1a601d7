/*
 * Keeps an ordered list of strings that can also be read as name=value pairs, the name being
 * everything before the first '='. Lookups by name or by whole entry compare case-insensitively
 * through AnsiSameText and give the first match's index, or -1. Text and SetText turn the list
 * into one block of lines and back.
 */
#include "rtl/stringlist.h"

#include <stdexcept>

namespace rtl {

namespace {
// An entry without '=' is all name, so "abc" gives "abc" and "a=b=c" gives "a".
std::string_view NamePart(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}
}  // namespace

void TStringList::Delete(int i) {
  if (i < 0 || static_cast<size_t>(i) >= items_.size())
    throw std::out_of_range("TStringList::Delete: index out of range");
  items_.erase(items_.begin() + i);
}

AnsiString TStringList::Names(int i) const {
  return AnsiString(NamePart((*this)[i]));
}

// The value is everything after the first '=', later '=' included; an entry without '=' gives an
// empty value.
AnsiString TStringList::ValueFromIndex(int i) const {
  const AnsiString& e = (*this)[i];
  size_t eq = e.find('=');
  return eq == AnsiString::npos ? AnsiString() : e.substr(eq + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (AnsiSameText(NamePart(items_[i]), name)) return static_cast<int>(i);
  return -1;
}

int TStringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (AnsiSameText(items_[i], s)) return static_cast<int>(i);
  return -1;
}

AnsiString TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i < 0 ? AnsiString() : ValueFromIndex(i);
}

// Replaces the first entry whose name matches case-insensitively, or else appends; the stored name
// is the one given, so its case replaces the old entry's.
void TStringList::SetValue(std::string_view name, std::string_view value) {
  AnsiString entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append(1, '=').append(value);
  int i = IndexOfName(name);
  if (i < 0)
    items_.push_back(std::move(entry));
  else
    items_[static_cast<size_t>(i)] = std::move(entry);
}

// Every entry, the last included, is followed by CR LF; an empty list gives empty text.
AnsiString TStringList::Text() const {
  size_t n = 0;
  for (const auto& s : items_) n += s.size() + 2;
  AnsiString out;
  out.reserve(n);
  for (const auto& s : items_) out.append(s).append("\r\n");
  return out;
}

void TStringList::SetText(std::string_view text) {
  items_.clear();
  size_t start = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      items_.emplace_back(text.substr(start, i - start));
      // A CR LF pair ends one line, not two, while a lone CR or LF each end one, so "a\r\n\nb"
      // gives "a", "" and "b".
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // A trailing line break adds no empty last entry.
  if (start < n) items_.emplace_back(text.substr(start));
}

}  // namespace rtl
