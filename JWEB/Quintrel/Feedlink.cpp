/*
 * Loads the live-data client library into a module handle that lives as long as the process, and
 * fills sixteen global procedure variables by looking up each exported name. LoadFeedlinkDLL must
 * succeed before any variable is called through. FreeFeedlinkDLL only drops the handle and leaves
 * every variable holding its last address, so FeedlinkDLLLoaded, not a null test on a variable,
 * tells whether the library is still held.
 */
#include "Feedlink.h"

#include "Dynlib.h"
#include "Log.h"
#include "Webmodule.h"
#include "rtl/codepage.h"

using rtl::operator""_a;

// Each variable stays null until LoadFeedlinkDLL binds it, and it is null again after a load that
// does not find its entry.
TFeedlinkInitialize* InitFeedlink = nullptr;
TFeedlinkDeinitialize* DeinitFeedlink = nullptr;
TFeedlinkCreateGroup* CreatePollingGroup = nullptr;
TFeedlinkCreateGroup2* CreatePollingGroup2 = nullptr;
TFeedlinkGroupCall* DeletePollingGroup = nullptr;
TFeedlinkGroupCall* ClearPollingGroup = nullptr;
TFeedlinkAddPassport* AddPassportToPollingGroup = nullptr;
TFeedlinkDeletePassport* DeletePassportFromPollingGroup = nullptr;
TFeedlinkGroupCall* SuspendPollingGroup = nullptr;
TFeedlinkGroupCall* ResumePollingGroup = nullptr;
TFeedlinkGroupCall* NeedStartPollingGroup = nullptr;
TFeedlinkSetPeriod* SetGroupPollingPeriod = nullptr;
TFeedlinkGetInfo* GetPollingInfo = nullptr;
TFeedlinkWritePassport* WritePassport = nullptr;
TFeedlinkReadHistory* ReadHistoryPassport = nullptr;
TFeedlinkPassportError* GetPassportError = nullptr;

namespace {

// Never destroyed: when a polling group could not be stopped the library stays mapped until the process
// ends, its threads still running in it.
TModuleHandle& Module() {
  // Allocated on first use and never deleted, so no static destructor unloads the library at exit.
  static TModuleHandle* module = new TModuleHandle;
  return *module;
}

template <typename F>
bool Bind(F*& variable, const char* name) {
  // ModuleSymbol's address is cast to the entry's own procedure type; a missing name leaves the
  // variable null and makes Bind return false.
  variable = reinterpret_cast<F*>(ModuleSymbol(Module(), name));
  return variable != nullptr;
}

}  // namespace

bool LoadFeedlinkDLL(const rtl::AnsiString& library_path) {
  const rtl::AnsiString title = ApplicationTitle();
  // The new handle replaces whatever Module() held before. A failed load leaves an empty handle,
  // which the test below catches.
  Module() = LoadModule(library_path);
  if (!Module()) {
    WriteLogLine(LogFileName, "Не удалось загрузить необходимую библиотеку Feedlink.dll"_a);
    WriteLogLine(LogFileName,
                 rtl::AnsiString("Работа программы '"_a) + title + "' без этой библиотеки невозможна"_a);
    return false;
  }
  // Every entry is looked up, so that each variable reflects this library.
  bool all = Bind(InitFeedlink, "INITIALIZE");
  // `&=` on a bool always evaluates its right side, so a missing entry does not stop the later
  // lookups; `&&` would stop at the first one.
  all &= Bind(DeinitFeedlink, "DEINITIALIZE");
  all &= Bind(CreatePollingGroup, "CREATEGROUP");
  all &= Bind(CreatePollingGroup2, "CREATEGROUP2");
  all &= Bind(DeletePollingGroup, "DELETEGROUP");
  all &= Bind(ClearPollingGroup, "CLEARGROUP");
  all &= Bind(AddPassportToPollingGroup, "ADDPASSPORT");
  all &= Bind(DeletePassportFromPollingGroup, "DELETEPASSPORT");
  all &= Bind(SuspendPollingGroup, "SUSPENDGROUP");
  all &= Bind(ResumePollingGroup, "RESUMEGROUP");
  all &= Bind(NeedStartPollingGroup, "NEEDSTART");
  all &= Bind(SetGroupPollingPeriod, "SETPERIODOPROS");
  all &= Bind(GetPollingInfo, "GETINFOOPROS");
  all &= Bind(WritePassport, "WRITEPASSPORT");
  all &= Bind(ReadHistoryPassport, "READHISTORYPASSPORT");
  all &= Bind(GetPassportError, "GETPASSPORTERROR");
  if (!all) {
    WriteLogLine(LogFileName, "В библиотеке Feedlink.dll не найдены необходимые процедуры"_a);
    WriteLogLine(LogFileName, rtl::AnsiString("Работа программы '"_a) + title + "' невозможна"_a);
    // The library is not released on this path, so FeedlinkDLLLoaded still reports true.
    return false;
  }
  return true;
}

void FreeFeedlinkDLL() {
  // Only the handle is reset; the sixteen variables keep their addresses.
  Module().reset();
}

bool FeedlinkDLLLoaded() {
  return Module() != nullptr;
}
