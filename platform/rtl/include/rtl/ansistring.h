// Text inside the extension is cp1251 bytes in a std::string; these are the class library's string
// routines over those bytes (case folding of Cyrillic letters included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtl {

using AnsiString = std::string;

AnsiString AnsiUpperCase(std::string_view s);
AnsiString AnsiLowerCase(std::string_view s);
bool AnsiSameText(std::string_view a, std::string_view b);
// Position of the first occurrence of sub in s, or npos.
size_t AnsiPos(std::string_view sub, std::string_view s);

AnsiString Trim(std::string_view s);  // drops bytes <= ' ' at both ends
AnsiString IntToStr(int64_t v);
// Whole decimal integer with an optional sign and surrounding blanks, or "$hex"/"0x hex"; 32-bit range.
std::optional<int32_t> TryStrToInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
// printf into a string.
AnsiString Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Outside text bound for a log line: each control byte (below 0x20, and 0x7F) becomes "\xHH", so that
// a CR LF a client sent cannot start a line of its own. Other bytes, cp1251 or UTF-8, stay as they are.
AnsiString EscapeControlChars(std::string_view s);

}  // namespace rtl
