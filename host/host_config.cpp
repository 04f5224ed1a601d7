/*
 * Reads the host's INI file into a HostConfig. Each [server] key sits in one table beside a reader
 * that parses its text into a config field, or fails with an error naming the key and the text.
 * LoadHostConfig loads the file, rejects one without sections and gathers warnings for unknown
 * sections and keys. It then runs the table's readers in order, reads the [sites] and [extensions]
 * mounts, and checks the result as a whole. Address canonicalising and mount-prefix matching are
 * shared with the server.
 */
#include "host_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "ini_file.h"

namespace webhost {

namespace {

// Each [server] key with the reader that takes it into the config. The loader reads through this table and
// the unknown-key warnings check against it, so a key added here is known everywhere at once.
struct ServerKey {
  std::string_view key;
  // Gets the key only to name it in the error; false means *error is set and loading stops.
  bool (*read)(std::string_view key, const std::string& text, HostConfig* c, std::string* error);
};

// Min and Max bound the value, so the cast into the field's narrower type never truncates: Port is
// uint16_t and its Max is 65535.
template <auto Field, uint64_t Min, uint64_t Max>
bool ReadNumber(std::string_view key, const std::string& text, HostConfig* c, std::string* error) {
  // An empty value keeps the field's default.
  if (text.empty()) return true;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "8080x" stops ptr early, "-1" sets ec, and "70000" for Port
  // passes parsing but exceeds Max. All three give the same error.
  if (ec != std::errc() || ptr != end || value < Min || value > Max) {
    *error = "[server] " + std::string(key) + "=" + text + ": expected a whole number from " +
             std::to_string(Min) + " to " + std::to_string(Max);
    return false;
  }
  c->*Field = static_cast<std::remove_reference_t<decltype(c->*Field)>>(value);
  return true;
}

template <auto Field>
bool ReadText(std::string_view, const std::string& text, HostConfig* c, std::string*) {
  // Unlike ReadNumber, an empty value stores the empty text.
  c->*Field = text;
  return true;
}

bool ReadListen(std::string_view, const std::string& text, HostConfig* c, std::string*) {
  if (text.empty()) return true;
  c->listen = text;
  // "[::1]" as in a URL means the address inside.
  if (c->listen.size() > 2 && c->listen.front() == '[' && c->listen.back() == ']')
    c->listen = c->listen.substr(1, c->listen.size() - 2);
  return true;
}

// The items of a list separated by commas or blanks.
std::vector<std::string_view> ListItems(std::string_view text) {
  // Runs of separators give empty items, which are skipped: "a, b" yields "a", then "" for the
  // blank, then "b".
  std::vector<std::string_view> items;
  while (!text.empty()) {
    const size_t end = text.find_first_of(", \t");
    const std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool ReadAddresses(std::string_view key, const std::string& text, HostConfig* c, std::string* error) {
  for (const std::string_view item : ListItems(text)) {
    const auto address = CanonicalAddress(item);
    if (!address) {
      *error = "[server] " + std::string(key) + "=" + text + ": " + std::string(item) + " is no IP address";
      return false;
    }
    c->trusted_proxies.push_back(*address);
  }
  return true;
}

bool ReadPaths(std::string_view key, const std::string& text, HostConfig* c, std::string* error) {
  for (const std::string_view item : ListItems(text)) {
    if (!item.starts_with('/')) {
      *error = "[server] " + std::string(key) + "=" + text + ": " + std::string(item) + " is no /url/path";
      return false;
    }
    c->private_paths.emplace_back(item);
  }
  return true;
}

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
using H = HostConfig;

// The connection memory must hold the request line and headers plus MHD's own bookkeeping: hence the
// floor of MaxHeaderBytes.
constexpr ServerKey kServerKeys[] = {
    {"Listen", ReadListen},
    {"Port", ReadNumber<&H::port, 0, 65535>},
    {"MaxBodyBytes", ReadNumber<&H::max_body_bytes, 0, uint64_t{1} << 40>},
    {"MaxHeaderBytes", ReadNumber<&H::max_header_bytes, 1024, 1u << 26>},
    {"MaxConnections", ReadNumber<&H::max_connections, 1, kU32>},
    {"Threads", ReadNumber<&H::threads, 1, kU32>},
    {"TimeoutSeconds", ReadNumber<&H::timeout_seconds, 1, 86400>},
    {"MaxConnectionsPerClient", ReadNumber<&H::max_connections_per_client, 1, kU32>},
    {"IdleTimeoutSeconds", ReadNumber<&H::idle_timeout_seconds, 1, 86400>},
    {"HeadTimeoutSeconds", ReadNumber<&H::head_timeout_seconds, 1, 86400>},
    {"HeadGraceSeconds", ReadNumber<&H::head_grace_seconds, 1, 86400>},
    {"MinHeadBytesPerSecond", ReadNumber<&H::min_head_bytes_per_second, 0, 1u << 30>},
    {"BodyTimeoutSeconds", ReadNumber<&H::body_timeout_seconds, 1, 86400>},
    {"MinBodyBytesPerSecond", ReadNumber<&H::min_body_bytes_per_second, 0, 1u << 30>},
    {"AnswerGraceSeconds", ReadNumber<&H::answer_grace_seconds, 1, 86400>},
    {"MinAnswerBytesPerSecond", ReadNumber<&H::min_answer_bytes_per_second, 0, 1u << 30>},
    {"TlsCert", ReadText<&H::tls_cert>},
    {"TlsKey", ReadText<&H::tls_key>},
    {"PortFile", ReadText<&H::port_file>},
    {"TrustedProxies", ReadAddresses},
    {"PrivatePaths", ReadPaths},
};

constexpr std::string_view kServerSection = "server";
// Sections of mounts: any "/url/path" key.
constexpr std::string_view kMountSections[] = {"sites", "extensions"};

// Trailing slashes are stripped, so "/" mounts the whole URL space as "" and "/app/" collides with
// "/app". Duplicates are found only within one section, since out is that section's list.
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

// Sections and [server] keys that nothing reads: a misspelt name would otherwise pass for its default.
std::vector<std::string> UnknownSettings(const IniFile& ini) {
  std::vector<std::string> unknown;
  for (const auto& name : ini.SectionNames()) {
    // Section and key names compare without regard to case.
    if (EqualsIgnoreCase(name, kServerSection)) {
      for (const auto& [key, value] : ini.Section(name)) {
        bool known = false;
        for (const auto& k : kServerKeys) known = known || EqualsIgnoreCase(k.key, key);
        if (!known) unknown.push_back("[" + name + "] " + key + ": unknown key, ignored");
      }
      continue;
    }
    // The unnamed section holds keys written before any [section] header.
    if (name.empty()) {
      for (const auto& [key, value] : ini.Section(name))
        unknown.push_back(key + ": key outside any section, ignored");
      continue;
    }
    bool known = false;
    for (const auto section : kMountSections) known = known || EqualsIgnoreCase(section, name);
    if (!known) unknown.push_back("[" + name + "]: unknown section, ignored");
  }
  return unknown;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
  const std::string s(text);
  in6_addr v6{};
  in_addr v4{};
  char buf[INET6_ADDRSTRLEN] = "";  // room for any address, so inet_ntop cannot fail
  // IPv4 is tried first, so plain dotted text is returned in inet_ntop's form.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  // inet_ntop writes the compressed form, so "0:0::1" and "::1" come out alike.
  return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

std::vector<std::string_view> ServerKeys() {
  std::vector<std::string_view> keys;
  for (const auto& k : kServerKeys) keys.push_back(k.key);
  return keys;
}

std::optional<HostConfig> LoadHostConfig(const std::filesystem::path& path, std::string* error,
                                         std::vector<std::string>* warnings) {
  const auto ini = IniFile::Load(path, error);
  if (!ini) return std::nullopt;
  // A file that sets nothing would start a host that serves nothing, which no one means.
  if (ini->SectionNames().empty()) {
    *error = "no settings in the file (empty, or comments only)";
    return std::nullopt;
  }
  // Known before any value is judged: a misspelt [sites] is named beside "nothing to serve".
  if (warnings) *warnings = UnknownSettings(*ini);
  HostConfig c;
  for (const auto& setting : kServerKeys) {
    const auto text = ini->Get(kServerSection, setting.key);
    // A key absent from the file leaves its default, and the first reader that fails ends the
    // load.
    if (text && !setting.read(setting.key, *text, &c, error)) return std::nullopt;
  }
  for (const auto section : kMountSections) {
    if (!ReadMounts(*ini, section, section == "sites" ? &c.sites : &c.extensions, error)) return std::nullopt;
  }
  if (c.sites.empty() && c.extensions.empty()) {
    *error = "nothing to serve: neither [sites] nor [extensions] mounts a path";
    return std::nullopt;
  }
  // Exactly one of the two set is an error; neither set means plain HTTP.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    *error = "[server] TlsCert and TlsKey go together";
    return std::nullopt;
  }
  return c;
}

// With prefix "/app", "/app" gives rest "", "/app/x" gives "/x", and "/apple" is refused because
// its tail does not start with "/". Prefix "" matches any path that starts with "/".
bool MatchMount(std::string_view path, std::string_view prefix, std::string_view* rest) {
  if (!path.starts_with(prefix)) return false;
  const std::string_view tail = path.substr(prefix.size());
  if (!tail.empty() && tail.front() != '/') return false;
  *rest = tail;
  return true;
}

}  // namespace webhost
