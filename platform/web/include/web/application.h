// The application object: a pool of web-module instances made on demand, at most MaxActive serving at
// once, cached and reused. A request that finds all instances busy waits up to the pool timeout for one,
// then gets 503. One client address (the REMOTE_ADDR the host gives) has a share of the places: a request
// past its address's share waits for a place of that share the same way and takes no other address's
// place. An instance parked in a long wait (TParkedWait) does not count as serving, neither overall nor
// for its address; at most MaxParked are parked at once, as many as the host has connections when it
// tells (SERVER_CONNECTION_LIMIT). Terminate frees every cached instance (their destructors run their
// OnDestroy work).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension_abi.h"
#include "web/webmodule.h"

namespace web {

class TWebApplication {
 public:
  using Factory = std::function<std::unique_ptr<TWebModule>()>;

  TWebApplication() = default;
  ~TWebApplication();

  // headers: name/value pairs every answer starts with, the framework's own error answers included; a
  // handler may replace one.
  void Initialize(Factory factory, std::string title,
                  std::vector<std::pair<std::string, std::string>> headers = {});
  const std::string& Title() const { return title_; }

  int MaxActive = 32;
  // Each parked instance holds one connection of the web host; a host that tells its connection limit
  // replaces this at its first request.
  int MaxParked = 256;
  std::chrono::milliseconds PoolTimeout{30000};
  static constexpr int kDefaultMaxPerClient = 8;

  // The share of one client address among the serving places (at least 1).
  void SetMaxPerClient(int places);

  int GetExtensionVersion(qx_version* ver) noexcept;
  uint32_t HttpExtensionProc(qx_ecb* ecb) noexcept;
  int TerminateExtension(uint32_t flags) noexcept;

  // Frees all instances; no request may be active.
  void Terminate() noexcept;

  int ActiveCount() const;
  int InactiveCount() const;

 private:
  friend class TParkedWait;
  std::unique_ptr<TWebModule> Acquire(const std::string& client);
  void Release(std::unique_ptr<TWebModule> module, const std::string& client);
  bool Park(const std::string& client);
  void Unpark(const std::string& client);
  // Whether a request of the client may take a place now; under the lock.
  bool RoomFor(const std::string& client) const;
  void TakePlace(const std::string& client);
  void LeavePlace(const std::string& client);
  void LearnHostLimits(qx_ecb* ecb);
  void Answer(qx_ecb* ecb, int status, const char* text) const noexcept;

  // Header lines of the framework's own error answers ("Name: value\r\n" each).
  std::string HeadFor(const char* content_type) const;

  Factory factory_;
  std::string title_;
  std::vector<std::pair<std::string, std::string>> headers_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<TWebModule>> inactive_;
  int active_ = 0;  // serving, parked ones not counted
  int parked_ = 0;
  int max_per_client_ = kDefaultMaxPerClient;
  std::map<std::string, int> serving_of_;  // serving places by client address; no entry for none
  bool limits_learned_ = false;
  bool terminated_ = false;
};

// For its lifetime, the instance that serves the calling thread's request is parked: a long wait (a long
// poll waiting for a change, a log-in waiting for the rights library) gives up its place among the serving
// instances so that other requests are not starved by waiters, and takes a place back (waiting up to the
// pool timeout for one of its address's share) before it goes on to answer. Does nothing outside a request
// of an application object, or when MaxParked instances are parked already: the instance then waits in its
// place.
class TParkedWait {
 public:
  TParkedWait();
  ~TParkedWait();
  TParkedWait(const TParkedWait&) = delete;
  TParkedWait& operator=(const TParkedWait&) = delete;

 private:
  TWebApplication* app_ = nullptr;
  const std::string* client_ = nullptr;
};

// Whether the client of the request the calling thread serves has closed its connection; false outside a
// request of an application object.
bool ClientGone();

// The process's application object.
TWebApplication& Application();

}  // namespace web
