/*
 * Holds the event subsystem's configuration as globals: event databases, categories with their
 * groups and images, stations, client aliases and zones. CreateEvsLists must run first, since it
 * builds every list and fixes the XML path. LoadEvsConfig then reads JEvents.xml when it exists
 * and otherwise Events.ini, then reads Stations.ini, and falls back to station names for client
 * aliases when no alias section was found. Each database serialises its users through a counted
 * lock with a deadline. BuildEvsZones copies the tag catalogue's group tree level by level, moving
 * the catalogue's browse position down and back up as it recurses.
 */
#include "Jevstypes.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "Stationid.h"
#include "Tagsmithdll.h"
#include "Webmodule.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"
#include "servers/guid.h"

using rtl::AnsiString;
using rtl::operator""_a;

// Set by LoadEvsConfig before any INI connection is read, because ReadIniConnection uses it as the
// default ServerStationId.
int32_t ThisStationId = 0;
std::unique_ptr<TListDBEvents> ListDBEvents;
// DefaultDBEvents and NewGroupsCateg do not own anything: they point into ListDBEvents and
// EvsCategs, and CreateEvsLists resets them whenever it replaces those lists.
TDBEvents* DefaultDBEvents = nullptr;
std::unique_ptr<TListEvsCategs> EvsCategs;
TEvsCateg* NewGroupsCateg = nullptr;
std::unique_ptr<TImageList> EvsImages;
std::unique_ptr<TListJStations> EvsStations;
std::unique_ptr<TListEvsClntAlias> EvsClntAliases;
std::unique_ptr<TListEvsZones> EvsZones;
AnsiString JEventsXMLPath;

