// The report step of "/getreport": the report server builds a report for a period and exports it
// into an output folder.
#pragma once

#include <cstdint>
#include <string_view>

#include "rtl/ansistring.h"
#include "rtl/stringlist.h"

// Answer statuses of the report step.
inline constexpr int32_t kReportBuilt = 0;
inline constexpr int32_t kReportNotFound = 11;

// Builds the report REPID (a braced GUID text) for from..to and exports it by kind ft into folder
// (ending in "\") under file_name, listing into list what was made: file_name itself for kinds 0 and 3,
// the sheets' descriptions for kind 1, nothing for other kinds. Returns kReportBuilt, or
// kReportNotFound when the server cannot open the report. Every other failure raises rtl::Exception.
// The server sequence keeps its fixed pauses on the calling thread.
int32_t BuildAndExportReport(const rtl::AnsiString& rep_id, const rtl::AnsiString& folder,
                             const rtl::AnsiString& file_name, const rtl::AnsiString& from_text,
                             const rtl::AnsiString& to_text, int32_t ft, rtl::TStringList& list);

// Raises rtl::Exception with the system's message for code (0: the thread's last error), or
// "Error Code - 0x" and eight hexadecimal digits when the system has none.
[[noreturn]] void RaiseSystemError(int32_t code);

// Splits what the sheet export left in its buffer: count names, each ended by "|" or, failing that,
// by a character of code 1; a name without an end is not listed.
void SplitSheetNames(std::string_view buffer, int32_t count, rtl::TStringList& list);

// A name that may become a file of the output folder: not empty, no "/", "\", ":", NUL or "..".
bool IsPlainFileName(std::string_view name);
