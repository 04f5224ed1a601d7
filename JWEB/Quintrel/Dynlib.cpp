/*
 * Wraps dlopen and dlsym: the handle closes its library when dropped, an empty path loads nothing,
 * and lookups on a null handle give null.
 */
#include "Dynlib.h"

#include <dlfcn.h>

#include "rtl/paths.h"

void DynlibCloser::operator()(void* handle) const noexcept {
  if (handle) dlclose(handle);
}

TModuleHandle LoadModule(std::string_view path) {
  if (path.empty()) return nullptr;
  return TModuleHandle(dlopen(rtl::FsPath(path).c_str(), RTLD_NOW | RTLD_LOCAL));
}

void* ModuleSymbol(const TModuleHandle& module, const char* name) {
  return module ? dlsym(module.get(), name) : nullptr;
}
