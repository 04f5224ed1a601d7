// Arbitrary bytes as the host's config file. Every section named in the text must hold keys that are
// trimmed, non-empty and unique ignoring case, each read back by Get; and the sections written out
// again, every value quoted, must parse to the same entries.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ini_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Trimmed(std::string_view s) {
  return s.empty() || (!std::isspace(static_cast<unsigned char>(s.front())) &&
                       !std::isspace(static_cast<unsigned char>(s.back())));
}

// The names of the section headers in the text, as a reader of the file sees them.
std::vector<std::string> SectionNames(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() != '[') continue;
    line.remove_prefix(1);
    line = line.substr(0, line.find(']'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    names.emplace_back(line);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const webhost::IniFile ini = webhost::IniFile::Parse(text);
  std::string again;
  std::vector<std::string> written;
  for (const std::string& name : SectionNames(text)) {
    const auto& entries = ini.Section(name);
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& [key, value] = entries[i];
      Check(!key.empty() && Trimmed(key) && key.find('=') == std::string::npos);
      Check(value.find('\n') == std::string::npos);
      for (size_t j = 0; j < i; ++j) Check(!webhost::EqualsIgnoreCase(entries[j].first, key));
      const auto got = ini.Get(name, key);
      Check(got && *got == value);
    }
    bool seen = false;
    for (const auto& w : written) seen = seen || webhost::EqualsIgnoreCase(w, name);
    if (seen) continue;
    written.push_back(name);
    again += "[" + name + "]\n";
    for (const auto& [key, value] : entries) again += key + "=\"" + value + "\"\n";
  }
  const webhost::IniFile reread = webhost::IniFile::Parse(again);
  for (const std::string& name : written) Check(reread.Section(name) == ini.Section(name));
  return 0;
}
