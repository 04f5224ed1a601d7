/*
 * Loads the catalogue library, binds its forty entry points by name into the TTagsmith object, and
 * reads passport descriptions through them. LoadDLL and FreeDLL run under mutex_. LoadDLL resets
 * every entry first, and Loaded becomes true only when all of them resolve. FreeDLL clears the
 * entries before it closes the module. QVGetPasspInfo copies the library's texts while holding the
 * lock and falls back to fixed placeholder texts when the call fails. QVGetPasspInfo_ additionally
 * makes those texts fit inside single quotes.
 */
#include "Tagsmithdll.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "rtl/codepage.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

std::unique_ptr<TTagsmith> Tagsmith;

// Every entry point, in the library's order.
// clang-format off
#define QX_TAGSMITH_ENTRIES(X) \
  X(SPINITIALIZE) \
  X(SPDEINITIALIZE) \
  X(SPSELECTPASSPORTBLEND) \
  X(SPGETPASSPORTINFORMATION) \
  X(SPSHOWPASSPORTINFOBLEND) \
  X(SPCLOSEINFORMATIONWINDOW) \
  X(BEGINBROWSE) \
  X(CHANGEBROWSEPOSITION) \
  X(ENUMGROUPS) \
  X(ENUMGROUPS2) \
  X(ENUMPASSPORTS) \
  X(GETCURRENTPOINT) \
  X(ENDBROWSE) \
  X(SPINITIALIZEJL) \
  X(SPINITIALIZEJL2) \
  X(SPINITONEJL) \
  X(SPINITONESTJL) \
  X(SPGETJLOGICADDRLIST) \
  X(SETBROWSEPOSITION) \
  X(SELECTGROUP) \
  X(SELECTJLOGIC) \
  X(GETJLOGICNAME) \
  X(SELECTJLOGICTU) \
  X(GETJLOGICTUNAME) \
  X(GETPASSPORTBYFULLPATH) \
  X(GETSTRINGIDBYFULLPATH) \
  X(GETFULLPATHBYSTRINGID) \
  X(SELECTJLOGICTU1) \
  X(GETIMAGELIST) \
  X(GETTUKT) \
  X(GETGROUPNAME) \
  X(GETSTATIONNAME) \
  X(ISJLOGICREFERENCEONSTATION) \
  X(ISSTRINGPASSPORT) \
  X(GETTULIST) \
  X(ISARCPASSPORT) \
  X(GETZONENAME) \
  X(GET_PATH_BY_PASSPORT) \
  X(GETDEVGROUPNAME) \
  X(GETDEVGROUPSLST)
// clang-format on

namespace {

constexpr size_t kMaxModulePath = 256;
constexpr size_t kMaxInfoText = 254;

#define QX_COUNT_ENTRY(name) +1
// Each listed entry expands to "+1", so the sum is 0 plus one per entry. Adding or removing an
// entry without changing this count stops the build.
static_assert(0 QX_TAGSMITH_ENTRIES(QX_COUNT_ENTRY) == 40, "the catalogue has forty entry points");
#undef QX_COUNT_ENTRY

// A relative path is taken against the current folder, so that no library search path applies.
AnsiString AbsoluteLibraryPath(const AnsiString& path) {
  // A path is taken as absolute when it starts with a slash or backslash, or has a colon as its
  // second character. For example, "C:lib" is kept as it is, while "lib.so" is joined to the
  // current folder.
  if (path.empty() || path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':')) return path;
  return rtl::IncludeTrailingBackslash(rtl::GetCurrentDir()) + path;
}

// The file the system loaded the module from, as it reports it for the module's first entry point.
AnsiString ModuleFileName(void* entry, const AnsiString& fallback) {
  Dl_info info{};
  AnsiString name = fallback;
  // dladdr names the file that holds the entry's address. realpath resolves it when it can;
  // otherwise the reported name is used. Without an entry, or without an answer from dladdr, the
  // given fallback stays.
  if (entry && dladdr(entry, &info) && info.dli_fname) {
    char resolved[PATH_MAX];
    name = rtl::Utf8ToCp1251(realpath(info.dli_fname, resolved) ? resolved : info.dli_fname);
  }
  // The name is cut to 256 characters.
  if (name.size() > kMaxModulePath) name.resize(kMaxModulePath);
  return name;
}

AnsiString TextOrEmpty(const char* text) {
  return text ? AnsiString(text) : AnsiString();
}

// Apostrophes become underscores, so "O'Neil" becomes "O_Neil". The text is then cut to 254
// characters.
void MakeQuotable(AnsiString& text) {
  for (char& c : text)
    if (c == '\'') c = '_';
  if (text.size() > kMaxInfoText) text.resize(kMaxInfoText);
}

}  // namespace

TTagsmith::TTagsmith(const AnsiString& library_path) {
  LoadDLL(library_path);
}

TTagsmith::~TTagsmith() {
  try {
    // The library is deinitialised only when every entry is bound. Both steps swallow exceptions,
    // so the destructor never throws and FreeDLL still runs if deinitialising fails.
    if (Loaded && SPDEINITIALIZE) SPDEINITIALIZE(0);
  } catch (...) {
  }
  try {
    FreeDLL();
  } catch (...) {
  }
}

