#include "rtl/inifile.h"

#include <algorithm>
#include <vector>

#include "rtl/exception.h"
#include "rtl/paths.h"

namespace rtl {

namespace {

enum class Kind { kBlank, kComment, kSection, kKey, kOther };

struct Line {
  size_t begin = 0;  // first byte
  size_t end = 0;    // one past the last byte before the line end
  size_t next = 0;   // one past the line end (== end for a last line without one)
  Kind kind = Kind::kOther;
  std::string_view name;       // section or key name, blanks dropped
  std::string_view raw_value;  // text after "=", blanks dropped (quotes kept)
};

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The lines of text; line ends are CR LF, LF or CR.
std::vector<Line> Parse(std::string_view text) {
  std::vector<Line> lines;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    Line l;
    l.begin = i;
    while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
    l.end = i;
    if (i < n) {
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
    }
    l.next = i;

    std::string_view t = text.substr(l.begin, l.end - l.begin);
    // A byte order mark, as editors write before UTF-8 text, is no part of the first line.
    if (l.begin == 0 && t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    t = TrimView(t);
    if (t.empty()) {
      l.kind = Kind::kBlank;
    } else if (t.front() == ';') {
      l.kind = Kind::kComment;
    } else if (t.front() == '[') {
      l.kind = Kind::kSection;
      std::string_view inner = t.substr(1);
      size_t close = inner.find(']');
      if (close != std::string_view::npos) inner = inner.substr(0, close);
      l.name = TrimView(inner);
    } else if (size_t eq = t.find('='); eq != std::string_view::npos) {
      l.kind = Kind::kKey;
      l.name = TrimView(t.substr(0, eq));
      l.raw_value = TrimView(t.substr(eq + 1));
    }
    lines.push_back(l);
  }
  return lines;
}

// The file's bytes, or nothing when it cannot be read (a missing file reads as empty).
std::string LoadOrEmpty(const AnsiString& path) {
  try {
    return ReadFileBytes(path);
  } catch (const EInOutError&) {
    return std::string();
  }
}

// Index of the header of the first section named section, or -1.
int FindSection(const std::vector<Line>& lines, std::string_view section) {
  std::string_view want = TrimView(section);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == Kind::kSection && AnsiSameText(lines[i].name, want)) return static_cast<int>(i);
  return -1;
}

// One past the last line of the section whose header is at index header.
size_t SectionEnd(const std::vector<Line>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && lines[i].kind != Kind::kSection) ++i;
  return i;
}

// Index of the first line of the section that sets key, or -1.
int FindKey(const std::vector<Line>& lines, int header, std::string_view key) {
  if (header < 0) return -1;
  std::string_view want = TrimView(key);
  size_t end = SectionEnd(lines, static_cast<size_t>(header));
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i)
    if (lines[i].kind == Kind::kKey && AnsiSameText(lines[i].name, want)) return static_cast<int>(i);
  return -1;
}

}  // namespace

AnsiString TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  std::string text = LoadOrEmpty(path_);
  std::vector<Line> lines = Parse(text);
  int k = FindKey(lines, FindSection(lines, section), key);
  if (k < 0) return AnsiString(def);
  return AnsiString(Unquote(lines[static_cast<size_t>(k)].raw_value));
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  return StrToIntDef(ReadString(section, key, ""), def);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(std::string_view section) const {
  std::string text = LoadOrEmpty(path_);
  std::vector<Line> lines = Parse(text);
  int h = FindSection(lines, section);
  if (h < 0) return false;
  size_t end = SectionEnd(lines, static_cast<size_t>(h));
  for (size_t i = static_cast<size_t>(h) + 1; i < end; ++i)
    if (lines[i].kind == Kind::kKey) return true;
  return false;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  std::string text = LoadOrEmpty(path_);
  std::vector<Line> lines = Parse(text);
  return FindKey(lines, FindSection(lines, section), key) >= 0;
}

std::vector<AnsiString> TIniFile::ReadSections() const {
  const std::string text = LoadOrEmpty(path_);
  std::vector<AnsiString> names;
  for (const Line& l : Parse(text)) {
    if (l.kind != Kind::kSection) continue;
    const bool seen =
        std::any_of(names.begin(), names.end(), [&](const AnsiString& n) { return AnsiSameText(n, l.name); });
    if (!seen) names.emplace_back(l.name);
  }
  return names;
}

std::vector<TIniFile::StrayLine> TIniFile::ReadStrayLines() const {
  const std::string text = LoadOrEmpty(path_);
  std::vector<StrayLine> stray;
  bool in_section = false;
  int number = 0;
  for (const Line& l : Parse(text)) {
    ++number;
    if (l.kind == Kind::kSection) in_section = true;
    if (l.kind == Kind::kOther) stray.push_back({number, AnsiString()});
    if (l.kind == Kind::kKey && !in_section) stray.push_back({number, AnsiString(l.name)});
  }
  return stray;
}

std::vector<AnsiString> TIniFile::ReadSection(std::string_view section) const {
  const std::string text = LoadOrEmpty(path_);
  const std::vector<Line> lines = Parse(text);
  std::vector<AnsiString> keys;
  const int h = FindSection(lines, section);
  if (h < 0) return keys;
  const size_t end = SectionEnd(lines, static_cast<size_t>(h));
  for (size_t i = static_cast<size_t>(h) + 1; i < end; ++i)
    if (lines[i].kind == Kind::kKey) keys.emplace_back(lines[i].name);
  return keys;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string text = LoadOrEmpty(path_);
  const std::vector<Line> lines = Parse(text);

  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append(1, '=').append(value);

  std::string out;
  out.reserve(text.size() + entry.size() + section.size() + 8);

  int h = FindSection(lines, section);
  if (h >= 0) {
    int k = FindKey(lines, h, key);
    if (k >= 0) {
      // Only that line's text changes; its line end stays.
      const Line& l = lines[static_cast<size_t>(k)];
      out.append(text, 0, l.begin).append(entry).append(text, l.end, std::string::npos);
    } else {
      // After the section's last non-blank line (its header at least).
      size_t end = SectionEnd(lines, static_cast<size_t>(h));
      size_t last = static_cast<size_t>(h);
      for (size_t i = last + 1; i < end; ++i)
        if (lines[i].kind != Kind::kBlank) last = i;
      const Line& l = lines[last];
      out.append(text, 0, l.next);
      if (l.next == l.end) out.append("\r\n");  // that line had no line end: the file's last line
      out.append(entry).append("\r\n").append(text, l.next, std::string::npos);
    }
  } else {
    out = text;
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append("\r\n");
    out.append(1, '[').append(section).append("]\r\n").append(entry).append("\r\n");
  }
  if (out == text && FileExists(path_)) return;
  ReplaceFileBytes(path_, out);
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, IntToStr(value));
}

}  // namespace rtl
