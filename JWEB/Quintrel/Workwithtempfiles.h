// The temporary report folders under the site folder: "temp" and "temp\RepList".
#pragma once

#include "rtl/ansistring.h"

// Creates S\temp, or, when it exists, S\temp\RepList.
void EnsureTempFolders(const rtl::AnsiString& site, const rtl::AnsiString& log_file);
// Removes the entry S\temp\name with everything inside it; a link is removed, never followed, and nothing
// outside S\temp is touched. True when the entry is gone.
bool DeleteTempSubfolder(const rtl::AnsiString& site, const rtl::AnsiString& name,
                         const rtl::AnsiString& log_file);
// Removes the entry S\temp\name when it is no folder, on the same terms. True when it is gone.
bool DeleteTempFile(const rtl::AnsiString& site, const rtl::AnsiString& name);
// Empties S\temp (report folders and RepList by DeleteTempSubfolder, other entries as files) and
// makes S\temp\RepList again.
void ClearTempFolder(const rtl::AnsiString& site, const rtl::AnsiString& log_file);

// S\temp, or "temp" when S is empty (never the root folder).
rtl::AnsiString TempFolder(const rtl::AnsiString& site);
