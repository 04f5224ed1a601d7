/*
 * Parses the catalogue text line by line into a Catalogue. ParseCatalogue cuts the text into
 * lines, drops line endings, leading blanks, blank lines and "#" lines, then feeds each line to a
 * Parser. The Parser tracks the innermost open node while it adds nodes and passports. Its Finish
 * step checks that every entry was closed, links each passport to its station entry, fills in
 * missing object paths and builds the address and full-path indexes that the lookups use.
 * LoadCatalogue finds the file next to the project, drops a UTF-8 BOM and converts the text to
 * cp1251 before parsing.
 */
#include "catalogue.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "rtl/ansistring.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"

namespace tagsmith {

namespace {

// Always yields at least one field. Bytes up to and including space are trimmed on both sides, so
// " a | b |" gives "a", "b" and "". The views point into line.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t bar = line.find('|');
    std::string_view field = line.substr(0, bar);
    while (!field.empty() && static_cast<unsigned char>(field.front()) <= ' ') field.remove_prefix(1);
    while (!field.empty() && static_cast<unsigned char>(field.back()) <= ' ') field.remove_suffix(1);
    fields.push_back(field);
    if (bar == std::string_view::npos) return fields;
    line.remove_prefix(bar + 1);
  }
}

// Goes through int64_t so a range check happens before narrowing. Empty text, a leading "+",
// trailing characters and out-of-range values are all rejected: "256" fails for 0..255.
template <typename T>
bool ParseInt(std::string_view text, T& out, int64_t lo, int64_t hi) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < lo || value > hi)
    return false;
  out = static_cast<T>(value);
  return true;
}

// Rejects trailing characters, values out of float range and infinities or NaNs that parse.
bool ParseFloat(std::string_view text, float& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && std::isfinite(out);
}

// Needs exactly four colon-separated parts, so "1:2:3" and "1:2:3:4:5" fail. The record is written
// only after all four parse, which leaves it untouched on failure.
bool ParseAddress(std::string_view text, TPasspState& record) {
  const auto fields = [&] {
    std::vector<std::string_view> parts;
    for (;;) {
      const size_t colon = text.find(':');
      parts.push_back(text.substr(0, colon));
      if (colon == std::string_view::npos) return parts;
      text.remove_prefix(colon + 1);
    }
  }();
  // Through locals: the record is packed, its number is not aligned.
  uint8_t station = 0, passp_type = 0, group = 0;
  uint16_t number = 0;
  if (fields.size() != 4 || !ParseInt(fields[0], station, 0, 255) ||
      !ParseInt(fields[1], passp_type, 0, 255) || !ParseInt(fields[2], group, 0, 255) ||
      !ParseInt(fields[3], number, 0, 65535))
    return false;
  record.Station = station;
  record.PasspType = passp_type;
  record.Group = group;
  record.Number = number;
  return true;
}

struct NodeKind {
  const char* keyword;
  uint8_t type;
};
// Tree keywords are compared exactly, including case.
constexpr NodeKind kNodeKinds[] = {{"passproot", gtPasspRoot},
                                   {"jlogicroot", gtJLogicRoot},
                                   {"station", gtStation},
                                   {"controller", gtController},
                                   {"group", gtGroup}};

// Collects the nodes up to, but not including, the parentless root, then joins them top-down. Root
// → "Plant" → "Pumps" gives "Plant\Pumps", and the root itself gives "".
std::string NodePath(const Node* node) {
  std::vector<const Node*> chain;
  for (; node && node->parent; node = node->parent) chain.push_back(node);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += '\\';
    path += (*it)->name;
  }
  return path;
}

class Parser {
 public:
  explicit Parser(Catalogue& catalogue) : c_(catalogue), open_(catalogue.Root()) {}

