// Readers of request fields and tag parameters kept as name=value entries of a string list.
#pragma once

#include <cstdint>
#include <string_view>

#include "rtl/ansistring.h"
#include "rtl/stringlist.h"

// True when an entry is named name; the lookup ignores case, cp1251 letters included.
bool ListHasName(const rtl::TStringList& list, std::string_view name);

// Value of the entry named name; empty when there is none.
rtl::AnsiString TagParamText(const rtl::TStringList& list, std::string_view name);

// Value of the entry named name as a whole integer; 0 when there is none or it is no integer.
int32_t TagParamInt(const rtl::TStringList& list, std::string_view name);

// Array fields arrive as repeated entries of one name ("pids[]=1", "pids[]=2", ...). Starting at entry
// number index (a negative one counts as 0), finds the next entry of that name ignoring case: sets index
// to its number and returns its value. None: index becomes -1 and the result is empty.
// Callers stop at the first empty value, so an empty entry ends the array.
rtl::AnsiString NextArrayField(const rtl::TStringList& list, std::string_view name, int& index);
