// Text conversions at the edge of the extension: code pages, Base64, URL escapes and the date-time
// text that pages send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/ansistring.h"
#include "rtl/datetime.h"

// UTF-8 -> cp1251; characters cp1251 lacks and invalid bytes become "?".
rtl::AnsiString Utf8ToAnsiText(std::string_view utf8);
// cp1251 -> UTF-8.
std::string AnsiToUtf8Text(std::string_view cp1251);
// The same, reusing the text's own buffer when every byte is ASCII (identical in both codes): large
// answers are mostly digits and names.
std::string AnsiToUtf8InPlace(std::string&& cp1251);

// Standard alphabet with "=" padding, one line.
rtl::AnsiString Base64Encode(const void* bytes, size_t count);
rtl::AnsiString Base64Encode(std::string_view bytes);
// Decodes up to the end, the first "=" or the first character outside the alphabet, whichever comes
// first. A last group of 2 or 3 characters gives 1 or 2 bytes; a single left-over character gives none.
rtl::AnsiString Base64Decode(std::string_view text);

// Every byte as "%XX", letters and digits included.
rtl::AnsiString UrlEncodeAll(std::string_view bytes);

// Year 1..2100 and the usual ranges of the other fields; the day is not checked against the month.
bool IsValidSystemTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                       uint16_t second, uint16_t millisecond);

// Reads "year?month?day?hour?minute?second?ms" with any one-character separators ("2024-03-05 14:07:09.250",
// "24.3.5"); a year below 100 means 20xx. Each number is read like strtol, after which only the digits at
// the reading position and one more character are passed over. 0 when a field is outside 0..65535,
// the values are out of range or the date does not exist.
rtl::TDateTime ParseDateTimeText(std::string_view text);
