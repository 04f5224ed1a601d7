// Text placed into XML answers.
#pragma once

#include <string_view>

#include "rtl/ansistring.h"

// Replaces " & ' < > by their entities in one pass, so "&amp;" becomes "&amp;amp;", and each control
// character XML forbids (all below 0x20 but tab, line feed and carriage return) by "?"; other bytes,
// cp1251 ones included, are copied.
rtl::AnsiString EscapeXMLText(std::string_view text);
