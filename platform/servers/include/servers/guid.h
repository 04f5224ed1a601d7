// GUIDs in the class library's form: 16 bytes, and the braced text of 38 characters
// ("{", 32 upper-case hexadecimal digits grouped 8-4-4-4-12 with "-", "}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace servers {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};
static_assert(sizeof(TGUID) == 16, "a GUID is 16 bytes");

// A version-4 GUID from the cryptographic random source; throws std::runtime_error when it has none.
TGUID NewGuid();
std::string GuidToString(const TGUID& guid);
// The braced text form only, either case of the digits; anything else gives none.
std::optional<TGUID> TryStringToGuid(std::string_view text);

}  // namespace servers
