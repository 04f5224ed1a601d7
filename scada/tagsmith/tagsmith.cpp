// The parameter catalogue library: reads the project's catalogue file (format in catalogue.h) and answers
// for its passports and its group tree. One browse position per process; every call runs under the
// library's lock. Texts, records and arrays handed out are copies made for that call and freed by the next
// one, so a caller that keeps them too long reads freed memory (which the sanitizer builds report).
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "rtl/codepage.h"
#include "rtl/paths.h"
#include "standin_call_log.h"
#include "tagsmith_api.h"
#include "tagsmith_control.h"

// Exported with C linkage, so the entry points keep their plain names, and with default
// visibility, so they stay visible even in a build that hides symbols by default.
#define QX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Status codes of the int32_t entry points; the TTagsmithBool entries and a few int32_t ones
// answer 1 or 0 instead.
constexpr int32_t kOk = 0;
constexpr int32_t kFailed = 1;
constexpr int32_t kNotInitialised = 2;
// Answered by the entry points this library does not serve.
constexpr int32_t kNotSupported = -1;

// The one process-wide state, reached through Lib() and touched only while mutex is held.
struct Library {
  std::mutex mutex;
  // Owns the loaded catalogue; null while uninitialised, which the entry points test before they
  // use position.
  std::unique_ptr<tagsmith::Catalogue> catalogue;
  // Points into the catalogue's node tree, so it is cleared whenever catalogue is reset and set to
  // Root() on each load.
  tagsmith::Node* position = nullptr;
  // Group names CHANGEBROWSEPOSITION refuses to enter; only the test controls fill it.
  std::set<std::string> refused_groups;
  std::string last_error;
  standin::TCallLog call_log;

  // What the last call handed out.
  std::deque<std::string> texts;
  // Backs ENUMGROUPS2's array; each entry's name points into texts.
  std::vector<TGroupInfo> groups;
  std::vector<TPasspState> records;
  // Point into records; ENUMPASSPORTS takes them only after every record is pushed, so no later
  // growth moves what they point at.
  std::vector<const TPasspState*> record_pointers;

  // Swapping with empties frees the memory rather than only emptying it, so a caller still holding
  // an old pointer reads freed memory, which the sanitizer builds can catch.
  void ReleaseHandouts() {
    std::deque<std::string>().swap(texts);
    std::vector<TGroupInfo>().swap(groups);
    std::vector<TPasspState>().swap(records);
    std::vector<const TPasspState*>().swap(record_pointers);
  }
  // A deque keeps its elements in place as it grows, so several texts handed out in one call, as
  // SPGETPASSPORTINFORMATION does, all stay valid until the next call.
  const char* HandOut(const std::string& text) { return texts.emplace_back(text).c_str(); }
  void Log(std::string line) { call_log.Add(std::move(line)); }
};

// Created on first use, which C++ makes thread-safe, so the mutex exists before any entry point
// locks it.
Library& Lib() {
  static Library lib;
  return lib;
}

// The library's lock, taken by every call; what the previous call handed out is freed.
struct Call {
  // The lock is taken in the initialiser, before the handouts are freed and the call is logged, so
  // a concurrent caller never sees half-freed state.
  explicit Call(std::string line) : lock(Lib().mutex) {
    Lib().ReleaseHandouts();
    Lib().Log(std::move(line));
  }
  std::lock_guard<std::mutex> lock;
};

// The four address fields joined by colons for the call log: station 1, type 2, group 3, number 4
// gives "1:2:3:4".
std::string Pid(const TPasspState* p) {
  if (!p) return "null";
  return std::to_string(p->Station) + ":" + std::to_string(p->PasspType) + ":" + std::to_string(p->Group) +
         ":" + std::to_string(p->Number);
}

// Null when no catalogue is loaded, the address is null or nothing matches, so callers need a
// single test.
const tagsmith::Passport* Find(const TPasspState* passport) {
  const auto& c = Lib().catalogue;
  return c && passport ? c->FindByAddress(*passport) : nullptr;
}

// Always returns the text's length without its terminator, and copies only when the buffer can
// hold the terminator too. For "abc", size 4 copies four bytes, while size 3 copies nothing and
// returns 3, so the caller can ask again with length plus one.
int32_t CopyText(const std::string& text, char* buffer, int32_t size) {
  const auto n = static_cast<int32_t>(text.size());
  if (buffer && size > n) std::memcpy(buffer, text.c_str(), text.size() + 1);
  return n;
}

// Position is cleared along with the catalogue because it points into it.
void Deinitialise(Library& lib) {
  lib.catalogue.reset();
  lib.position = nullptr;
}

