#include "extension_module.h"

#include <cstring>

namespace webhost {

std::unique_ptr<ExtensionModule> ExtensionModule::Load(const std::filesystem::path& path,
                                                       std::string* error) {
  auto m = std::make_unique<ExtensionModule>(Key{});
  m->path_ = path;
  // An extension stays mapped until the process ends: libraries it pulls in allocate in their
  // constructors and never free, and a module unloaded under a late callback would crash the host.
  m->handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!m->handle_) {
    const char* why = dlerror();
    *error = why != nullptr ? why : path.string() + ": dlopen failed";
    return nullptr;
  }
  void* h = m->handle_.get();
  auto get_version = reinterpret_cast<qx_get_extension_version_fn>(dlsym(h, QX_EXPORT_GET_VERSION));
  m->proc_ = reinterpret_cast<qx_http_extension_proc_fn>(dlsym(h, QX_EXPORT_PROC));
  m->terminate_ = reinterpret_cast<qx_terminate_extension_fn>(dlsym(h, QX_EXPORT_TERMINATE));
  if (get_version == nullptr || m->proc_ == nullptr || m->terminate_ == nullptr) {
    *error = path.string() + ": missing export " +
             std::string(get_version == nullptr ? QX_EXPORT_GET_VERSION
                         : m->proc_ == nullptr  ? QX_EXPORT_PROC
                                                : QX_EXPORT_TERMINATE);
    return nullptr;
  }
  qx_version version{};
  if (get_version(&version) == 0) {
    *error = path.string() + ": " QX_EXPORT_GET_VERSION " failed";
    return nullptr;
  }
  // From here on the extension is initialised and owes a TerminateExtension call, whatever follows.
  m->terminated_ = false;
  version.description[QX_DESCRIPTION_LEN - 1] = '\0';
  m->description_ = version.description;
  if (version.abi_version != QX_ABI_VERSION) {
    *error = path.string() + ": ABI version " + std::to_string(version.abi_version) + ", host speaks " +
             std::to_string(QX_ABI_VERSION);
    return nullptr;
  }
  return m;
}

ExtensionModule::~ExtensionModule() {
  Terminate();
}

void ExtensionModule::Terminate() {
  if (terminated_) return;
  terminated_ = true;
  terminate_(0);
}

}  // namespace webhost
