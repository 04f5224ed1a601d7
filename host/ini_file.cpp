/*
 * Parses INI text into ordered sections of ordered key/value pairs and answers lookups. Load reads
 * the file and hands the text to Parse. Parse merges repeated headers and drops repeated keys
 * using EqualsIgnoreCase, and Get and Section use the same comparison to find them again.
 */
#include "ini_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "rtl/paths.h"

namespace webhost {

// Compares byte by byte after std::tolower; the cast to unsigned char keeps bytes above 0x7F out
// of the negative range tolower may not take. Strings of different length never match.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Strips one pair only when both ends hold the same quote: 'a' gives a, while "a' and a lone " are
// kept as they are.
std::string_view Unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

std::optional<IniFile> IniFile::Load(const std::filesystem::path& path, std::string* error) {
  // The system's reason tells a missing file from one the user may not read (or a folder).
  const auto fail = [&](int number) {
    *error = "cannot read " + path.string() + ": " + std::strerror(number);
    return std::nullopt;
  };
  std::string text;
  // ReadNativeFile gives 0 on success, otherwise an error number that strerror turns into the
  // reason.
  if (const int number = rtl::ReadNativeFile(path.string(), text); number != 0) return fail(number);
  return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // A leading UTF-8 byte order mark is dropped so that the first line's header or key is read as
  // written.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  NamedSection* current = nullptr;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // Text after ']' is ignored and a missing ']' takes the rest of the line: "[Server] x" and
      // "[Server" both name Server.
      const std::string_view name =
          Trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
      current = nullptr;
      for (auto& s : ini.sections_) {
        // A repeated header, in any case, reopens the first section of that name, so the keys of
        // both headers merge into one section.
        if (EqualsIgnoreCase(s.name, name)) current = &s;
      }
      if (current == nullptr) current = &ini.sections_.emplace_back(NamedSection{std::string(name), {}});
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    // Keys ahead of the first section header are kept in a section without a name, so that they can be
    // warned of; nothing reads them.
    if (current == nullptr) {
      for (auto& s : ini.sections_) {
        if (s.name.empty()) current = &s;
      }
      if (current == nullptr) current = &ini.sections_.emplace_back(NamedSection{"", {}});
    }
    bool seen = false;
    for (const auto& [k, v] : current->entries) seen = seen || EqualsIgnoreCase(k, key);
    // Only the first value of a key in a section is kept; later ones with the same key, in any
    // case, are dropped.
    if (!seen)
      current->entries.emplace_back(std::string(key), std::string(Unquote(Trim(line.substr(eq + 1)))));
  }
  return ini;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  for (const auto& [k, v] : Section(section)) {
    if (EqualsIgnoreCase(k, key)) return v;
  }
  return std::nullopt;
}

const IniFile::Entries& IniFile::Section(std::string_view section) const {
  // A static empty list lets a missing section return a reference that stays valid after the call.
  static const Entries kNone;
  for (const auto& s : sections_) {
    if (EqualsIgnoreCase(s.name, section)) return s.entries;
  }
  return kNone;
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

}  // namespace webhost
