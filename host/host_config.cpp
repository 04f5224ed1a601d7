#include "host_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "ini_file.h"

namespace webhost {

namespace {

template <typename T>
bool ReadNumber(const IniFile& ini, std::string_view key, T min, T max, T* out, std::string* error) {
  const auto text = ini.Get("server", key);
  if (!text || text->empty()) return true;
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || value < static_cast<uint64_t>(min) ||
      value > static_cast<uint64_t>(max)) {
    *error = "[server] " + std::string(key) + "=" + *text + ": expected a whole number from " +
             std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  *out = static_cast<T>(value);
  return true;
}

bool ReadMounts(const IniFile& ini, std::string_view section, std::vector<Mount>* out, std::string* error) {
  for (const auto& [key, value] : ini.Section(section)) {
    if (!key.starts_with('/') || value.empty()) {
      *error = "[" + std::string(section) + "] " + key + "=" + value + ": expected /url/path=path";
      return false;
    }
    std::string prefix = key;
    while (prefix.ends_with('/')) prefix.pop_back();
    for (const auto& m : *out) {
      if (m.prefix == prefix) {
        *error = "[" + std::string(section) + "] " + key + ": mounted twice";
        return false;
      }
    }
    out->push_back(Mount{std::move(prefix), value});
  }
  return true;
}

bool ReadAddresses(const IniFile& ini, std::string_view key, std::vector<std::string>* out,
                   std::string* error) {
  const auto text = ini.Get("server", key);
  if (!text) return true;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", \t");
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    const auto address = CanonicalAddress(item);
    if (!address) {
      *error = "[server] " + std::string(key) + "=" + *text + ": " + std::string(item) + " is no IP address";
      return false;
    }
    out->push_back(*address);
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  const std::string s(text);
  in6_addr v6{};
  in_addr v4{};
  char buf[INET6_ADDRSTRLEN] = "";  // room for any address, so inet_ntop cannot fail
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

std::optional<HostConfig> LoadHostConfig(const std::filesystem::path& path, std::string* error) {
  const auto ini = IniFile::Load(path, error);
  if (!ini) return std::nullopt;
  HostConfig c;
  if (auto v = ini->Get("server", "Listen"); v && !v->empty()) c.listen = *v;
  // "[::1]" as in a URL means the address inside.
  if (c.listen.size() > 2 && c.listen.front() == '[' && c.listen.back() == ']')
    c.listen = c.listen.substr(1, c.listen.size() - 2);
  c.tls_cert = ini->Get("server", "TlsCert").value_or("");
  c.tls_key = ini->Get("server", "TlsKey").value_or("");
  c.port_file = ini->Get("server", "PortFile").value_or("");
  constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();
  // The connection memory must hold the request line and headers plus MHD's own bookkeeping.
  const bool ok =
      ReadNumber<uint16_t>(*ini, "Port", 0, 65535, &c.port, error) &&
      ReadNumber<uint64_t>(*ini, "MaxBodyBytes", 0, uint64_t{1} << 40, &c.max_body_bytes, error) &&
      ReadNumber<uint32_t>(*ini, "MaxHeaderBytes", 1024, 1u << 26, &c.max_header_bytes, error) &&
      ReadNumber<uint32_t>(*ini, "MaxConnections", 1, kU32, &c.max_connections, error) &&
      ReadNumber<uint32_t>(*ini, "Threads", 1, kU32, &c.threads, error) &&
      ReadNumber<uint32_t>(*ini, "TimeoutSeconds", 1, 86400, &c.timeout_seconds, error) &&
      ReadNumber<uint32_t>(*ini, "MaxConnectionsPerClient", 1, kU32, &c.max_connections_per_client, error) &&
      ReadNumber<uint32_t>(*ini, "IdleTimeoutSeconds", 1, 86400, &c.idle_timeout_seconds, error) &&
      ReadNumber<uint32_t>(*ini, "HeadTimeoutSeconds", 1, 86400, &c.head_timeout_seconds, error) &&
      ReadNumber<uint32_t>(*ini, "HeadGraceSeconds", 1, 86400, &c.head_grace_seconds, error) &&
      ReadNumber<uint32_t>(*ini, "MinHeadBytesPerSecond", 0, 1u << 30, &c.min_head_bytes_per_second, error) &&
      ReadNumber<uint32_t>(*ini, "BodyTimeoutSeconds", 1, 86400, &c.body_timeout_seconds, error) &&
      ReadNumber<uint32_t>(*ini, "MinBodyBytesPerSecond", 0, 1u << 30, &c.min_body_bytes_per_second, error) &&
      ReadNumber<uint32_t>(*ini, "AnswerGraceSeconds", 1, 86400, &c.answer_grace_seconds, error) &&
      ReadNumber<uint32_t>(*ini, "MinAnswerBytesPerSecond", 0, 1u << 30, &c.min_answer_bytes_per_second,
                           error) &&
      ReadAddresses(*ini, "TrustedProxies", &c.trusted_proxies, error) &&
      ReadMounts(*ini, "sites", &c.sites, error) && ReadMounts(*ini, "extensions", &c.extensions, error);
  if (!ok) return std::nullopt;
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    *error = "[server] TlsCert and TlsKey go together";
    return std::nullopt;
  }
  return c;
}

bool MatchMount(std::string_view path, std::string_view prefix, std::string_view* rest) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view tail = path.substr(prefix.size());
  if (!tail.empty() && tail.front() != '/') return false;
  *rest = tail;
  return true;
}

}  // namespace webhost
