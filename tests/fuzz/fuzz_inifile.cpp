// Arbitrary bytes as a settings file, and a key written into it. The first line holds
// "section|key|value|other section|other key"; the rest is the file. Writing a key must read back,
// must leave every other key's value alone, and writing it back to an earlier value must give the
// earlier bytes again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "rtl/ansistring.h"
#include "rtl/inifile.h"
#include "rtl/paths.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The folder of the settings file, removed when the run ends.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    // Memory-backed when the system has it: every input writes the file several times.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    path = (base / "qxfuzz-ini-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& FilePath() {
  static const ScratchFolder folder;
  static const std::string path = folder.path + "/settings.ini";
  return path;
}

std::vector<std::string_view> Split(std::string_view s, char sep, size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  parts.resize(count);
  return parts;
}

bool HasLineEnd(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Names that a written line keeps as written: a section name without "]", a key that cannot be taken
// for a section, a comment or a key and value split elsewhere.
bool Writable(std::string_view section, std::string_view key, std::string_view value) {
  if (HasLineEnd(section) || HasLineEnd(key) || HasLineEnd(value)) return false;
  if (section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos) return false;
  const rtl::AnsiString k = rtl::Trim(key);
  return k.empty() || (k.front() != ';' && k.front() != '[');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const auto args = Split(input.substr(0, eol), '|', 5);
  const std::string_view section = args[0], key = args[1], value = args[2];
  const std::string_view other_section = args[3], other_key = args[4];
  const std::string_view file = input.substr(eol + 1);

  rtl::WriteFileBytes(FilePath(), file);
  rtl::TIniFile ini(FilePath());
  constexpr std::string_view kMissing = "\x01missing";
  const rtl::AnsiString other_before = ini.ReadString(other_section, other_key, kMissing);
  (void)ini.SectionExists(other_section);
  (void)ini.ReadInteger(other_section, other_key, 7);

  ini.WriteString(section, key, value);
  const std::string written = rtl::ReadFileBytes(FilePath());
  if (!Writable(section, key, value)) return 0;

  Check(ini.ValueExists(section, key) && ini.SectionExists(section));
  Check(ini.ReadString(section, key, kMissing) == Unquote(rtl::Trim(value)));
  const bool same_key = rtl::AnsiSameText(rtl::Trim(section), rtl::Trim(other_section)) &&
                        rtl::AnsiSameText(rtl::Trim(key), rtl::Trim(other_key));
  if (!same_key) Check(ini.ReadString(other_section, other_key, kMissing) == other_before);

  // Only the key's own line changes: the same value again, or another value and back, gives the same
  // bytes.
  ini.WriteString(section, key, value);
  Check(rtl::ReadFileBytes(FilePath()) == written);
  ini.WriteString(section, key, "x");
  ini.WriteString(section, key, value);
  Check(rtl::ReadFileBytes(FilePath()) == written);
  return 0;
}