// Reads the project's catalogue; false with the reason in last_error.
bool Initialise(Library& lib, const char* project_path) {
  if (!project_path) {
    lib.last_error = "no project path";
    return false;
  }
  std::string error;
  // On failure LoadCatalogue's reason goes to last_error; a thrown exception is caught by
  // SPINITIALIZE instead.
  lib.catalogue = tagsmith::LoadCatalogue(project_path, error);
  if (!lib.catalogue) {
    lib.last_error = error;
    return false;
  }
  // Browsing starts at the root after every successful load.
  lib.position = lib.catalogue->Root();
  lib.last_error.clear();
  return true;
}

}  // namespace

// The two leading integers are ignored. The old catalogue is dropped first, so a failed load
// leaves the library uninitialised rather than still on the previous project.
QX_EXPORT TTagsmithBool SPINITIALIZE(int32_t, int32_t, const char* project_path) noexcept {
  try {
    Call call(std::string("SPINITIALIZE ") + (project_path ? project_path : "null"));
    Library& lib = Lib();
    Deinitialise(lib);
    try {
      return Initialise(lib, project_path) ? 1 : 0;
    } catch (const std::exception& e) {
      lib.last_error = e.what();
      return 0;
    }
  } catch (...) {
    return 0;
  }
}

QX_EXPORT int32_t SPDEINITIALIZE(int32_t) noexcept {
  try {
    Call call("SPDEINITIALIZE");
    Deinitialise(Lib());
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

// Fills info with texts owned by the library, valid only until the next call; answers 0 for an
// unknown address, no catalogue or a null info.
QX_EXPORT TTagsmithBool SPGETPASSPORTINFORMATION(const TPasspState* passport, TPassportInfo* info) noexcept {
  try {
    Call call("SPGETPASSPORTINFORMATION " + Pid(passport));
    const tagsmith::Passport* p = Find(passport);
    if (!p || !info) return 0;
    Library& lib = Lib();
    // Stands in for both station names of a passport without a station.
    static const std::string kNone;
    info->StationName = lib.HandOut(p->station ? p->station->name : kNone);
    info->StationOSName = lib.HandOut(p->station ? p->station->os_name : kNone);
    info->TypeName = lib.HandOut(lib.catalogue->TypeName(p->record.PasspType));
    info->Cipher = lib.HandOut(p->cipher);
    info->GroupName = lib.HandOut(p->node->name);
    info->ParamName = lib.HandOut(p->name);
    info->Measure = lib.HandOut(p->unit);
    info->ScaleHigh = p->scale_high;
    info->ScaleLow = p->scale_low;
    info->WarnHigh = p->warn_high;
    info->WarnLow = p->warn_low;
    info->AlarmHigh = p->alarm_high;
    info->AlarmLow = p->alarm_low;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Answers kNotInitialised before any load. The refusal list and the exact, case-sensitive name
// match apply only to TAGSMITH_BROWSE_CHILD, and an unknown mode fails.
QX_EXPORT int32_t CHANGEBROWSEPOSITION(int32_t mode, const char* name) noexcept {
  try {
    Call call("CHANGEBROWSEPOSITION " + std::to_string(mode) + (name ? std::string(" ") + name : ""));
    Library& lib = Lib();
    if (!lib.catalogue) return kNotInitialised;
    switch (mode) {
      case TAGSMITH_BROWSE_ROOT:
        lib.position = lib.catalogue->Root();
        return kOk;
      case TAGSMITH_BROWSE_PARENT:
        // The root has no parent, so moving up from it fails and leaves the position where it was.
        if (!lib.position->parent) return kFailed;
        lib.position = lib.position->parent;
        return kOk;
      case TAGSMITH_BROWSE_CHILD: {
        // A refused name fails even when such a child exists.
        if (!name || lib.refused_groups.count(name)) return kFailed;
        const auto& children = lib.position->children;
        // If names repeat, the first matching child wins.
        const auto it = std::find_if(children.begin(), children.end(),
                                     [&](const tagsmith::Node* n) { return n->name == name; });
        if (it == children.end()) return kFailed;
        lib.position = *it;
        return kOk;
      }
      default:
        return kFailed;
    }
  } catch (...) {
    return kFailed;
  }
}

// The outputs are zeroed before the catalogue check, so an uninitialised library answers
// kNotInitialised with count 0 and a null array.
QX_EXPORT int32_t ENUMGROUPS2(int32_t* count, const TGroupInfo** groups) noexcept {
  try {
    Call call("ENUMGROUPS2");
    Library& lib = Lib();
    if (!count || !groups) return kFailed;
    *count = 0;
    *groups = nullptr;
    if (!lib.catalogue) return kNotInitialised;
    // Lists only the children of the current position, in the tree's own order.
    for (const tagsmith::Node* n : lib.position->children)
      lib.groups.push_back(TGroupInfo{lib.HandOut(n->name), n->type, n->number, n->id});
    *count = static_cast<int32_t>(lib.groups.size());
    *groups = lib.groups.data();
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

// Lists the passports held directly by the current node: copies of their records plus an array of
// pointers to them, both valid until the next call. When reserved is given, it receives the node's
// id.
QX_EXPORT int32_t ENUMPASSPORTS(int32_t* count, const TPasspState* const** records,
                                intptr_t* reserved) noexcept {
  try {
    Call call("ENUMPASSPORTS");
    Library& lib = Lib();
    if (!count || !records) return kFailed;
    *count = 0;
    *records = nullptr;
    if (!lib.catalogue) return kNotInitialised;
    const auto& indexes = lib.position->passports;
    lib.records.reserve(indexes.size());
    // position->passports holds indexes into catalogue->passports.
    for (uint32_t i : indexes) lib.records.push_back(lib.catalogue->passports[i].record);
    for (const auto& r : lib.records) lib.record_pointers.push_back(&r);
    *count = static_cast<int32_t>(lib.records.size());
    *records = lib.record_pointers.data();
    // The id of the node listed.
    if (reserved) *reserved = lib.position->id;
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

// Copies only the four address fields into the caller's record and leaves the rest of it as it
// was.
QX_EXPORT TTagsmithBool GETPASSPORTBYFULLPATH(const char* full_path, TPasspState* passport) noexcept {
  try {
    Call call(std::string("GETPASSPORTBYFULLPATH ") + (full_path ? full_path : "null"));
    const auto& c = Lib().catalogue;
    if (!c || !full_path || !passport) return 0;
    const tagsmith::Passport* p = c->FindByFullPath(full_path);
    if (!p) return 0;
    passport->Station = p->record.Station;
    passport->PasspType = p->record.PasspType;
    passport->Group = p->record.Group;
    passport->Number = p->record.Number;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Answers 1 or 0 rather than kOk or kFailed.
QX_EXPORT int32_t GET_PATH_BY_PASSPORT(const TPasspState* passport, const char** path) noexcept {
  try {
    Call call("GET_PATH_BY_PASSPORT " + Pid(passport));
    const tagsmith::Passport* p = Find(passport);
    if (!p || !path) return 0;
    *path = Lib().HandOut(p->object_path);
    return 1;
  } catch (...) {
    return 0;
  }
}

QX_EXPORT int32_t GETZONENAME(const TPasspState* passport, const char** name) noexcept {
  try {
    Call call("GETZONENAME " + Pid(passport));
    const tagsmith::Passport* p = Find(passport);
    // A passport without a zone counts as failure, just like an unknown one.
    if (!p || !name || p->zone.empty()) return kFailed;
    *name = Lib().HandOut(p->zone);
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

// Writes into the buffer at *buffer, which must hold TAGSMITH_DEVGROUP_BUFFER bytes; a longer name
// is cut to TAGSMITH_DEVGROUP_BUFFER - 1 bytes plus a terminator.
QX_EXPORT TTagsmithBool GETDEVGROUPNAME(const TPasspState* passport, char** buffer, int32_t* value1,
                                        int32_t* value2) noexcept {
  try {
    Call call("GETDEVGROUPNAME " + Pid(passport));
    const tagsmith::Passport* p = Find(passport);
    if (!p || !buffer || !*buffer || p->device_group.empty()) return 0;
    const size_t n = std::min(p->device_group.size(), size_t{TAGSMITH_DEVGROUP_BUFFER - 1});
    std::memcpy(*buffer, p->device_group.data(), n);
    (*buffer)[n] = '\0';
    // The two values carry nothing here.
    if (value1) *value1 = 0;
    if (value2) *value2 = 0;
    return 1;
  } catch (...) {
    return 0;
  }
}

// The entry points the extension never calls answer failure.
#define QX_UNUSED_ENTRY(name, result) \
  QX_EXPORT int32_t name() noexcept { \
    try {                             \
      Call call(#name);               \
    } catch (...) {                   \
    }                                 \
    return result;                    \
  }

// Each of these takes no arguments, logs its call under the lock and answers its result even if
// logging failed; the three IS entries answer 0 instead of kNotSupported.
QX_UNUSED_ENTRY(SPSELECTPASSPORTBLEND, kNotSupported)
QX_UNUSED_ENTRY(SPSHOWPASSPORTINFOBLEND, kNotSupported)
QX_UNUSED_ENTRY(SPCLOSEINFORMATIONWINDOW, kNotSupported)
QX_UNUSED_ENTRY(BEGINBROWSE, kNotSupported)
QX_UNUSED_ENTRY(ENUMGROUPS, kNotSupported)
QX_UNUSED_ENTRY(GETCURRENTPOINT, kNotSupported)
QX_UNUSED_ENTRY(ENDBROWSE, kNotSupported)
QX_UNUSED_ENTRY(SPINITIALIZEJL, kNotSupported)
QX_UNUSED_ENTRY(SPINITIALIZEJL2, kNotSupported)
QX_UNUSED_ENTRY(SPINITONEJL, kNotSupported)
QX_UNUSED_ENTRY(SPINITONESTJL, kNotSupported)
QX_UNUSED_ENTRY(SPGETJLOGICADDRLIST, kNotSupported)
QX_UNUSED_ENTRY(SETBROWSEPOSITION, kNotSupported)
QX_UNUSED_ENTRY(SELECTGROUP, kNotSupported)
QX_UNUSED_ENTRY(SELECTJLOGIC, kNotSupported)
QX_UNUSED_ENTRY(GETJLOGICNAME, kNotSupported)
QX_UNUSED_ENTRY(SELECTJLOGICTU, kNotSupported)
QX_UNUSED_ENTRY(GETJLOGICTUNAME, kNotSupported)
QX_UNUSED_ENTRY(GETSTRINGIDBYFULLPATH, kNotSupported)
QX_UNUSED_ENTRY(GETFULLPATHBYSTRINGID, kNotSupported)
QX_UNUSED_ENTRY(SELECTJLOGICTU1, kNotSupported)
QX_UNUSED_ENTRY(GETIMAGELIST, kNotSupported)
QX_UNUSED_ENTRY(GETTUKT, kNotSupported)
QX_UNUSED_ENTRY(GETGROUPNAME, kNotSupported)
QX_UNUSED_ENTRY(GETSTATIONNAME, kNotSupported)
QX_UNUSED_ENTRY(ISJLOGICREFERENCEONSTATION, 0)
QX_UNUSED_ENTRY(ISSTRINGPASSPORT, 0)
QX_UNUSED_ENTRY(GETTULIST, kNotSupported)
QX_UNUSED_ENTRY(ISARCPASSPORT, 0)
QX_UNUSED_ENTRY(GETDEVGROUPSLST, kNotSupported)

// --- control entries for tests ---

QX_EXPORT int32_t TagsmithTest_CallLog(char* buffer, int32_t size) noexcept {
  // The test entries take the lock directly rather than through Call, so they neither free the
  // last call's handouts nor show up in the call log.
  try {
    std::lock_guard lock(Lib().mutex);
    return CopyText(Lib().call_log.Text(), buffer, size);
  } catch (...) {
    return -1;
  }
}

QX_EXPORT void TagsmithTest_KeepCallLog(int32_t on) noexcept {
  std::lock_guard lock(Lib().mutex);
  Lib().call_log.Keep(on != 0);
}

QX_EXPORT void TagsmithTest_ClearCallLog() noexcept {
  try {
    std::lock_guard lock(Lib().mutex);
    Lib().call_log.Clear();
  } catch (...) {
  }
}

QX_EXPORT int32_t TagsmithTest_LastError(char* buffer, int32_t size) noexcept {
  try {
    std::lock_guard lock(Lib().mutex);
    return CopyText(Lib().last_error, buffer, size);
  } catch (...) {
    return -1;
  }
}

// Joins the names from just below the root down to the position with backslashes: root, then "A",
// then "B" gives "A\B". At the root, or while uninitialised, the text is empty.
QX_EXPORT int32_t TagsmithTest_Position(char* buffer, int32_t size) noexcept {
  try {
    std::lock_guard lock(Lib().mutex);
    std::vector<const tagsmith::Node*> chain;
    for (const tagsmith::Node* n = Lib().position; n && n->parent; n = n->parent) chain.push_back(n);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += (path.empty() ? "" : "\\") + (*it)->name;
    return CopyText(path, buffer, size);
  } catch (...) {
    return -1;
  }
}

// A null name clears the whole refusal list.
QX_EXPORT void TagsmithTest_RefuseGroup(const char* name) noexcept {
  try {
    std::lock_guard lock(Lib().mutex);
    if (name)
      Lib().refused_groups.insert(name);
    else
      Lib().refused_groups.clear();
  } catch (...) {
  }
}

// Returns the library to its first state: no catalogue, no handouts, no refusals, no error and an
// empty call log.
QX_EXPORT void TagsmithTest_Reset() noexcept {
  try {
    std::lock_guard lock(Lib().mutex);
    Library& lib = Lib();
    Deinitialise(lib);
    lib.ReleaseHandouts();
    lib.refused_groups.clear();
    lib.last_error.clear();
    lib.call_log.Clear();
  } catch (...) {
  }
}