namespace {

// Relative paths, joined to the project's folder by the readers.
const AnsiString kEventsIni = "Configurator\\Events.ini";
const AnsiString kStationsIni = "Configurator\\Stations.ini";

// Little-endian read that needs at+1 < size. Example: bytes 0x34, 0x12 give 0x1234.
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

// Checks the BMP file header, then the info header whose size is the dword at 14. The dword at 10
// is the offset of the pixel data.
bool IsBitmap(const std::string& b) {
  // 26 bytes are enough for the file header plus the 12-byte core header.
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return false;
  const uint32_t offset = Le32(b, 10);
  const uint32_t header = Le32(b, 14);
  if (offset >= b.size()) return false;
  if (header == 12) return Le16(b, 22) == 1;  // the old core header: planes at 22
  // The other header sizes need the 14-byte file header plus a 40-byte info header, 54 bytes in
  // all.
  if (b.size() < 54) return false;
  if (header != 40 && header != 52 && header != 56 && header != 108 && header != 124) return false;
  // The height is signed and may be negative for a top-down image, so only zero is refused; the
  // width must be positive.
  const auto width = static_cast<int32_t>(Le32(b, 18));
  const auto height = static_cast<int32_t>(Le32(b, 22));
  const uint16_t planes = Le16(b, 26);
  const uint16_t bits = Le16(b, 28);
  return width > 0 && height != 0 && planes == 1 &&
         (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// An ICO file starts with a reserved 0, type 1 and an image count. After them come count 16-byte
// directory entries, each with the image's size at +8 and its offset at +12.
bool IsIcon(const std::string& b) {
  if (b.size() < 6 || Le16(b, 0) != 0 || Le16(b, 2) != 1) return false;
  const uint16_t count = Le16(b, 4);
  // Example: count 2 needs at least 6 + 32 = 38 bytes for the directory.
  if (count == 0 || b.size() < 6u + 16u * count) return false;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t entry = 6u + 16u * i;
    // Widened to 64 bits so that offset + size cannot wrap. With count 2, every image must start
    // at 38 or later and end within the buffer.
    const uint64_t size = Le32(b, entry + 8);
    const uint64_t offset = Le32(b, entry + 12);
    if (size == 0 || offset < 6u + 16u * count || offset + size > b.size()) return false;
  }
  return true;
}

// Skips the first character and takes up to 36, so a 38-character braced GUID gives its inner 36
// characters. A GUID of length 0 or 1 gives an empty folder name.
AnsiString DefaultReserveFile(const AnsiString& guid) {
  return "JEvents\\Buffer\\" + (guid.size() > 1 ? guid.substr(1, 36) : AnsiString()) + "\\JEvents.jdb";
}

// The folder of the running program, where the XML parser library of the host lies.
AnsiString ExecutableFolder() {
  // readlink writes no terminator and returns the length. The size limit of sizeof - 1 caps a
  // longer path at 4095 bytes.
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // The link is UTF-8, while the program's strings are cp1251, so it is converted before the
  // folder is taken.
  return rtl::ExtractFilePath(rtl::Utf8ToCp1251(std::string(path, static_cast<size_t>(n))));
}

std::unique_ptr<TDBConnectCfg> MakeConnectCfg(int32_t dbms_type, bool auto_create) {
  // Any nonzero DBMS type selects the MSSQL configuration. Only the Firebird one takes
  // auto_create.
  if (dbms_type != 0) return std::make_unique<TDBConnectCfgMSSQL>();
  auto cfg = std::make_unique<TDBConnectCfgFB>();
  cfg->AutoCreateDBFile = auto_create;
  return cfg;
}

// Enters the first child of either name; reads the connection kind there.
std::unique_ptr<TDBConnectCfg> LoadConnectCfg(TVTDXML& nav, const char* name, const char* old_name,
                                              bool auto_create) {
  // The current element name is tried first and then the older one. When neither exists, the type
  // is 0 and the result is a default Firebird configuration that reads nothing.
  const bool found = nav.ToElement(FIRST_CHILD, name) || nav.ToElement(FIRST_CHILD, old_name);
  const int32_t type = found ? nav.ChildAsInt("DBMSType", 0) : 0;
  auto cfg = MakeConnectCfg(type, auto_create);
  if (found) cfg->LoadFromXML(nav);
  return cfg;
}

// The section headers and keys of an INI file in file order, as Events.ini's own readers need them:
// an empty section exists, and the keys of a section are listed.
struct TIniSections {
  // A file that cannot be read leaves no sections, so every Find returns nullptr.
  explicit TIniSections(const AnsiString& file) {
    std::string bytes;
    try {
      bytes = rtl::ReadFileBytes(file);
    } catch (const rtl::Exception&) {
      return;
    }
    rtl::TStringList lines;
    lines.SetText(bytes);
    std::vector<std::pair<AnsiString, AnsiString>>* current = nullptr;
    for (const AnsiString& raw : lines) {
      const AnsiString line = rtl::Trim(raw);
      // Blank lines and lines starting with ';' are skipped.
      if (line.empty() || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        const AnsiString name = rtl::Trim(line.substr(1, line.size() - 2));
        // A repeated header, compared without regard to case, continues the first section of that
        // name instead of adding a new one.
        current = nullptr;
        for (auto& s : sections)
          if (rtl::AnsiSameText(s.first, name)) current = &s.second;
        if (!current)
          current = &sections.emplace_back(name, std::vector<std::pair<AnsiString, AnsiString>>{}).second;
        continue;
      }
      const size_t eq = line.find('=');
      // Lines before any header and lines without '=' are dropped. A repeated key is kept twice,
      // in file order.
      if (!current || eq == AnsiString::npos) continue;
      AnsiString value = rtl::Trim(line.substr(eq + 1));
      // One pair of matching quotes is stripped: 'abc' and "abc" both give abc, while "abc' stays
      // as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      current->emplace_back(rtl::Trim(line.substr(0, eq)), value);
    }
  }
  // Case-insensitive. An empty section gives a non-null empty vector, so a header alone counts as
  // present.
  const std::vector<std::pair<AnsiString, AnsiString>>* Find(const AnsiString& name) const {
    for (const auto& s : sections)
      if (rtl::AnsiSameText(s.first, name)) return &s.second;
    return nullptr;
  }
  std::vector<std::pair<AnsiString, std::vector<std::pair<AnsiString, AnsiString>>>> sections;
};

// Fills a Firebird configuration from one INI section in either the newer keyed form or the legacy
// DataBase string.
void ReadIniConnection(const rtl::TIniFile& ini, const char* section, TDBConnectCfgFB& cfg) {
  // The key's presence, not its value, selects the keyed form.
  if (ini.ValueExists(section, "ServerIsStation")) {
    cfg.ServerIsStation = ini.ReadInteger(section, "ServerIsStation", 1) != 0;
    if (cfg.ServerIsStation)
      cfg.ServerStationId = ini.ReadInteger(section, "ServerStationId", ThisStationId);
    else
      cfg.ServerName = ini.ReadString(section, "ServerName", "");
    // When DBFileName is absent, the file name the caller preset is kept.
    cfg.FileName = ini.ReadString(section, "DBFileName", cfg.FileName);
  } else {
    // The legacy form: "server:path", or a path alone (a drive letter's colon is followed by "\").
    cfg.ServerIsStation = false;
    cfg.ServerName.clear();
    cfg.FileName = ini.ReadString(section, "DataBase", "");
    const size_t colon = cfg.FileName.find(':');
    // Example: "srv:C:\base.fdb" splits at the first colon into server "srv" and file
    // "C:\base.fdb". "C:\base.fdb" has "\" after its colon and stays a path with no server. "srv:"
    // gives server "srv" and an empty file.
    if (colon != AnsiString::npos && (colon + 1 >= cfg.FileName.size() || cfg.FileName[colon + 1] != '\\')) {
      cfg.ServerName = cfg.FileName.substr(0, colon);
      cfg.FileName = cfg.FileName.substr(colon + 1);
    }
  }
  const AnsiString user = ini.ReadString(section, "UserName", "");
  // An absent Password key is passed as nullptr, so it stays distinct from an empty stored
  // password.
  if (ini.ValueExists(section, "Password")) {
    const AnsiString password = ini.ReadString(section, "Password", "");
    cfg.ApplyStoredCredentials(user, &password);
  } else {
    cfg.ApplyStoredCredentials(user, nullptr);
  }
}

// An empty or unknown GUID gives the default database, which is itself null when no database was
// marked default.
TDBEvents* StationDatabase(const AnsiString& guid) {
  TDBEvents* db = DefaultDBEvents;
  if (!guid.empty() && ListDBEvents)
    if (TDBEvents* found = ListDBEvents->FindDBEventsByGUID(guid)) db = found;
  return db;
}

}  // namespace

// --- images ---

int32_t TImageList::AddBitmap(const std::string& bytes) {
  // Returns -1 for bytes that are not a bitmap. Otherwise it returns the new image's index, the
  // last one right after the append.
  if (!IsBitmap(bytes)) return -1;
  images_.emplace_back(TKind::Bitmap, bytes);
  return Count() - 1;
}

int32_t TImageList::AddIcon(const std::string& bytes) {
  if (!IsIcon(bytes)) return -1;
  images_.emplace_back(TKind::Icon, bytes);
  return Count() - 1;
}

// Tries a bitmap first and then an icon, so it returns -1 only when the bytes are neither.
int32_t AddImageFromStream(const TMemoryStream& stream, TImageList& list) {
  const int32_t index = list.AddBitmap(stream.Bytes());
  return index >= 0 ? index : list.AddIcon(stream.Bytes());
}

// Decodes pairs of hex digits. A non-hex character counts as 0 and an odd last character is
// dropped; for example "4D4" gives the single byte 0x4D.
void HexToBytes(const AnsiString& text, std::string& buffer) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
  };
  buffer.clear();
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    buffer += static_cast<char>((digit(text[i]) << 4) | digit(text[i + 1]));
}

