// Text placed into XML answers.
#pragma once

#include <string_view>

#include "rtl/ansistring.h"

// Replaces " & ' < > by their entities in one pass, so "&amp;" becomes "&amp;amp;"; other bytes,
// cp1251 ones included, are copied.
rtl::AnsiString EscapeXMLText(std::string_view text);
