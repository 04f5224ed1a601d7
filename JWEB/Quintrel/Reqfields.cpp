/*
 * Looks up name=value entries of a string list by name, first as given and then upper-cased, and
 * walks repeated entries of one name.
 */
#include "Reqfields.h"

namespace {

// Under the name as given, then under its upper-case form.
int FindEntry(const rtl::TStringList& list, std::string_view name) {
  int i = list.IndexOfName(name);
  if (i < 0) i = list.IndexOfName(rtl::AnsiUpperCase(name));
  return i;
}

}  // namespace

bool ListHasName(const rtl::TStringList& list, std::string_view name) {
  return FindEntry(list, name) >= 0;
}

rtl::AnsiString TagParamText(const rtl::TStringList& list, std::string_view name) {
  int i = FindEntry(list, name);
  return i < 0 ? rtl::AnsiString() : list.ValueFromIndex(i);
}

int32_t TagParamInt(const rtl::TStringList& list, std::string_view name) {
  return rtl::TryStrToInt(TagParamText(list, name)).value_or(0);
}

rtl::AnsiString NextArrayField(const rtl::TStringList& list, std::string_view name, int& index) {
  const rtl::AnsiString wanted = rtl::AnsiUpperCase(name);
  for (int i = index < 0 ? 0 : index; i < list.Count(); ++i) {
    if (rtl::AnsiUpperCase(list.Names(i)) == wanted) {
      // index stays on the found entry, so the caller passes index + 1 to reach the next one;
      // passing the same index returns the same entry again.
      index = i;
      return list.ValueFromIndex(i);
    }
  }
  index = -1;
  return rtl::AnsiString();
}
