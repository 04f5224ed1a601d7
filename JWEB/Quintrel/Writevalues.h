// Texts of the write actions read into passport records.
#pragma once

#include <optional>
#include <string_view>

#include "Da_types.h"

// The longest leading number of the text, "," read as "."; none for a text without one, NaN or infinity.
std::optional<float> LeadingFloat(std::string_view text);
// The whole text as a number, with "," (the regional separator) or "." as decimal separator.
std::optional<float> WholeFloat(std::string_view text);

enum class TValueResult { Ok, BadValue, BadKind };
// Puts the value text into the record by the kind of the store's record: 1 analog (read by LeadingFloat,
// or WholeFloat when whole is set), 2 discrete (an integer; below 1 writes 0, else 1).
TValueResult SetRecordValue(TPasspState& record, uint8_t kind, std::string_view text, bool whole);

// "station:type:group:number" split at its first three colons, each an integer that fits its field
// (8, 8, 8 and 16 bits); false otherwise.
bool ParseWritePid(std::string_view text, TPasspState& record);

// Whether a session with these write rights (0: allowed) may write a value of the kind.
inline bool MayWrite(uint8_t kind, int32_t right_ac, int32_t right_dc) {
  return (kind == PASSP_KIND_ANALOG && right_ac == 0) || (kind == PASSP_KIND_DISCRETE && right_dc == 0);
}