  // False with the reason when the line is not a record of the format.
  bool Line(std::string_view line, std::string& error) {
    const auto f = SplitFields(line);
    // SplitFields never returns an empty list, so f[0] exists.
    const std::string_view keyword = f[0];
    if (keyword == "end") {
      if (f.size() != 1) return Fail(error, "\"end\" takes no fields");
      // Only the root has no parent, so an "end" with nothing open is caught here.
      if (!open_->parent) return Fail(error, "\"end\" without an open entry");
      open_ = open_->parent;
      return true;
    }
    if (keyword == "type") {
      uint8_t passp_type = 0;
      if (f.size() != 3 || !ParseInt(f[1], passp_type, 0, 255)) return Fail(error, "type|<0..255>|<name>");
      // emplace keeps the first name given for a type; later lines for that type are ignored.
      c_.type_names.emplace(passp_type, std::string(f[2]));
      return true;
    }
    if (keyword == "passport") return Passport(f, error);
    for (const auto& kind : kNodeKinds)
      if (keyword == kind.keyword) return Entry(kind.type, f, error);
    return Fail(error, "unknown record \"" + std::string(keyword) + "\"");
  }

  bool Finish(std::string& error) {
    if (open_->parent) return Fail(error, "entry \"" + open_->name + "\" is not closed with \"end\"");
    std::unordered_map<const Node*, std::string> node_paths;
    for (auto& p : c_.passports) {
      auto station = stations_.find(p.record.Station);
      if (station != stations_.end()) p.station = station->second;
      if (p.object_path.empty()) {
        // Each node's path is computed once and shared by all the passports standing in it.
        auto [it, added] = node_paths.try_emplace(p.node);
        if (added) it->second = NodePath(p.node);
        p.object_path = it->second;
      }
    }
    c_.by_address.reserve(c_.passports.size());
    c_.by_full_path.reserve(c_.passports.size());
    for (uint32_t i = 0; i < c_.passports.size(); ++i) {
      const auto& p = c_.passports[i];
      // emplace does not overwrite, so the first passport with a key wins each lookup.
      c_.by_address.emplace(AddressKey(p.record), i);
      // A passport directly under the root with no object path gets "\" followed by its cipher.
      c_.by_full_path.emplace(p.object_path + '\\' + p.cipher, i);
    }
    return true;
  }

 private:
  static bool Fail(std::string& error, std::string reason) {
    error = std::move(reason);
    return false;
  }

  // Station lines have five fields and the other kinds four. The name must not be empty, but a
  // station's computer name may be. The new node stays open until its "end".
  bool Entry(uint8_t type, const std::vector<std::string_view>& f, std::string& error) {
    const size_t want = type == gtStation ? 5 : 4;
    Node node;
    node.type = type;
    if (f.size() != want || !ParseInt(f[1], node.id, INT32_MIN, INT32_MAX) ||
        !ParseInt(f[2], node.number, 0, 255) || f[3].empty())
      return Fail(error, std::string(f[0]) + (type == gtStation ? "|<id>|<0..255>|<name>|<os name>"
                                                                : "|<id>|<0..255>|<name>"));
    node.name = f[3];
    if (type == gtStation) node.os_name = f[4];
    node.parent = open_;
    // Appending to a deque keeps the addresses of existing nodes valid for parent and child
    // pointers.
    Node* added = &c_.nodes.emplace_back(std::move(node));
    open_->children.push_back(added);
    // Keeps the first station entry of each number.
    if (type == gtStation) stations_.emplace(added->number, added);
    open_ = added;
    return true;
  }

