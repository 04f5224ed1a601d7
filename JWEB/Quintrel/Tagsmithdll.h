// Binding of the parameter catalogue library "Tagsmith.dll".
//
// Public API:
//   Tagsmith                  std::unique_ptr<TTagsmith>; null when the catalogue is not available. Test it
//                             before every use.
//   TTagsmith(path)           loads the library at that path (made absolute against the current folder) and
//                             resolves its forty entry points; never throws for a missing file or entry.
//   Loaded, ErrorText         true when loaded with all forty entries; otherwise the failure's text.
//   DllPath, Handle()         the loaded module's file name as the system reports it; the module handle.
//   LoadDLL(path), FreeDLL()  the constructor and the destructor use them.
//   The forty entry points    public function pointers named after them (null when not resolved), called
//                             directly: Tagsmith->SPGETPASSPORTINFORMATION(&passp, &info),
//                             Tagsmith->CHANGEBROWSEPOSITION(TAGSMITH_BROWSE_ROOT, nullptr). Their types,
//                             TPassportInfo, TGroupInfo, TGroupType and the browse modes: tagsmith_api.h.
//   Lock()                    the catalogue's lock (recursive; [[nodiscard]] std::unique_lock). The library
//                             keeps one browse position per process, and the texts and arrays it hands out
//                             live only until its next call from any thread. Hold it around "reset the
//                             browse position and walk" (mode 2, then ENUMPASSPORTS/ENUMGROUPS2/mode 1/mode
//                             0) and around every call whose returned texts or arrays are copied
//                             (SPGETPASSPORTINFORMATION, GET_PATH_BY_PASSPORT, GETZONENAME, GETDEVGROUPNAME).
//   QVGetPasspInfo(p, info)   the passport's description as owned texts (TPassportInfoStr, Da_types.h), or
//                             the fixed "unknown" texts with limits 100/0 and false. Takes the lock itself.
//   QVGetPasspInfo_(p, info)  the same with apostrophes made underscores and texts cut to 254 characters.
//   IsEqualPassps(a, b)       static; false for a null record, else the passport address rule.
#pragma once

#include <memory>
#include <mutex>

#include "Da_types.h"
#include "Dynlib.h"
#include "rtl/ansistring.h"
#include "tagsmith_api.h"

class TTagsmith {
 public:
  explicit TTagsmith(const rtl::AnsiString& library_path);
  // Calls SPDEINITIALIZE when loaded, then frees the library; never throws.
  ~TTagsmith();
  TTagsmith(const TTagsmith&) = delete;
  TTagsmith& operator=(const TTagsmith&) = delete;

  bool LoadDLL(const rtl::AnsiString& library_path);
  // True when no module is held afterwards.
  bool FreeDLL();

  [[nodiscard]] std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }

  bool QVGetPasspInfo(const TPasspState& passp, TPassportInfoStr& info);
  bool QVGetPasspInfo_(const TPasspState& passp, TPassportInfoStr& info);
  static bool IsEqualPassps(const TPasspState* a, const TPasspState* b);

  const TModuleHandle& Handle() const { return handle_; }

  rtl::AnsiString DllPath;
  bool Loaded = false;
  rtl::AnsiString ErrorText;

  // The entry points, in the library's order; the ten the extension calls carry their types.
  TTagsmithSpInitialize* SPINITIALIZE = nullptr;
  TTagsmithSpDeinitialize* SPDEINITIALIZE = nullptr;
  TTagsmithUnused* SPSELECTPASSPORTBLEND = nullptr;
  TTagsmithSpGetPassportInformation* SPGETPASSPORTINFORMATION = nullptr;
  TTagsmithUnused* SPSHOWPASSPORTINFOBLEND = nullptr;
  TTagsmithUnused* SPCLOSEINFORMATIONWINDOW = nullptr;
  TTagsmithUnused* BEGINBROWSE = nullptr;
  TTagsmithChangeBrowsePosition* CHANGEBROWSEPOSITION = nullptr;
  TTagsmithUnused* ENUMGROUPS = nullptr;
  TTagsmithEnumGroups2* ENUMGROUPS2 = nullptr;
  TTagsmithEnumPassports* ENUMPASSPORTS = nullptr;
  TTagsmithUnused* GETCURRENTPOINT = nullptr;
  TTagsmithUnused* ENDBROWSE = nullptr;
  TTagsmithUnused* SPINITIALIZEJL = nullptr;
  TTagsmithUnused* SPINITIALIZEJL2 = nullptr;
  TTagsmithUnused* SPINITONEJL = nullptr;
  TTagsmithUnused* SPINITONESTJL = nullptr;
  TTagsmithUnused* SPGETJLOGICADDRLIST = nullptr;
  TTagsmithUnused* SETBROWSEPOSITION = nullptr;
  TTagsmithUnused* SELECTGROUP = nullptr;
  TTagsmithUnused* SELECTJLOGIC = nullptr;
  TTagsmithUnused* GETJLOGICNAME = nullptr;
  TTagsmithUnused* SELECTJLOGICTU = nullptr;
  TTagsmithUnused* GETJLOGICTUNAME = nullptr;
  TTagsmithGetPassportByFullPath* GETPASSPORTBYFULLPATH = nullptr;
  TTagsmithUnused* GETSTRINGIDBYFULLPATH = nullptr;
  TTagsmithUnused* GETFULLPATHBYSTRINGID = nullptr;
  TTagsmithUnused* SELECTJLOGICTU1 = nullptr;
  TTagsmithUnused* GETIMAGELIST = nullptr;
  TTagsmithUnused* GETTUKT = nullptr;
  TTagsmithUnused* GETGROUPNAME = nullptr;
  TTagsmithUnused* GETSTATIONNAME = nullptr;
  TTagsmithUnused* ISJLOGICREFERENCEONSTATION = nullptr;
  TTagsmithUnused* ISSTRINGPASSPORT = nullptr;
  TTagsmithUnused* GETTULIST = nullptr;
  TTagsmithUnused* ISARCPASSPORT = nullptr;
  TTagsmithGetZoneName* GETZONENAME = nullptr;
  TTagsmithGetPathByPassport* GET_PATH_BY_PASSPORT = nullptr;
  TTagsmithGetDevGroupName* GETDEVGROUPNAME = nullptr;
  TTagsmithUnused* GETDEVGROUPSLST = nullptr;

 private:
  void ResolveEntries();
  bool AllEntriesResolved() const;
  void ClearEntries();

  TModuleHandle handle_;
  std::recursive_mutex mutex_;
};

extern std::unique_ptr<TTagsmith> Tagsmith;
