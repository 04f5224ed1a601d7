// The application object: a pool of web-module instances made on demand, at most MaxActive serving at
// once, cached and reused. A request that finds all instances busy waits up to the pool timeout for one,
// then gets 503. Terminate frees every cached instance (their destructors run their OnDestroy work).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "extension_abi.h"
#include "web/webmodule.h"

namespace web {

class TWebApplication {
 public:
  using Factory = std::function<std::unique_ptr<TWebModule>()>;

  TWebApplication() = default;
  ~TWebApplication();

  void Initialize(Factory factory, std::string title);
  const std::string& Title() const { return title_; }

  int MaxActive = 32;
  std::chrono::milliseconds PoolTimeout{30000};

  int GetExtensionVersion(qx_version* ver) noexcept;
  uint32_t HttpExtensionProc(qx_ecb* ecb) noexcept;
  int TerminateExtension(uint32_t flags) noexcept;

  // Frees all instances; no request may be active.
  void Terminate() noexcept;

  int ActiveCount() const;
  int InactiveCount() const;

 private:
  std::unique_ptr<TWebModule> Acquire();
  void Release(std::unique_ptr<TWebModule> module);
  static void Answer(qx_ecb* ecb, int status, const char* text) noexcept;

  Factory factory_;
  std::string title_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<TWebModule>> inactive_;
  int active_ = 0;
  bool terminated_ = false;
};

// The process's application object.
TWebApplication& Application();

}  // namespace web
