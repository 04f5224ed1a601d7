// The temporary report folders under the site folder: "temp" and "temp\RepList".
#pragma once

#include "rtl/ansistring.h"

// Creates S\temp, or, when it exists, S\temp\RepList.
void EnsureTempFolders(const rtl::AnsiString& site, const rtl::AnsiString& log_file);
// Deletes the files of S\temp\name (not descending) and then the folder.
void DeleteTempSubfolder(const rtl::AnsiString& site, const rtl::AnsiString& name,
                         const rtl::AnsiString& log_file);
// Empties S\temp (report folders and RepList by DeleteTempSubfolder, other entries as files) and
// makes S\temp\RepList again.
void ClearTempFolder(const rtl::AnsiString& site, const rtl::AnsiString& log_file);

// S\temp, or "temp" when S is empty (never the root folder).
rtl::AnsiString TempFolder(const rtl::AnsiString& site);
