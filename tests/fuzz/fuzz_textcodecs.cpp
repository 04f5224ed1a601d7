// Arbitrary bytes into the readers of text that comes from outside: Base64, date-time text, pid texts
// and array fields of a request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Da_types.h"
#include "Reqfields.h"
#include "Textcodecs.h"
#include "rtl/datetime.h"
#include "rtl/stringlist.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzBase64(std::string_view text) {
  const rtl::AnsiString bytes = Base64Decode(text);
  Check(bytes.size() * 4 <= text.size() * 3);
  // What was decoded is a prefix of the alphabet's text; encoding it again and decoding gives it back.
  Check(Base64Decode(Base64Encode(bytes)) == bytes);
}

void FuzzDateTime(std::string_view text) {
  const rtl::TDateTime dt = ParseDateTimeText(text);
  if (dt == 0) return;
  const rtl::TSystemTime st = rtl::DecodeDateTime(dt);
  Check(IsValidSystemTime(st.Year, st.Month, st.Day, st.Hour, st.Minute, st.Second, st.Milliseconds));
  Check(st.Year >= 100);
  Check(rtl::EncodeDateTime(st) == dt);
}

void FuzzPid(std::string_view text) {
  TPasspState record;
  std::memset(&record, 0xA5, sizeof record);
  const TPasspState before = record;
  const int32_t result = ParsePidText(text, record);
  Check(result == 0 || result == -1);
  // Only the address is ever written, and nothing at all for an empty text.
  Check(std::memcmp(reinterpret_cast<const char*>(&record) + PASSP_ADDRESS_SIZE,
                    reinterpret_cast<const char*>(&before) + PASSP_ADDRESS_SIZE,
                    sizeof record - PASSP_ADDRESS_SIZE) == 0);
  if (text.empty()) Check(std::memcmp(&record, &before, sizeof record) == 0);
  if (result != 0) return;
  // Four fields, and the record's own text reads back as the same address.
  Check(std::count(text.begin(), text.end(), ':') == 3);
  TPasspState again = before;
  Check(ParsePidText(PidText(record), again) == 0);
  Check(std::memcmp(&again, &record, sizeof record) == 0);
}

void FuzzArrayFields(std::string_view data) {
  // The first line names the field, the rest are the entries.
  const size_t eol = data.find('\n');
  const std::string_view name = data.substr(0, eol);
  rtl::TStringList list;
  if (eol != std::string_view::npos) list.SetText(data.substr(eol + 1));

  int index = 0;
  int last = -1;
  for (;;) {
    const rtl::AnsiString v = NextArrayField(list, name, index);
    if (index == -1) {
      Check(v.empty());
      break;
    }
    Check(index > last && index < list.Count());
    Check(rtl::AnsiUpperCase(list.Names(index)) == rtl::AnsiUpperCase(name));
    Check(v == list.ValueFromIndex(index));
    if (v.empty()) break;
    last = index;
    ++index;
  }
  (void)TagParamInt(list, name);
  Check(ListHasName(list, name) == (list.IndexOfName(name) >= 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzBase64(text);
  FuzzDateTime(text);
  FuzzPid(text);
  FuzzArrayFields(text);
  return 0;
}
