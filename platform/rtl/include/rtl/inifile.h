// Windows profile (INI) files: sections and keys compared ignoring case, blanks around keys and values
// dropped, one pair of matching quotes around a value removed. Writing one key rewrites only that line;
// a missing key is added at the end of its section, a missing section at the end of the file, and every
// other byte of the file stays as it was. Each call reads or writes the file on disk; a write replaces the
// file whole (see ReplaceFileBytes), so a failed one leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/ansistring.h"

namespace rtl {

class TIniFile {
 public:
  // path: cp1251 file name, any path form FsPath accepts.
  explicit TIniFile(AnsiString path) : path_(std::move(path)) {}

  const AnsiString& FileName() const { return path_; }

  AnsiString ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // The value as a whole integer (StrToIntDef semantics); def when missing or not an integer.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // As in the class library: the (first) section of that name holds at least one key.
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // As in the class library: the names of the sections in file order, each once, and the key names of
  // the (first) section of that name.
  std::vector<AnsiString> ReadSections() const;
  std::vector<AnsiString> ReadSection(std::string_view section) const;

  // A line that no reading sees: neither a section header, a key of a section, a comment nor blank.
  struct StrayLine {
    int number = 0;  // from 1
    AnsiString key;  // the key name of a key line before the first section; empty for other text
  };
  std::vector<StrayLine> ReadStrayLines() const;

  // Throws EInOutError when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);

 private:
  AnsiString path_;
};

}  // namespace rtl
