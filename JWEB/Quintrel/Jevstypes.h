// The events configuration: the events databases with their main and reserve connections, the default one,
// event categories and groups, client address aliases, the project's stations and the zone tree of the
// parameter catalogue. Read once per process from "JEvents\JEvents.xml", else "Configurator\Events.ini",
// plus "Configurator\Stations.ini"; then kept until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Anydacset.h"
#include "Vtdxml.h"
#include "rtl/ansistring.h"
#include "rtl/inifile.h"

inline constexpr int32_t clWindow = static_cast<int32_t>(0x80000005u);
inline constexpr int32_t clWindowText = static_cast<int32_t>(0x80000008u);

// A list that owns its items.
template <typename T>
class TObjectList {
 public:
  T& Add(std::unique_ptr<T> item) {
    items_.push_back(std::move(item));
    return *items_.back();
  }
  int Count() const { return static_cast<int>(items_.size()); }
  T& operator[](int i) const { return *items_.at(static_cast<size_t>(i)); }
  void Clear() { items_.clear(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

// The icons of event groups: BMP and ICO images, kept as their bytes.
class TImageList {
 public:
  enum class TKind : uint8_t { Bitmap, Icon };
  explicit TImageList(int32_t bk_color) : BkColor(bk_color) {}
  int32_t BkColor;
  // The new image's index; -1 when the bytes are not an image of that kind (header checked).
  int32_t AddBitmap(const std::string& bytes);
  int32_t AddIcon(const std::string& bytes);
  int Count() const { return static_cast<int>(images_.size()); }
  TKind Kind(int i) const { return images_.at(static_cast<size_t>(i)).first; }
  const std::string& Bytes(int i) const { return images_.at(static_cast<size_t>(i)).second; }

 private:
  std::vector<std::pair<TKind, std::string>> images_;
};

class TEvsCateg;

class TEvsGroup {
 public:
  explicit TEvsGroup(TEvsCateg* categ);
  void LoadFromXML(TVTDXML& nav);

  int32_t Id = 0;
  rtl::AnsiString Name;
  rtl::AnsiString Descrp;
  TEvsCateg* Categ;
  int32_t ImageIndex = -1;
  bool Italic = false, Bold = false, Underline = false;
  int32_t Color = clWindowText;
  int32_t BkColor = clWindow;
  bool NotWrite;
  bool OwnLimStorage = false;
  int32_t StorageDays = 100;
};

class TListEvsGroups : public TObjectList<TEvsGroup> {
 public:
  TEvsGroup* FindEvsGroupByName(const rtl::AnsiString& name) const;
};

class TEvsCateg {
 public:
  void LoadFromXML(TVTDXML& nav);

  int32_t Ident = 0;
  rtl::AnsiString Name;
  bool NotWrite = false;
  TListEvsGroups EvsGroups;
};

class TListEvsCategs : public TObjectList<TEvsCateg> {
 public:
  TEvsCateg* FindEvsCategByIdent(int32_t ident) const;
  TEvsCateg* FindEvsCategByName(const rtl::AnsiString& name) const;
  TEvsGroup* FindGroupInCategs(const rtl::AnsiString& name) const;
};

class TDBEvents;

// The hold of one events database's lock, or none (false) when it was not had in time.
class TDBLock {
 public:
  TDBLock() = default;
  TDBLock(TDBLock&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  TDBLock& operator=(TDBLock&&) = delete;
  ~TDBLock();
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend class TDBEvents;
  explicit TDBLock(TDBEvents* db) : db_(db) {}
  TDBEvents* db_ = nullptr;  // the database held
};

class TDBEvents {
 public:
  // Requests that may hold or wait for one database at once: a server that stops answering then keeps no
  // more than these of the module instances, and a request beyond them is answered at once.
  static constexpr int kMaxUsers = 16;

  TDBEvents();
  ~TDBEvents();
  TDBEvents(const TDBEvents&) = delete;
  TDBEvents& operator=(const TDBEvents&) = delete;

  void LoadFromXML(TVTDXML& nav);
  void LoadFromIni(const rtl::TIniFile& ini);

  // Held over connect, ping, re-read and read of this database: its sets have one connection each. The wait
  // ends at the deadline; with kMaxUsers requests already holding or waiting, it does not begin.
  [[nodiscard]] TDBLock Lock(std::chrono::steady_clock::time_point deadline);
  // GetDBConnection over this database's pairs; call with Lock() held.
  TAnyDACSet* Connection(const uint8_t* stop);

  std::unique_ptr<TAnyDACSet> AnyDACSetM;
  std::unique_ptr<TAnyDACSet> AnyDACSetR;
  rtl::AnsiString GUID;
  rtl::AnsiString Name;
  std::unique_ptr<TDBConnectCfg> DBConnectCfgM;
  bool Reserving = false;
  std::unique_ptr<TDBConnectCfg> DBConnectCfgR;
  bool LimitStorage = true;
  int32_t StorageDays = 100;
  int32_t MaxBufferEvents = 1000;
  rtl::AnsiString ReserveFile;
  int32_t ReserveFileMaxSize = 100;
  TListEvsCategs EvsCategs;
  TEvsCateg* NewGroupsCateg = nullptr;
  TImageList Images{clWindow};

 private:
  friend class TDBLock;
  void Unlock();
  // The lock itself is a flag under a mutex: a condition variable gives the wait its deadline.
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int users_ = 0;  // holding or waiting
};

class TListDBEvents : public TObjectList<TDBEvents> {
 public:
  TDBEvents* FindDBEventsByGUID(const rtl::AnsiString& guid) const;
};

struct TEvsClntAlias {
  rtl::AnsiString IPAddr;
  rtl::AnsiString Alias;
};

class TListEvsClntAlias : public TObjectList<TEvsClntAlias> {
 public:
  bool AliasesLoaded = false;
};

struct TJStation {
  int32_t ID = 0;
  rtl::AnsiString IP;
  rtl::AnsiString Name;
  TDBEvents* DBEvents = nullptr;
};
using TListJStations = TObjectList<TJStation>;

struct TEvsZone;
using TListEvsZones = TObjectList<TEvsZone>;
struct TEvsZone {
  uint8_t GroupType = 0;
  int32_t StationNumber = -1;
  int32_t Number = 0;
  rtl::AnsiString Name;
  int32_t Id = -1;
  TListEvsZones Zones;
};

// Process-wide state made by CreateEvsLists.
extern std::unique_ptr<TListDBEvents> ListDBEvents;
extern TDBEvents* DefaultDBEvents;
extern std::unique_ptr<TListEvsCategs> EvsCategs;
extern TEvsCateg* NewGroupsCateg;
extern std::unique_ptr<TImageList> EvsImages;
extern std::unique_ptr<TListJStations> EvsStations;
extern std::unique_ptr<TListEvsClntAlias> EvsClntAliases;
extern std::unique_ptr<TListEvsZones> EvsZones;
extern rtl::AnsiString JEventsXMLPath;

// Makes the lists empty (a second call starts afresh) and sets the JEvents.xml path from ProjectPath.
void CreateEvsLists();
void LoadEvsConfig();
// The zone tree below the catalogue's current browse position; nothing without the catalogue.
void BuildEvsZones(TListEvsZones& list, int32_t station_number);

void LoadDBsFromXML(TListDBEvents& list, TVTDXML& nav);
void LoadEvsCategsFromXML(TListEvsCategs& list, TVTDXML& nav);
void LoadEvsGroupsFromXML(TListEvsGroups& list, TEvsCateg* categ, TVTDXML& nav);
void LoadClntAliasesFromXML(TListEvsClntAlias& list, TVTDXML& nav);
void LoadClntAliasesFromIni(TListEvsClntAlias& list, const rtl::TIniFile& ini);
void ClntAliasesFromStations(TListEvsClntAlias& list);
void LoadEvsStations(TListJStations& list);

int32_t AddImageFromStream(const TMemoryStream& stream, TImageList& list);
// Two digits a byte, the first the high half; an odd last digit is ignored; a character that is not a
// hexadecimal digit counts as 0.
void HexToBytes(const rtl::AnsiString& text, std::string& buffer);
