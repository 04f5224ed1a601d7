// Outside libraries are loaded by absolute path and resolved by name.
#pragma once

#include <memory>
#include <string_view>

struct DynlibCloser {
  void operator()(void* handle) const noexcept;
};
using TModuleHandle = std::unique_ptr<void, DynlibCloser>;

// The library at a cp1251 path, or null when it does not load.
TModuleHandle LoadModule(std::string_view path);
// An exported entry, or null.
void* ModuleSymbol(const TModuleHandle& module, const char* name);
