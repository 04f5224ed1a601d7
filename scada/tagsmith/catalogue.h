// The catalogue a project keeps in "Tagsmith\Catalogue.txt" under its folder: a tree of groups and the
// passports below them. Format (UTF-8, a leading BOM skipped; held in cp1251 once read):
//
//   One record per line, fields separated by "|" (names hold no "|"), blanks around fields ignored.
//   Blank lines and lines starting with "#" are skipped; indentation is free.
//
//   Tree entries open a node below the innermost open one (or the root); "end" closes it:
//     passproot|<id>|<number>|<name>
//     jlogicroot|<id>|<number>|<name>
//     station|<id>|<number>|<name>|<name of the station computer>
//     controller|<id>|<number>|<name>
//     group|<id>|<number>|<name>
//     end
//   <id> is a signed 32-bit number, <number> 0 to 255: in a station its station number, in a group
//   non-zero for a zone of the events configuration.
//
//   Passport type names, anywhere:
//     type|<passport type>|<name>
//
//   Passports, below the innermost open node:
//     passport|<station>:<type>:<group>:<number>|<kind>|<cipher>|<name>|<unit>|
//             <scale high>|<scale low>|<warning high>|<warning low>|<alarm high>|<alarm low>
//             [|<object path>[|<zone>[|<device group>]]]
//   (one line). Kind 1 analog, 2 discrete; limits with a decimal point. The station's names come from the
//   station entry whose number is the passport's station, the group name is the name of the node the
//   passport stands in. An empty or missing object path is the names of the nodes above the passport joined
//   by "\"; the full path is the object path, "\" and the cipher. An empty zone or device group means none.
//
// The first passport of an address wins lookups (station, type and number; the group only for types 222
// and 223), as does the first one of a full path.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "da_types.h"
#include "tagsmith_api.h"

namespace tagsmith {

struct Node {
  std::string name;  // cp1251
  uint8_t type = gtPasspRoot;
  uint8_t number = 0;
  int32_t id = -1;
  std::string os_name;  // stations only
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<uint32_t> passports;  // indexes into Catalogue::passports
};

struct Passport {
  TPasspState record{};  // address and kind; bytes 5 to 8 hold the passport's index
  std::string cipher, name, unit, object_path, zone, device_group;
  float scale_high = 0, scale_low = 0, warn_high = 0, warn_low = 0, alarm_high = 0, alarm_low = 0;
  const Node* node = nullptr;     // the node the passport stands in
  const Node* station = nullptr;  // the station entry of its station number, when there is one
};

struct Catalogue {
  Catalogue();
  // Nodes and passports point at each other: the catalogue stays where it was made.
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  Node* Root() { return &nodes.front(); }
  const Passport* FindByAddress(const TPasspState& address) const;
  const Passport* FindByFullPath(std::string_view full_path) const;
  std::string TypeName(uint8_t passp_type) const;

  std::deque<Node> nodes;  // the root first; a deque keeps the nodes where they are
  std::vector<Passport> passports;
  std::unordered_map<uint64_t, uint32_t> by_address;
  std::unordered_map<std::string, uint32_t> by_full_path;
  std::unordered_map<uint8_t, std::string> type_names;
};

// The catalogue of a cp1251 text in the format above, or none with the reason ("line 12: ...").
std::unique_ptr<Catalogue> ParseCatalogue(std::string_view text_cp1251, std::string& error);

// The catalogue file of a project path (cp1251; the project's folder is its folder part).
std::string CatalogueFile(std::string_view project_path);

// The catalogue file of a project path read and parsed, or none with the reason (file missing, "<file>:
// line 12: ...").
std::unique_ptr<Catalogue> LoadCatalogue(std::string_view project_path, std::string& error);

uint64_t AddressKey(const TPasspState& address);

}  // namespace tagsmith
