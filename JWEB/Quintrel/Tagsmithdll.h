// Binding of the parameter catalogue library; the global is null when the catalogue is not available.
#pragma once

#include <memory>

#include "Dynlib.h"
#include "rtl/ansistring.h"

class TTagsmith {
 public:
  explicit TTagsmith(const rtl::AnsiString& library_path);
  ~TTagsmith();
  TTagsmith(const TTagsmith&) = delete;
  TTagsmith& operator=(const TTagsmith&) = delete;

  bool LoadDLL(const rtl::AnsiString& library_path);
  bool FreeDLL();
  bool SPINITIALIZE(int32_t a, int32_t b, const rtl::AnsiString& project_path);

  bool Loaded = false;
  rtl::AnsiString ErrorText;

 private:
  TModuleHandle handle_;
};

extern std::unique_ptr<TTagsmith> Tagsmith;
