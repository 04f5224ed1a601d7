// Names in Quintrel.ini that nothing reads, and numbers that do not read as numbers: each would leave its
// setting at the default without a word.
#pragma once

#include "rtl/ansistring.h"
#include "rtl/inifile.h"

// Logs each unknown section and key (letter case aside) and each integer value that is no whole number;
// the settings themselves are read as before, a bad number as its default.
void LogUnknownSettings(const rtl::TIniFile& ini, const rtl::AnsiString& log_file);
