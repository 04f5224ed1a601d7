// The application object: a pool of web-module instances made on demand, at most MaxActive serving at
// once, cached and reused. A request that finds all instances busy waits up to the pool timeout for one,
// then gets 503. An instance parked in a long wait (TParkedWait) does not count as serving; at most
// MaxParked are parked at once. Terminate frees every cached instance (their destructors run their
// OnDestroy work).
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
  // Each parked instance holds one connection of the web host: its default connection limit.
  int MaxParked = 256;
  std::chrono::milliseconds PoolTimeout{30000};

  int GetExtensionVersion(qx_version* ver) noexcept;
  uint32_t HttpExtensionProc(qx_ecb* ecb) noexcept;
  int TerminateExtension(uint32_t flags) noexcept;

  // Frees all instances; no request may be active.
  void Terminate() noexcept;

  int ActiveCount() const;
  int InactiveCount() const;

 private:
  friend class TParkedWait;
  std::unique_ptr<TWebModule> Acquire();
  void Release(std::unique_ptr<TWebModule> module);
  bool Park();
  void Unpark();
  static void Answer(qx_ecb* ecb, int status, const char* text) noexcept;

  Factory factory_;
  std::string title_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<TWebModule>> inactive_;
  int active_ = 0;  // serving, parked ones not counted
  int parked_ = 0;
  bool terminated_ = false;
};

// For its lifetime, the instance that serves the calling thread's request is parked: a long poll waiting
// for a change gives up its place among the serving instances so that other requests are not starved by
// waiters, and takes a place back (waiting up to the pool timeout for one) before it goes on to answer.
// Does nothing outside a request of an application object, or when MaxParked instances are parked
// already: the instance then waits in its place.
class TParkedWait {
 public:
  TParkedWait();
  ~TParkedWait();
  TParkedWait(const TParkedWait&) = delete;
  TParkedWait& operator=(const TParkedWait&) = delete;

 private:
  TWebApplication* app_ = nullptr;
};

// The process's application object.
TWebApplication& Application();

}  // namespace web
