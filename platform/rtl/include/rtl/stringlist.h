// The class library's string list with its name=value view. Name lookups compare ignoring case
// (cp1251 letters included); the first "=" of an entry separates name and value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/ansistring.h"

namespace rtl {

class TStringList {
 public:
  TStringList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  const AnsiString& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
  AnsiString& operator[](int i) { return items_.at(static_cast<size_t>(i)); }
  void Add(AnsiString s) { items_.push_back(std::move(s)); }
  void Clear() { items_.clear(); }
  void Delete(int i);
  bool Empty() const { return items_.empty(); }

  // The part before the first "=", or the whole entry when it has none.
  AnsiString Names(int i) const;
  // The part after the first "="; empty when the entry has no "=".
  AnsiString ValueFromIndex(int i) const;
  // Index of the first entry whose name equals name ignoring case, or -1.
  int IndexOfName(std::string_view name) const;
  // Index of the first entry equal to s ignoring case, or -1.
  int IndexOf(std::string_view s) const;
  // Value of the first entry named name; empty when none.
  AnsiString Values(std::string_view name) const;
  // Sets the value of the entry named name, adding "name=value" when there is none.
  void SetValue(std::string_view name, std::string_view value);

  // Entries joined, each followed by CR LF.
  AnsiString Text() const;
  // Splits at CR LF, LF or CR; a last line without an end counts.
  void SetText(std::string_view text);

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<AnsiString> items_;
};

}  // namespace rtl
