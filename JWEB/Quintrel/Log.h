// The extension's log: one line per message, appended to the file named, in cp1251 with CR LF.
#pragma once

#include <string_view>

#include "rtl/ansistring.h"

// Appends "yyyy-mm-dd hh:nn:ss.zzz: message" as one whole write, so lines of different threads never
// mix; a line feed inside the message becomes CR LF. An empty name or an unwritable file drops it.
void WriteLogLine(std::string_view file_name, std::string_view message) noexcept;