// --- groups and categories ---

TEvsGroup::TEvsGroup(TEvsCateg* categ) : Categ(categ), NotWrite(categ ? categ->NotWrite : false) {}

// Each field keeps its current value when its child element is absent.
void TEvsGroup::LoadFromXML(TVTDXML& nav) {
  Name = nav.ChildAsTxt("Name", Name);
  Descrp = nav.ChildAsTxt("Descrp", Descrp);
  const AnsiString icon = nav.ChildAsTxt("Icon", "");
  // With no image list nothing is decoded. An image that is neither a bitmap nor an icon sets
  // ImageIndex to -1.
  if (!icon.empty() && EvsImages) {
    TMemoryStream stream;
    HexToBytes(icon, stream.Bytes());
    ImageIndex = AddImageFromStream(stream, *EvsImages);
  }
  BkColor = nav.ChildAsInt("BkColor", BkColor);
  NotWrite = nav.ChildAsBool("NotWrite", NotWrite);
  if (nav.ToElement(FIRST_CHILD, "Font")) {
    Italic = nav.ChildAsBool("Italic", Italic);
    Bold = nav.ChildAsBool("Bold", Bold);
    Underline = nav.ChildAsBool("Underline", Underline);
    Color = nav.ChildAsInt("Color", Color);
    // Returns to the group element so that the reads below look at its children.
    nav.ToElement(PARENT_);
  }
  OwnLimStorage = nav.ChildAsBool("OwnLimStorage", OwnLimStorage);
  // StorageDays is read only when the group limits its own storage.
  if (OwnLimStorage) StorageDays = nav.ChildAsInt("StorageDays", StorageDays);
}