bool TTagsmith::LoadDLL(const AnsiString& library_path) {
  std::lock_guard lock(mutex_);
  // Loaded and the entries are reset first, so a failed load leaves no entry from an earlier
  // module callable.
  Loaded = false;
  ClearEntries();
  handle_ = LoadModule(AbsoluteLibraryPath(library_path));
  if (!handle_) {
    ErrorText = "Не удалось загрузить DLL Tagsmith.dll"_a;
    return false;
  }
  ResolveEntries();
  if (!AllEntriesResolved()) {
    // The module stays loaded; the destructor frees it.
    ErrorText = "Не все функции найдены в библиотеке Tagsmith.dll"_a;
    return false;
  }
  ErrorText.clear();
  // The reported path comes from the address of SPINITIALIZE; library_path is used when that
  // address cannot be resolved.
  DllPath = ModuleFileName(reinterpret_cast<void*>(SPINITIALIZE), library_path);
  Loaded = true;
  return true;
}

bool TTagsmith::FreeDLL() {
  std::lock_guard lock(mutex_);
  try {
    if (handle_) {
      // The entries point into the module: none outlives it.
      Loaded = false;
      ClearEntries();
      // The handle is given up only when dlclose succeeds. On failure it stays set, DllPath is
      // kept and the result is false.
      if (dlclose(handle_.get()) == 0) static_cast<void>(handle_.release());
    }
    if (!handle_) DllPath.clear();
    return !handle_;
  } catch (...) {
    return false;
  }
}

void TTagsmith::ResolveEntries() {
// Each entry is cast to its own member's type from the symbol that bears its name.
#define QX_RESOLVE_ENTRY(name) name = reinterpret_cast<decltype(name)>(ModuleSymbol(handle_, #name));
  QX_TAGSMITH_ENTRIES(QX_RESOLVE_ENTRY)
#undef QX_RESOLVE_ENTRY
}

bool TTagsmith::AllEntriesResolved() const {
#define QX_ENTRY_RESOLVED(name) &&name != nullptr
  // This expands to "true && A != nullptr && B != nullptr ...", so it is true only when every
  // entry is bound.
  return true QX_TAGSMITH_ENTRIES(QX_ENTRY_RESOLVED);
#undef QX_ENTRY_RESOLVED
}

void TTagsmith::ClearEntries() {
#define QX_CLEAR_ENTRY(name) name = nullptr;
  QX_TAGSMITH_ENTRIES(QX_CLEAR_ENTRY)
#undef QX_CLEAR_ENTRY
}

bool TTagsmith::QVGetPasspInfo(const TPasspState& passp, TPassportInfoStr& info) {
  {
    // The texts are the library's until its next call from any thread: copied under the lock.
    auto lock = Lock();
    TPassportInfo raw{};
    // A missing entry or a zero result falls through to the placeholders below.
    if (SPGETPASSPORTINFORMATION && SPGETPASSPORTINFORMATION(&passp, &raw)) {
      info.StationName = TextOrEmpty(raw.StationName);
      info.StationOSName = TextOrEmpty(raw.StationOSName);
      info.TypeName = TextOrEmpty(raw.TypeName);
      info.Cipher = TextOrEmpty(raw.Cipher);
      info.GroupName = TextOrEmpty(raw.GroupName);
      info.ParamName = TextOrEmpty(raw.ParamName);
      info.Measure = TextOrEmpty(raw.Measure);
      info.ScaleHigh = raw.ScaleHigh;
      info.ScaleLow = raw.ScaleLow;
      info.WarnHigh = raw.WarnHigh;
      info.WarnLow = raw.WarnLow;
      info.AlarmHigh = raw.AlarmHigh;
      info.AlarmLow = raw.AlarmLow;
      return true;
    }
  }
  info.StationName = "Имя станции неизвестно"_a;
  info.StationOSName = "Имя ОС станции неизвестно"_a;
  info.TypeName = "Название типа паспорта неизвестно"_a;
  info.Cipher = "Шифр параметра неизвестен"_a;
  info.GroupName = "Имя группы неизвестно"_a;
  info.ParamName = "Наименование параметра неизвестно"_a;
  info.Measure = "Единицы измерения неизвестны"_a;
  // When nothing is known, the scale, warning and alarm limits all span 0 to 100.
  info.ScaleHigh = info.WarnHigh = info.AlarmHigh = 100.0f;
  info.ScaleLow = info.WarnLow = info.AlarmLow = 0.0f;
  return false;
}

bool TTagsmith::QVGetPasspInfo_(const TPasspState& passp, TPassportInfoStr& info) {
  // The result tells whether the library knew the passport; the texts are made quotable in either
  // case.
  const bool known = QVGetPasspInfo(passp, info);
  for (AnsiString* text : {&info.StationName, &info.StationOSName, &info.TypeName, &info.Cipher,
                           &info.GroupName, &info.ParamName, &info.Measure})
    MakeQuotable(*text);
  return known;
}

bool TTagsmith::IsEqualPassps(const TPasspState* a, const TPasspState* b) {
  // The result is false when either pointer is null.
  return a && b && IsSamePassp(*a, *b);
}
