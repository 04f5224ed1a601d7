// The XML parser library's token index: any input is refused with a message or gives elements whose
// fragments lie inside the document and are framed by '<' and '>', with tokens for every index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto doc = vtdxml::ParseDocument(data, size, error);
  if (!doc) {
    if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  const auto tokens = static_cast<int64_t>(doc->tokens.size());
  const auto elements = static_cast<int64_t>(doc->elements.size());
  const auto valid = [](int64_t index, int64_t count) { return index >= -1 && index < count; };
  for (const vtdxml::Element& e : doc->elements) {
    if (e.name < 0 || !valid(e.name, tokens) || !valid(e.text, tokens)) std::abort();
    if (e.attr_count > 0 && e.first_attr + 2 * e.attr_count > tokens) std::abort();
    if (!valid(e.parent, elements) || !valid(e.first_child, elements) || !valid(e.next, elements))
      std::abort();
    if (e.length < 2 || uint64_t{e.offset} + e.length > size) std::abort();
    if (data[e.offset] != '<' || data[e.offset + e.length - 1] != '>') std::abort();
    if (e.parent >= 0) {
      const vtdxml::Element& p = doc->elements[e.parent];
      if (e.offset <= p.offset || e.offset + e.length > p.offset + p.length) std::abort();
    }
  }
  return 0;
}
