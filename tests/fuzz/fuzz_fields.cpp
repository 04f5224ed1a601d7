// Arbitrary bytes as a query string or form body: the fields decoded from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtl/stringlist.h"
#include "web/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rtl::TStringList fields;
  web::DecodeFields(text, fields);
  size_t total = 0;
  for (const auto& f : fields) {
    // Decoding never grows a piece, and no field is empty.
    if (f.empty()) std::abort();
    total += f.size();
  }
  if (total > size) std::abort();
  // A text without "%" and "+" decodes to its own pieces.
  if (text.find_first_of("%+") == std::string_view::npos) {
    size_t pieces = 0;
    for (const auto& f : fields) pieces += f.size();
    size_t non_amp = 0;
    for (char c : text) non_amp += c != '&';
    if (pieces != non_amp) std::abort();
  }
  return 0;
}
