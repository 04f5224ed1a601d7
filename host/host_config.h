// The host's settings, read from the INI file named on the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webhost {

struct Mount {
  std::string prefix;  // URL path without trailing "/"; "" mounts the whole URL space
  std::string target;  // folder or library path as written in the config
};

struct HostConfig {
  std::string listen = "127.0.0.1";
  uint16_t port = 8080;  // 0 picks a free one
  uint64_t max_body_bytes = 1048576;
  uint32_t max_header_bytes = 16384;
  uint32_t max_connections = 1024;
  uint32_t threads = 1024;
  uint32_t timeout_seconds = 30;
  // Connections one client address may hold at once; trusted proxies are not counted.
  uint32_t max_connections_per_client = 32;
  // A connection waiting for its next request is closed after idle_timeout_seconds. A request head must
  // be complete within head_timeout_seconds of the connection being ready for it, and a body within
  // body_timeout_seconds plus one second for each min_body_bytes_per_second bytes it brought.
  uint32_t idle_timeout_seconds = 5;
  uint32_t head_timeout_seconds = 30;
  // Within that, a head still arriving after head_grace_seconds plus one second for each
  // min_head_bytes_per_second bytes it brought is closed; 0 sets no floor.
  uint32_t head_grace_seconds = 10;
  uint32_t min_head_bytes_per_second = 500;
  uint32_t body_timeout_seconds = 10;
  uint32_t min_body_bytes_per_second = 16384;
  // A streamed answer whose client keeps the extension waiting for answer_grace_seconds plus one second
  // for each min_answer_bytes_per_second bytes it took meanwhile is cut short; 0 sets no floor.
  uint32_t answer_grace_seconds = 10;
  uint32_t min_answer_bytes_per_second = 65536;
  std::string tls_cert;
  std::string tls_key;
  std::string port_file;
  // Peers whose X-Forwarded-For names the client (a reverse proxy in front), as numeric addresses in
  // canonical form; from anyone else the header is the client's own claim and is not believed.
  std::vector<std::string> trusted_proxies;
  // URL path prefixes whose static files are one user's (report and temp pages): "Cache-Control: private".
  std::vector<std::string> private_paths;
  std::vector<Mount> sites;
  std::vector<Mount> extensions;
};

// Empty result and *error set on an unreadable file (with the system's reason), a file without settings,
// one that mounts nothing, or a bad value; the warnings are set also then. *warnings, when given, gets one
// text per section and [server] key that the host does not know ("[sever]: unknown section, ignored"); they
// are ignored, so that a file written for another version still starts.
std::optional<HostConfig> LoadHostConfig(const std::filesystem::path& path, std::string* error,
                                         std::vector<std::string>* warnings = nullptr);

// The keys of [server], in the order the loader reads them.
std::vector<std::string_view> ServerKeys();

// The canonical text of a numeric IPv4 or IPv6 address ("::ffff:1.2.3.4" as "1.2.3.4"); nullopt for
// anything else.
std::optional<std::string> CanonicalAddress(std::string_view text);

// Whether path lies under the mount prefix; *rest gets the remainder, "" or starting with "/".
bool MatchMount(std::string_view path, std::string_view prefix, std::string_view* rest);

}  // namespace webhost
