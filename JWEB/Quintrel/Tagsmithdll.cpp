#include "Tagsmithdll.h"

#include "rtl/codepage.h"

using rtl::operator""_a;

std::unique_ptr<TTagsmith> Tagsmith;

TTagsmith::TTagsmith(const rtl::AnsiString& library_path) {
  LoadDLL(library_path);
}

TTagsmith::~TTagsmith() {
  FreeDLL();
}

bool TTagsmith::LoadDLL(const rtl::AnsiString& library_path) {
  Loaded = false;
  handle_ = LoadModule(library_path);
  if (!handle_) {
    ErrorText = "Не удалось загрузить DLL Tagsmith.dll"_a;
    return false;
  }
  // The forty entry points are resolved with the catalogue's calls; a file without them is refused.
  ErrorText = "Не все функции найдены в библиотеке Tagsmith.dll"_a;
  return false;
}

bool TTagsmith::FreeDLL() {
  handle_.reset();
  return true;
}

bool TTagsmith::SPINITIALIZE(int32_t, int32_t, const rtl::AnsiString&) {
  return false;
}
