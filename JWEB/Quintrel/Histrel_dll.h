// Binding of the history library. It stays loaded until the process ends.
#pragma once

#include <cstdint>

#include "rtl/ansistring.h"

bool LoadHistrel_DLL(const rtl::AnsiString& library_path);

namespace Histrel_dll {
// Initialises the library with the project path; 0 when ready.
int32_t Initialize(const rtl::AnsiString& project_path, int32_t flags);
}  // namespace Histrel_dll