// An exact, case-sensitive match; the first group with that name wins.
TEvsGroup* TListEvsGroups::FindEvsGroupByName(const AnsiString& name) const {
  for (const auto& g : *this)
    if (g->Name == name) return g.get();
  return nullptr;
}

void TEvsCateg::LoadFromXML(TVTDXML& nav) {
  // Each flagged category overwrites the pointer, so the last one loaded wins.
  if (nav.ChildAsBool("CategForNewGroups", false)) NewGroupsCateg = this;
  Name = nav.ChildAsTxt("Name", Name);
  NotWrite = nav.ChildAsBool("NotWrite", NotWrite);
  if (nav.ToElement(FIRST_CHILD, "EvsGroups")) {
    LoadEvsGroupsFromXML(EvsGroups, this, nav);
    // LoadEvsGroupsFromXML leaves nav on EvsGroups both when it finds groups and when it finds
    // none, so this step returns to the category.
    nav.ToElement(PARENT_);
  }
}

TEvsCateg* TListEvsCategs::FindEvsCategByIdent(int32_t ident) const {
  for (const auto& c : *this)
    if (c->Ident == ident) return c.get();
  return nullptr;
}

TEvsCateg* TListEvsCategs::FindEvsCategByName(const AnsiString& name) const {
  for (const auto& c : *this)
    if (c->Name == name) return c.get();
  return nullptr;
}

TEvsGroup* TListEvsCategs::FindGroupInCategs(const AnsiString& name) const {
  for (const auto& c : *this)
    if (TEvsGroup* g = c->EvsGroups.FindEvsGroupByName(name)) return g;
  return nullptr;
}

// --- databases ---

TDBEvents::TDBEvents() : AnyDACSetM(std::make_unique<TAnyDACSet>()) {}

TDBEvents::~TDBEvents() {
  // Each connection is closed only when both its data set and its configuration exist; the reserve
  // pair exists only when reserving.
  if (AnyDACSetM && DBConnectCfgM) DBConnectCfgM->Disconnect(*AnyDACSetM);
  if (AnyDACSetR && DBConnectCfgR) DBConnectCfgR->Disconnect(*AnyDACSetR);
}

TDBLock TDBEvents::Lock(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // At most kMaxUsers callers may wait for or hold the lock at once. A further caller gets an
  // empty TDBLock at once, without waiting.
  if (users_ >= kMaxUsers) return {};
  ++users_;
  // Waits until no one holds the database or the deadline passes. On timeout the count taken above
  // is given back and an empty TDBLock is returned.
  if (!released_.wait_until(lock, deadline, [&] { return !held_; })) {
    --users_;
    return {};
  }
  held_ = true;
  // The returned TDBLock calls Unlock from its destructor; an empty one does nothing.
  return TDBLock(this);
}

void TDBEvents::Unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    --users_;
  }
  // Notified after the mutex is released, waking one waiter, which rechecks held_.
  released_.notify_one();
}

TDBLock::~TDBLock() {
  if (db_) db_->Unlock();
}

TAnyDACSet* TDBEvents::Connection(const uint8_t* stop) {
  // The reserve configuration and data set are null unless Reserving was loaded as true. The stop
  // pointer is passed through unchanged.
  return GetDBConnection(DBConnectCfgM.get(), AnyDACSetM.get(), Reserving, DBConnectCfgR.get(),
                         AnyDACSetR.get(), stop);
}

