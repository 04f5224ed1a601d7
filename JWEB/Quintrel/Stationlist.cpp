#include "Stationlist.h"

#include "Feedlink.h"
#include "Tagsmithdll.h"
#include "rtl/codepage.h"

using rtl::operator""_a;

std::unique_ptr<TStations> Stations;

TStations::~TStations() {
  FreeFeedlinkDLL();
}

int TStations::StartFeedlink(const rtl::AnsiString& library_path, const rtl::AnsiString& /*project_path*/) {
  if (!LoadFeedlinkDLL(library_path)) return -1;
  return 0;
}

void TStations::StartPollingGroups() {}

int BuildPasspTree(rtl::AnsiString& result_text) {
  if (!Tagsmith) {
    result_text =
        rtl::AnsiString("Ошибка при построении дерева паспортов: "_a) + "нет библиотеки паспортов"_a;
    return -1;
  }
  result_text = "Ok";
  return 0;
}

void FreePasspTree() {}
