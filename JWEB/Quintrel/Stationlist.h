// The live-value store and the passport group tree.
#pragma once

#include <cstdint>
#include <memory>

#include "rtl/ansistring.h"

class TStations {
 public:
  TStations() = default;
  ~TStations();
  TStations(const TStations&) = delete;
  TStations& operator=(const TStations&) = delete;

  // -1 when the live-data library did not load, else its initialisation result (0 = ready).
  int StartFeedlink(const rtl::AnsiString& library_path, const rtl::AnsiString& project_path);
  void StartPollingGroups();

  int32_t LastNumber() const { return last_number_; }
  void SetLastNumber(int32_t n) { last_number_ = n; }

 private:
  int32_t last_number_ = 0;
};

extern std::unique_ptr<TStations> Stations;

// 0 with "Ok", or -1 with "Ошибка при построении дерева паспортов: " and the reason.
int BuildPasspTree(rtl::AnsiString& result_text);
void FreePasspTree();