  bool Passport(const std::vector<std::string_view>& f, std::string& error) {
    if (f.size() < 12 || f.size() > 15) return Fail(error, "a passport has 12 to 15 fields");
    tagsmith::Passport p;
    if (!ParseAddress(f[1], p.record))
      return Fail(error, "bad passport address \"" + std::string(f[1]) + "\"");
    if (f[2] == "1")
      p.record.Kind = PASSP_KIND_ANALOG;
    else if (f[2] == "2")
      p.record.Kind = PASSP_KIND_DISCRETE;
    else
      return Fail(error, "kind is 1 (analog) or 2 (discrete)");
    p.cipher = f[3];
    p.name = f[4];
    p.unit = f[5];
    float* limits[] = {&p.scale_high, &p.scale_low, &p.warn_high, &p.warn_low, &p.alarm_high, &p.alarm_low};
    for (size_t i = 0; i < 6; ++i)
      if (!ParseFloat(f[6 + i], *limits[i]))
        return Fail(error, "bad limit \"" + std::string(f[6 + i]) + "\"");
    // With only 12 fields the object path stays empty and is filled in by Finish.
    if (f.size() > 12) p.object_path = f[12];
    if (f.size() > 13) p.zone = f[13];
    if (f.size() > 14) p.device_group = f[14];
    // Not polled yet: both qualities "no value".
    p.record.QualLow = p.record.QualHigh = 0xFF;
    const auto index = static_cast<uint32_t>(c_.passports.size());
    // Stores the passport's index in the record's Reserved bytes.
    std::memcpy(p.record.Reserved, &index, sizeof index);
    p.node = open_;
    open_->passports.push_back(index);
    c_.passports.push_back(std::move(p));
    return true;
  }

  Catalogue& c_;
  Node* open_;
  std::unordered_map<uint8_t, const Node*> stations_;  // the first entry of each station number
};

}  // namespace

// The root is created first, so Root() and the Parser's starting node exist before any line is
// read.
Catalogue::Catalogue() {
  nodes.emplace_back();  // the root: no name, no parent
}

// Goes through AddressKey, so the group is ignored except for types 222 and 223.
const Passport* Catalogue::FindByAddress(const TPasspState& address) const {
  const auto it = by_address.find(AddressKey(address));
  return it == by_address.end() ? nullptr : &passports[it->second];
}

const Passport* Catalogue::FindByFullPath(std::string_view full_path) const {
  const auto it = by_full_path.find(std::string(full_path));
  return it == by_full_path.end() ? nullptr : &passports[it->second];
}

// An unknown type gives an empty name.
std::string Catalogue::TypeName(uint8_t passp_type) const {
  const auto it = type_names.find(passp_type);
  return it == type_names.end() ? std::string() : it->second;
}

// The station goes in bits 32–39, the type in 24–31, the number in 8–23, and the group in 0–7 only
// for types 222 and 223. For example, station 1, type 5, number 300 gives 4378930176 whatever the
// group is.
uint64_t AddressKey(const TPasspState& a) {
  const bool group_counts = a.PasspType == 222 || a.PasspType == 223;
  return uint64_t{a.Station} << 32 | uint64_t{a.PasspType} << 24 | uint64_t{a.Number} << 8 |
         (group_counts ? a.Group : 0);
}

std::unique_ptr<Catalogue> ParseCatalogue(std::string_view text, std::string& error) {
  auto catalogue = std::make_unique<Catalogue>();
  // At most one passport a line: no passport is moved while the list grows.
  catalogue->passports.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  Parser parser(*catalogue);
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Removes the line and its newline; a last line without a newline takes the rest of the text.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) ++first;
    line.remove_prefix(first);
    if (line.empty() || line.front() == '#') continue;
    std::string reason;
    // The first bad line stops the parse.
    if (!parser.Line(line, reason)) {
      error = "line " + std::to_string(line_number) + ": " + reason;
      return nullptr;
    }
  }
  std::string reason;
  // Errors from Finish carry no line number.
  if (!parser.Finish(reason)) {
    error = reason;
    return nullptr;
  }
  return catalogue;
}

std::string CatalogueFile(std::string_view project_path) {
  return rtl::ExtractFilePath(project_path) + "Tagsmith\\Catalogue.txt";
}

std::unique_ptr<Catalogue> LoadCatalogue(std::string_view project_path, std::string& error) {
  const std::string file = CatalogueFile(project_path);
  if (!rtl::FileExists(file)) {
    error = "no catalogue file " + file;
    return nullptr;
  }
  std::string text = rtl::ReadFileBytes(file);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // Field values are kept in cp1251 from here on.
  auto catalogue = ParseCatalogue(rtl::Utf8ToCp1251(text), error);
  if (!catalogue) error = file + ": " + error;
  return catalogue;
}

}  // namespace tagsmith