void TDBEvents::LoadFromXML(TVTDXML& nav) {
  // Each database flagged DefaultDB overwrites the pointer, so the last one wins.
  if (nav.ChildAsBool("DefaultDB", false)) DefaultDBEvents = this;
  GUID = nav.ChildAsTxt("GUID", GUID);
  Name = nav.ChildAsTxt("Name", Name);
  const bool auto_create = nav.ChildAsBool("AutoCreate", false);
  DBConnectCfgM = LoadConnectCfg(nav, "DBConnectCfgM", "IBMainCfg", auto_create);
  Reserving = nav.ChildAsBool("Reserving", Reserving);
  if (Reserving) {
    // The reserve data set exists only when reserving, which is what the destructor and Connection
    // rely on.
    AnyDACSetR = std::make_unique<TAnyDACSet>();
    DBConnectCfgR = LoadConnectCfg(nav, "DBConnectCfgR", "IBReservCfg", auto_create);
  }
  LimitStorage = nav.ChildAsBool("LimitStorage", LimitStorage);
  if (LimitStorage) StorageDays = nav.ChildAsInt("StorageDays", StorageDays);
  MaxBufferEvents = nav.ChildAsInt("MaxBufferEvents", MaxBufferEvents);
  // The default comes from GUID, which is therefore read first.
  ReserveFile = nav.ChildAsTxt("ReserveFile", DefaultReserveFile(GUID));
  ReserveFileMaxSize = nav.ChildAsInt("ReserveFileMaxSize", ReserveFileMaxSize);
}

void TDBEvents::LoadFromIni(const rtl::TIniFile& ini) {
  const TIniSections sections(ini.FileName());
  auto main_cfg = std::make_unique<TDBConnectCfgFB>();
  // The preset file name survives when the keyed form has no DBFileName.
  main_cfg->FileName = "Base\\Events.fdb";
  ReadIniConnection(ini, "EventsDataBase", *main_cfg);
  DBConnectCfgM = std::move(main_cfg);
  // A bare [ReserveDataBase] header is enough to turn reserving on.
  Reserving = sections.Find("ReserveDataBase") != nullptr;
  if (Reserving) {
    auto reserve_cfg = std::make_unique<TDBConnectCfgFB>();
    AnyDACSetR = std::make_unique<TAnyDACSet>();
    ReadIniConnection(ini, "ReserveDataBase", *reserve_cfg);
    DBConnectCfgR = std::move(reserve_cfg);
  }
  constexpr const char* kParams = "JEventsCOMParams";
  MaxBufferEvents = ini.ReadInteger(kParams, "MaxBufferSize", 1000);
  // The default is built from GUID, so GUID has to be set before this call, as LoadEvsConfig does.
  ReserveFile = ini.ReadString(kParams, "ReserveFile", DefaultReserveFile(GUID));
  ReserveFileMaxSize = ini.ReadInteger(kParams, "ReserveFileMaxSize", 100);
  LimitStorage = ini.ReadInteger(kParams, "LimitStorageTime", 1) != 0;
  StorageDays = ini.ReadInteger(kParams, "StorageDays", 100);
}

TDBEvents* TListDBEvents::FindDBEventsByGUID(const AnsiString& guid) const {
  for (const auto& db : *this)
    if (db->GUID == guid) return db.get();
  return nullptr;
}

// --- the readers ---

void LoadDBsFromXML(TListDBEvents& list, TVTDXML& nav) {
  // Each top-level reader starts from the root and ends there, so the readers can run in any order
  // on one navigator.
  nav.ToElement(ROOT);
  if (!nav.ToElement(FIRST_CHILD, "DBs")) return;
  if (nav.ToElement(FIRST_CHILD, "DB")) {
    do {
      // Add hands back the new entry, which then reads the current DB element.
      list.Add(std::make_unique<TDBEvents>()).LoadFromXML(nav);
    } while (nav.ToElement(NEXT_SIBLING, "DB"));
  }
  nav.ToElement(ROOT);
}

void LoadEvsCategsFromXML(TListEvsCategs& list, TVTDXML& nav) {
  nav.ToElement(ROOT);
  if (!nav.ToElement(FIRST_CHILD, "EvsCategs")) return;
  if (nav.ToElement(FIRST_CHILD, "EvsCateg")) {
    do {
      list.Add(std::make_unique<TEvsCateg>()).LoadFromXML(nav);
    } while (nav.ToElement(NEXT_SIBLING, "EvsCateg"));
  }
  nav.ToElement(ROOT);
}

