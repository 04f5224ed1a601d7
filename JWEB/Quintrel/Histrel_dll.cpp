#include "Histrel_dll.h"

#include "Dynlib.h"

namespace {
TModuleHandle g_module;
}

bool LoadHistrel_DLL(const rtl::AnsiString& library_path) {
  g_module = LoadModule(library_path);
  // The entry points are bound with the history reads; until then a loaded file is not usable.
  return false;
}

namespace Histrel_dll {
int32_t Initialize(const rtl::AnsiString& /*project_path*/, int32_t /*flags*/) {
  return -1;
}
}  // namespace Histrel_dll
