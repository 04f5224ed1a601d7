// The extension's entry: joins the web application framework and exports the three entry points.
#include <memory>

#include "Webmodule.h"
#include "extension_abi.h"
#include "web/application.h"

namespace {

// Runs when the host loads the library: the framework learns the web-module class. Every answer belongs to
// one session (bound to its client's address and agent), so no cache in between may keep it; the actions
// that let a browser revalidate say so themselves.
__attribute__((constructor)) void InitializeExtension() {
  try {
    web::Application().Initialize([] { return std::make_unique<TWebModuleMain>(); }, "Quintrel",
                                  {{"Cache-Control", "no-store"}});
  } catch (...) {
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetExtensionVersion(qx_version* ver) {
  return web::Application().GetExtensionVersion(ver);
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(qx_ecb* ecb) {
  return web::Application().HttpExtensionProc(ecb);
}

// The host calls this before it unloads the library: the instances are freed here, which runs the
// tear-down while every unit of the library is still intact.
__attribute__((visibility("default"))) int TerminateExtension(uint32_t flags) {
  return web::Application().TerminateExtension(flags);
}
}
