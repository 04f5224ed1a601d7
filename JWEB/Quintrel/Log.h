// The extension's log: one line per message, appended to the file named, in cp1251 with CR LF.
#pragma once

#include <string_view>

#include "rtl/ansistring.h"

// Appends "yyyy-mm-dd hh:nn:ss.zzz: message" as one whole write, so lines of different threads never
// mix; a line feed inside the message becomes CR LF. An empty name or an unwritable file drops it. It
// never waits for the file: a line the file does not take at once (a FIFO nobody reads, say) is queued
// behind the lines before it and written in order by the log's own thread; past 1 MiB queued, lines are
// dropped and a line with their count is written in their place.
void WriteLogLine(std::string_view file_name, std::string_view message) noexcept;
// The same line, written before it returns, however long the file takes: for a file that is read right
// after it is written. False when the line is not in the file.
bool WriteLogLineNow(std::string_view file_name, std::string_view message) noexcept;
