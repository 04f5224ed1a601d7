// One extension library loaded through the extension ABI.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>

#include "extension_abi.h"

namespace webhost {

class ExtensionModule {
 public:
  // Opens the library, resolves the exports and calls GetExtensionVersion; nullptr and *error on failure.
  static std::unique_ptr<ExtensionModule> Load(const std::filesystem::path& path, std::string* error);

  struct Key {
   private:
    friend class ExtensionModule;
    Key() = default;
  };
  explicit ExtensionModule(Key) {}
  ExtensionModule(const ExtensionModule&) = delete;
  ExtensionModule& operator=(const ExtensionModule&) = delete;
  // Terminates the extension if that has not happened yet, then unloads it.
  ~ExtensionModule();

  uint32_t HttpExtensionProc(qx_ecb* ecb) const { return proc_(ecb); }
  // Calls TerminateExtension(0) the first time only.
  void Terminate();

  const std::string& description() const { return description_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct DlCloser {
    void operator()(void* handle) const noexcept { dlclose(handle); }
  };

  std::filesystem::path path_;
  std::unique_ptr<void, DlCloser> handle_;
  qx_http_extension_proc_fn proc_ = nullptr;
  qx_terminate_extension_fn terminate_ = nullptr;
  std::string description_;
  bool terminated_ = true;
};

}  // namespace webhost
