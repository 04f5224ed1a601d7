// The HTTP side of the host: one libmicrohttpd daemon, a thread per connection, dispatching each request
// to an extension mount or a static site.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection_guard.h"
#include "extension_module.h"
#include "host_config.h"
#include "static_site.h"

namespace webhost {

struct Request;

class HttpServer {
 public:
  struct ExtensionMount {
    std::string prefix;
    ExtensionModule* module;
  };
  struct SiteMount {
    std::string prefix;
    StaticSite site;
  };

  HttpServer(const HostConfig& config, std::vector<ExtensionMount> extensions, std::vector<SiteMount> sites);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and starts serving; false and *error when the address cannot be bound or TLS files are bad.
  bool Start(std::string* error);
  // The bound port, valid after Start.
  uint16_t port() const { return port_.load(std::memory_order_acquire); }
  const HostConfig& config() const { return config_; }
  // Stops accepting, lets requests in flight finish (bounded by the idle timeout), then stops the daemon.
  void Stop();
  // Shuts a connection down from any thread; its own thread then ends it as if the client had gone.
  void Disconnect(MHD_Connection* connection) { guard_.Disconnect(connection); }

 private:
  struct DaemonStopper {
    void operator()(MHD_Daemon* d) const noexcept { MHD_stop_daemon(d); }
  };

  static MHD_Result OnAccept(void* cls, const sockaddr* addr, socklen_t addrlen) noexcept;
  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) noexcept;
  static void* OnUri(void* cls, const char* uri, MHD_Connection* connection) noexcept;
  static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode toe) noexcept;
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* upload_data, size_t* upload_data_size,
                             void** con_cls) noexcept;

  MHD_Result Begin(Request& r, const char* url, const char* method, const char* version);
  MHD_Result ServeStatic(Request& r, const StaticSite& site, std::string_view rest);
  void AddStaticHeaders(MHD_Response* response, const StaticSite::File& file, const StaticSite& site,
                        std::string_view rest) const;
  MHD_Result CallExtension(Request& r);
  MHD_Result Queue(Request& r, unsigned status, MHD_Response* response);
  MHD_Result QueueText(Request& r, unsigned status, std::string_view text);
  // An error answer after which the connection is closed.
  MHD_Result Refuse(Request& r, unsigned status, std::string_view text);
  std::optional<unsigned> CheckHeaders(const Request& r) const;

  friend struct Request;

  HostConfig config_;
  std::vector<ExtensionMount> extensions_;  // longest prefix first
  std::vector<SiteMount> sites_;            // longest prefix first
  std::string tls_cert_;
  std::string tls_key_;
  ConnectionGuard guard_;
  // Set after MHD's threads are already running; they read it.
  std::atomic<uint16_t> port_{0};
  std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;  // guarded by mutex_
};

// One line on stderr, prefixed with the program name; safe from any thread.
void Log(std::string_view line);

}  // namespace webhost