void LoadEvsGroupsFromXML(TListEvsGroups& list, TEvsCateg* categ, TVTDXML& nav) {
  // Expects nav on the EvsGroups element; after the loop, PARENT_ brings it back there.
  if (!nav.ToElement(FIRST_CHILD, "EvsGroup")) return;
  do {
    list.Add(std::make_unique<TEvsGroup>(categ)).LoadFromXML(nav);
  } while (nav.ToElement(NEXT_SIBLING, "EvsGroup"));
  nav.ToElement(PARENT_);
}

void LoadClntAliasesFromXML(TListEvsClntAlias& list, TVTDXML& nav) {
  nav.ToElement(ROOT);
  if (!nav.ToElement(FIRST_CHILD, "ClntAliases")) return;
  // Set even when the section holds no aliases, which stops the fallback to station names.
  list.AliasesLoaded = true;
  if (nav.ToElement(FIRST_CHILD, "ClntAlias")) {
    do {
      auto alias = std::make_unique<TEvsClntAlias>();
      alias->IPAddr = nav.ChildAsTxt("IPAddr", "");
      alias->Alias = nav.ChildAsTxt("Alias", "");
      list.Add(std::move(alias));
    } while (nav.ToElement(NEXT_SIBLING, "ClntAlias"));
  }
  nav.ToElement(ROOT);
}

void LoadClntAliasesFromIni(TListEvsClntAlias& list, const rtl::TIniFile& ini) {
  const TIniSections sections(ini.FileName());
  // A [ClientAliases] section, with address=alias keys, is preferred over the numbered [Clients]
  // form.
  if (const auto* keys = sections.Find("ClientAliases")) {
    list.AliasesLoaded = true;
    for (const auto& [address, alias] : *keys)
      list.Add(std::make_unique<TEvsClntAlias>(TEvsClntAlias{address, alias}));
  } else if (sections.Find("Clients")) {
    list.AliasesLoaded = true;
    // Reads entries 1..Count as the key pairs IPaddr_n and Alias_n; a missing key gives an empty
    // text.
    const int32_t count = ini.ReadInteger("Clients", "Count", 0);
    for (int32_t n = 1; n <= count; ++n) {
      const AnsiString number = rtl::IntToStr(n);
      list.Add(
          std::make_unique<TEvsClntAlias>(TEvsClntAlias{ini.ReadString("Clients", "IPaddr_" + number, ""),
                                                        ini.ReadString("Clients", "Alias_" + number, "")}));
    }
  }
}

void ClntAliasesFromStations(TListEvsClntAlias& list) {
  if (!EvsStations) return;
  // One alias per station, from its address and name.
  for (const auto& s : *EvsStations) list.Add(std::make_unique<TEvsClntAlias>(TEvsClntAlias{s->IP, s->Name}));
}

void LoadEvsStations(TListJStations& list) {
  const AnsiString file = rtl::ExtractFilePath(ProjectPath) + kStationsIni;
  const rtl::TIniFile ini(file);
  const TIniSections sections(file);
  // The local station comes first unless IgnoreLocalSettings is nonzero; its ID keeps the type's
  // default.
  if (ini.ReadInteger("Main", "IgnoreLocalSettings", 0) == 0) {
    auto me = std::make_unique<TJStation>();
    me->Name = ini.ReadString("Main", "MyName", "Мой компьютер"_a);
    me->DBEvents = StationDatabase(ini.ReadString("Main", "DBEvents", ""));
    list.Add(std::move(me));
  }
  const int32_t count = ini.ReadInteger("Main", "QuanStations", 0);
  for (int32_t n = 1; n <= count; ++n) {
    const AnsiString section = "Station_" + rtl::IntToStr(n);
    // Station sections that are missing are skipped, so the list can hold fewer than QuanStations
    // entries.
    if (!sections.Find(section)) continue;
    auto s = std::make_unique<TJStation>();
    s->ID = ini.ReadInteger(section, "ID", 0);
    s->Name = ini.ReadString(section, "Name", "<Без имени>"_a);
    s->DBEvents = StationDatabase(ini.ReadString(section, "DBEvents", ""));
    list.Add(std::move(s));
  }
  // Addresses are filled only after all stations are read, each from its station ID.
  for (const auto& s : list) s->IP = StationAddress(s->ID);
}

