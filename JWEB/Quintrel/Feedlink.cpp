#include "Feedlink.h"

#include "Dynlib.h"
#include "Log.h"
#include "Webmodule.h"
#include "rtl/codepage.h"

using rtl::operator""_a;

namespace {
TModuleHandle g_module;
}

bool LoadFeedlinkDLL(const rtl::AnsiString& library_path) {
  const rtl::AnsiString title = ApplicationTitle();
  g_module = LoadModule(library_path);
  if (!g_module) {
    WriteLogLine(LogFileName, "Не удалось загрузить необходимую библиотеку Feedlink.dll"_a);
    WriteLogLine(LogFileName,
                 rtl::AnsiString("Работа программы '"_a) + title + "' без этой библиотеки невозможна"_a);
    return false;
  }
  // The entry points are bound with the live-value store; without them the library is not usable.
  WriteLogLine(LogFileName, "В библиотеке Feedlink.dll не найдены необходимые процедуры"_a);
  WriteLogLine(LogFileName, rtl::AnsiString("Работа программы '"_a) + title + "' невозможна"_a);
  return false;
}

void FreeFeedlinkDLL() {
  g_module.reset();
}
