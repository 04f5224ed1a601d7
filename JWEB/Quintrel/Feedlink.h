// Binding of the live-data client library.
#pragma once

#include "rtl/ansistring.h"

// Loads the library and binds its entry points; logs why when it cannot.
bool LoadFeedlinkDLL(const rtl::AnsiString& library_path);
void FreeFeedlinkDLL();
