#include "Wardendll.h"

#include "rtl/codepage.h"

using rtl::operator""_a;

std::unique_ptr<TWardenDLL_SH> WardenDLL;

int32_t TWardenDLL_SH::LoadWardenDLL(const rtl::AnsiString& library_path, const rtl::AnsiString&) {
  module_ = LoadModule(library_path);
  if (!module_) return -3;
  // The entry points are bound with the log-in; a library without them is not usable.
  return -2;
}

bool TWardenDLL_SH::LoadMnemoList(const rtl::AnsiString&, const rtl::AnsiString&,
                                  rtl::AnsiString& error_text) {
  // The scheme list is read through the XML navigator, which is not bound yet.
  error_text = "Не удалось создать переменную VTDXML"_a;
  return false;
}

TSession* TWardenDLL_SH::FindSession(const rtl::AnsiString&, const rtl::AnsiString&, const rtl::AnsiString&,
                                     const rtl::AnsiString&) {
  return nullptr;
}