void CreateEvsLists() {
  // Replaces every list and clears the two pointers into them, which would otherwise point into
  // freed lists.
  ListDBEvents = std::make_unique<TListDBEvents>();
  DefaultDBEvents = nullptr;
  EvsCategs = std::make_unique<TListEvsCategs>();
  NewGroupsCateg = nullptr;
  EvsImages = std::make_unique<TImageList>(clWindow);
  EvsStations = std::make_unique<TListJStations>();
  EvsClntAliases = std::make_unique<TListEvsClntAlias>();
  EvsZones = std::make_unique<TListEvsZones>();
  JEventsXMLPath = rtl::ExtractFilePath(ProjectPath) + "JEvents\\JEvents.xml";
}

void LoadEvsConfig() {
  // Read first, because ReadIniConnection's default ServerStationId uses it.
  ThisStationId = GetLocalStationID(ProjectPath);
  const AnsiString events_ini = rtl::ExtractFilePath(ProjectPath) + kEventsIni;
  // JEvents.xml wins; Events.ini is read only when the XML file does not exist.
  if (rtl::FileExists(JEventsXMLPath)) {
    try {
      TVTDXML nav(ExecutableFolder());
      nav.ParseFile(JEventsXMLPath);
      LoadDBsFromXML(*ListDBEvents, nav);
      LoadEvsCategsFromXML(*EvsCategs, nav);
      LoadClntAliasesFromXML(*EvsClntAliases, nav);
    } catch (const rtl::Exception&) {
      // What was read before the failure stays.
    }
  } else if (rtl::FileExists(events_ini)) {
    try {
      // The INI form gives a single database, made the default and given a new GUID before
      // LoadFromIni derives the default reserve file from it.
      TDBEvents& db = ListDBEvents->Add(std::make_unique<TDBEvents>());
      DefaultDBEvents = &db;
      db.GUID = servers::GuidToString(servers::NewGuid());
      db.Name = "БД событий"_a;
      const rtl::TIniFile ini(events_ini);
      db.LoadFromIni(ini);
      LoadClntAliasesFromIni(*EvsClntAliases, ini);
    } catch (const rtl::Exception&) {
    }
  }
  // Runs after the databases are loaded, since StationDatabase looks them up by GUID.
  LoadEvsStations(*EvsStations);
  if (!EvsClntAliases->AliasesLoaded) ClntAliasesFromStations(*EvsClntAliases);
}

void BuildEvsZones(TListEvsZones& list, int32_t station_number) {
  // Without the catalogue library nothing is added.
  if (!Tagsmith) return;
  auto lock = Tagsmith->Lock();
  int32_t count = 0;
  const TGroupInfo* groups = nullptr;
  // A nonzero result, a count below 1 or a null array leaves this level empty.
  if (Tagsmith->ENUMGROUPS2(&count, &groups) != 0 || count < 1 || !groups) return;
  // A group is counted under the most recent station before it. Example: station_number 0 with
  // [PasspRoot, Station 3, Controller] gives 0, 3, 3.
  int32_t running = station_number;
  // The catalogue's array lives only until its next call: copy this level first.
  for (int32_t i = 0; i < count; ++i) {
    const TGroupInfo& g = groups[i];
    // Plain groups count as zones only when their Number is nonzero.
    const bool zone = g.GroupType == gtPasspRoot || g.GroupType == gtJLogicRoot || g.GroupType == gtStation ||
                      g.GroupType == gtController || (g.GroupType == gtGroup && g.Number != 0);
    if (!zone) continue;
    auto z = std::make_unique<TEvsZone>();
    z->GroupType = g.GroupType;
    z->Number = g.Number;
    z->Name = g.Name ? AnsiString(g.Name) : AnsiString();
    z->Id = g.Id;
    if (g.GroupType == gtStation) running = g.Number;
    z->StationNumber = running;
    list.Add(std::move(z));
  }
  for (const auto& z : list) {
    // Descends by the zone's name. When the move fails, the zone keeps no children and the
    // position is not moved back.
    if (Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_CHILD, z->Name.c_str()) != 0) continue;
    BuildEvsZones(z->Zones, z->StationNumber);
    // Returns to this level so that the next zone's name is looked up among its siblings.
    Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_PARENT, nullptr);
  }
}
