// A read-only INI file as the host's config needs it: sections and keys compared ignoring case, blanks
// around keys and values dropped, one pair of matching quotes around a value removed, ';' and '#' start a
// comment line. The first of duplicate keys wins, as with Windows profile files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webhost {

class IniFile {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  // Empty result and *error set when the file cannot be read.
  static std::optional<IniFile> Load(const std::filesystem::path& path, std::string* error);
  static IniFile Parse(std::string_view text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // The section's entries in file order, without duplicates; empty when the section is missing.
  const Entries& Section(std::string_view section) const;
  // The names of the sections in file order, each once, as first written.
  std::vector<std::string> SectionNames() const;

 private:
  struct NamedSection {
    std::string name;
    Entries entries;
  };
  std::vector<NamedSection> sections_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace webhost
