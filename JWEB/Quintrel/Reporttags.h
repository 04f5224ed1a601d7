// The page tags that put reports and trend pictures into pages: Report (a link to, or a redirect to, a
// stub page in temp\RepList), ReportGo (the stub page's tag: the report server builds the report as a
// web page in temp and the browser is sent to its first sheet) and History (the trend-panel server
// draws a picture into temp). Each takes the tag's parameters as the page producer gives them and
// returns the replacement text; each creates its server object for this one use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rtl/ansistring.h"
#include "rtl/stringlist.h"

rtl::AnsiString RenderReportLink(const rtl::TStringList& params);
rtl::AnsiString RenderReportGo(const rtl::TStringList& params);
rtl::AnsiString RenderHistoryPicture(const rtl::TStringList& params);

// An optional sign and decimal digits, nothing else, within 32 bits.
std::optional<int32_t> WholeDecimal(std::string_view text);
