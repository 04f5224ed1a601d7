/*
 * Turns live passport values into the text that replaces value tags on page templates, and builds
 * the number, picture and sound texts that rendering needs. RenderPasspValue builds a key from the
 * tag's address parameters and asks the station list to poll it. Once a record is stored, it hands
 * the record to the bad-quality or good-quality renderer, chosen by its QualHigh byte. Those
 * renderers pick what to show by the tag's parameters, using FindRangeEntry, FloatToFixedText,
 * MakeImgTag and MakeAudioTag. Calls into the catalogue, here and in RenderPasspInfo, are made
 * while holding the catalogue's lock.
 */
#include "Passptags.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "Reqfields.h"
#include "Settings.h"
#include "Stationlist.h"
#include "Tagsmithdll.h"
#include "rtl/codepage.h"
#include "rtl/datetime.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

// QualHigh values from this one up go to RenderBadQuality; lower ones are rendered as a value.
constexpr uint8_t kFirstBadQuality = 6;
// File times count 100-nanosecond ticks, so one minute is 600,000,000 of them; this turns the zone
// bias, given in minutes, into ticks.
constexpr int64_t kTicksPerMinute = 60LL * 10'000'000LL;

// The error text followed by the quality number, e.g. quality 7 gives "Ош.7".
AnsiString ErrorText(uint8_t quality) {
  return AnsiString("Ош."_a) + rtl::IntToStr(quality);
}

AnsiString NoValueText() {
  return "Ош.!"_a;
}

bool TypeIs(const rtl::TStringList& params, std::string_view upper) {
  return rtl::AnsiUpperCase(TagParamText(params, "Type")) == upper;
}

// The value's time in local time as the system's file-time conversion gives it: shifted by the zone's
// bias in effect now, whatever the bias was on that date.
AnsiString LocalStampText(uint64_t filetime) {
  // The unsigned file time is first clamped to the signed range, so that the shift below can be
  // added in int64_t.
  int64_t local = filetime > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                      ? std::numeric_limits<int64_t>::max()
                      : static_cast<int64_t>(filetime);
  // The bias is in minutes and is subtracted from UTC: a bias of -180 gives a shift of
  // +108,000,000,000 ticks, three hours ahead.
  const int64_t shift = -int64_t{rtl::CurrentTimeZoneBias()} * kTicksPerMinute;
  // Only a positive shift can overflow, so that case saturates at the maximum; a result below zero
  // is raised to 0 two lines down.
  if (shift > 0 && local > std::numeric_limits<int64_t>::max() - shift)
    local = std::numeric_limits<int64_t>::max();
  else
    local += shift;
  if (local < 0) local = 0;
  return rtl::DateTimeToStr(rtl::FileTimeToDateTime(static_cast<uint64_t>(local)));
}

// Range lookups need the "[...]" entry: without one the tag is left alone rather than made an empty
// picture or text.
enum class RangeShow { Picture, Text, Sound };

// When no range holds the value, the "[...]" entry's own value is shown instead, e.g. value 15
// with entries "[0..10]" and "[20..30]".
void RenderRange(const rtl::TStringList& params, float value, RangeShow show, AnsiString& replace) {
  if (params.IndexOfName("[...]") < 0) return;
  AnsiString name;
  const bool found = FindRangeEntry(params, value, name);
  switch (show) {
    case RangeShow::Picture:
      replace = MakeImgTag(params.Values(found ? name : AnsiString("[...]")));
      break;
    case RangeShow::Text:
      replace = TagParamText(params, found ? name : AnsiString("[...]"));
      break;
    case RangeShow::Sound:
      replace = MakeAudioTag(params.Values(found ? name : AnsiString("[...]")));
      break;
  }
}

void RenderBadQuality(const rtl::TStringList& params, std::string_view tag_name, const TPasspState& record,
                      AnsiString& replace) {
  const uint8_t q = record.QualHigh;
  // The quality and time-stamp tags, and any tag with "InOut", show the plain error text whatever
  // else is set.
  if (rtl::AnsiSameText(tag_name, "PasspQuality") || rtl::AnsiSameText(tag_name, "PasspTimeStamp") ||
      ListHasName(params, "InOut")) {
    replace = ErrorText(q);
    return;
  }
  const bool has_error = ListHasName(params, "[error]");
  const bool has_type = ListHasName(params, "Type");
  // For an analog passport without "[error]" the plain error text is shown. With "[error]" and
  // "Type", the error entry is shown. With "[error]" but no "Type", replace is left as it was.
  if (record.Kind == PASSP_KIND_ANALOG) {
    if (!has_error) {
      replace = ErrorText(q);
    } else if (has_type) {
      const AnsiString t = TagParamText(params, "[error]");
      // Only this rule compares Type as written.
      replace = TagParamText(params, "Type") == "Pictures" ? MakeImgTag(t) : t;
    }
    return;
  }
  // For a discrete passport, "PicE" takes precedence over "[error]". An empty PicE or an empty
  // error entry clears replace rather than showing the error text.
  if (record.Kind == PASSP_KIND_DISCRETE) {
    if (ListHasName(params, "PicE")) {
      const AnsiString e = TagParamText(params, "PicE");
      replace = e.empty() ? AnsiString() : MakeImgTag(e);
    } else if (has_error) {
      const AnsiString t = TagParamText(params, "[error]");
      if (t.empty())
        replace.clear();
      else if (!has_type)
        replace = ErrorText(q);
      else
        replace = TypeIs(params, "PICTURES") ? MakeImgTag(t) : t;
    } else {
      replace = ErrorText(q);
    }
    return;
  }
  // Passports of any other kind get the plain error text.
  replace = ErrorText(q);
}

void RenderGoodQuality(const rtl::TStringList& params, std::string_view tag_name, const TPasspState& record,
                       AnsiString& replace) {
  const bool analog = record.Kind == PASSP_KIND_ANALOG;
  const bool discrete = record.Kind == PASSP_KIND_DISCRETE;
  const float v = record.Value.Analog;
  const bool on = record.Value.Discrete != 0;
  const bool has_type = ListHasName(params, "Type");

  // The branch order sets the priority. The quality and stamp tags come first, then "Precision"
  // (even when a "Type" is present), then the range picture for an untyped analog value, then
  // InOut and Pic0 for discrete values, then Type. PasspQuality is matched case-sensitively,
  // PasspTimeStamp is not.
  if (tag_name == "PasspQuality") {
    replace = rtl::IntToStr(record.QualHigh);
  } else if (rtl::AnsiSameText(tag_name, "PasspTimeStamp")) {
    replace = LocalStampText(record.Time);
  } else if (ListHasName(params, "Precision")) {
    // Precision on a non-analog passport gives the no-value text. For an analog value, e.g.
    // 3.14159 with Precision 2 gives "3.14" with the regional separator.
    replace = analog ? FloatToFixedText(v, TagParamInt(params, "Precision")) : NoValueText();
  } else if (analog && !has_type && ListHasName(params, "[...]")) {
    RenderRange(params, v, RangeShow::Picture, replace);
  } else if (discrete && ListHasName(params, "InOut")) {
    // InOut holds "on/off" texts: "Open/Closed" shows "Open" for a nonzero discrete value and
    // "Closed" for zero; a text without a slash is shown in both states.
    const AnsiString s = TagParamText(params, "InOut");
    const size_t slash = s.find('/');
    if (s.empty())
      replace = NoValueText();
    else if (slash == AnsiString::npos)
      replace = s;
    else
      replace = on ? s.substr(0, slash) : s.substr(slash + 1);
  } else if (discrete && ListHasName(params, "Pic0")) {
    // Pic0 being present selects this branch, but a nonzero value shows Pic1.
    replace = MakeImgTag(params.Values(on ? "Pic1" : "Pic0"));
  } else if (analog) {
    // A Type other than the three known ones leaves replace as it was, and so does a range lookup
    // without a "[...]" entry.
    if (!has_type)
      replace = NoValueText();
    else if (TypeIs(params, "PICTURES"))
      RenderRange(params, v, RangeShow::Picture, replace);
    else if (TypeIs(params, "TEXTS"))
      RenderRange(params, v, RangeShow::Text, replace);
    else if (TypeIs(params, "ALARM"))
      RenderRange(params, v, RangeShow::Sound, replace);
  } else if (discrete) {
    // An untyped discrete value shows "1" or "0", a typed one its "[true]" or "[false]" entry; any
    // other Type leaves replace alone.
    const AnsiString chosen = on ? "[true]" : "[false]";
    if (!has_type)
      replace = on ? "1" : "0";
    else if (TypeIs(params, "PICTURES"))
      replace = MakeImgTag(TagParamText(params, chosen));
    else if (TypeIs(params, "TEXTS"))
      replace = TagParamText(params, chosen);
  } else {
    replace = NoValueText();
  }
}

// "C:" of "C:\dir", or empty for a path without a drive letter.
std::string_view DriveOf(std::string_view path) {
  // Only a letter followed by a colon counts as a drive, so "\\server\share" and "dir\a.png" give
  // empty.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    return path.substr(0, 2);
  return {};
}

// Splits at either delimiter and drops empty segments, so "\a\\b\" gives "a" and "b".
std::vector<std::string_view> FolderSegments(std::string_view folders) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= folders.size(); ++i) {
    if (i == folders.size() || folders[i] == '\\' || folders[i] == '/') {
      if (i > start) out.push_back(folders.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The path relative to the folder base (which ends in a delimiter) when both lie on one drive; the path
// itself otherwise.
AnsiString RelativeToFolder(std::string_view base, std::string_view path) {
  const std::string_view base_drive = DriveOf(base);
  const std::string_view path_drive = DriveOf(path);
  if (base_drive.empty() || path_drive.empty() || !rtl::AnsiSameText(base_drive, path_drive))
    return AnsiString(path);
  // base ends in a delimiter, so its folder is base itself; the first two characters, the drive,
  // are cut from both folders.
  const AnsiString base_dir = rtl::ExtractFilePath(base).substr(2);
  const AnsiString path_dir = rtl::ExtractFilePath(path).substr(2);
  const std::vector<std::string_view> from = FolderSegments(base_dir);
  const std::vector<std::string_view> to = FolderSegments(path_dir);
  // Segments are compared case-insensitively. Base "C:\www\" with path "c:\img\a.png" shares no
  // segment and gives "..\img\a.png"; path "C:\www\pics\a.png" gives "pics\a.png".
  size_t common = 0;
  while (common < from.size() && common < to.size() && rtl::AnsiSameText(from[common], to[common])) ++common;
  AnsiString rel;
  for (size_t i = common; i < from.size(); ++i) rel += "..\\";
  for (size_t i = common; i < to.size(); ++i) rel.append(to[i]).append("\\");
  return rel + rtl::ExtractFileName(path);
}

}  // namespace

TPasspState TagPasspKey(const rtl::TStringList& params) {
  TPasspState key{};
  // Each cast keeps only the low bits of the value: PasspID 70000 becomes 4464, StationID 300
  // becomes 44.
  key.Station = static_cast<uint8_t>(TagParamInt(params, "StationID"));
  key.PasspType = static_cast<uint8_t>(TagParamInt(params, "PasspType"));
  key.Group = static_cast<uint8_t>(TagParamInt(params, "GroupID"));
  key.Number = static_cast<uint16_t>(TagParamInt(params, "PasspID"));
  key.QualLow = 255;
  key.QualHigh = 255;
  return key;
}

void RenderPasspValue(const rtl::TStringList& params, std::string_view tag_name, AnsiString& replace,
                      bool& page_repoll) {
  if (!Stations) {
    replace = "Ошибка инициализации библиотеки Feedlink.dll\n  Смотрите QUINTREL.log "_a;
    return;
  }
  const TPasspState key = TagPasspKey(params);
  // A zero answer from AddPasspToPoll takes the not-yet-polled path: the tag shows "Ош.254" and
  // page_repoll asks for another rendering.
  if (Stations->AddPasspToPoll(key) == 0) {
    page_repoll = true;
    replace = "Ош.254"_a;
    // Asked only so that the catalogue knows the passport is in use; the answer is not needed.
    if (Tagsmith && Tagsmith->SPGETPASSPORTINFORMATION) {
      const auto lock = Tagsmith->Lock();
      TPassportInfo info{};
      Tagsmith->SPGETPASSPORTINFORMATION(&key, &info);
    }
    return;
  }
  const std::optional<TPasspState> record = Stations->FindPassp(key);
  // A passport that is polled but has no stored record leaves replace unchanged.
  if (!record) return;
  if (record->QualHigh >= kFirstBadQuality)
    RenderBadQuality(params, tag_name, *record, replace);
  else
    RenderGoodQuality(params, tag_name, *record, replace);
}

AnsiString RenderPasspInfo(const rtl::TStringList& params, std::string_view tag_name) {
  if (!Tagsmith || !Tagsmith->SPGETPASSPORTINFORMATION) return "Ош."_a;
  const TPasspState key = TagPasspKey(params);
  TPassportInfo info{};
  // The catalogue's texts live until its next call from any thread: copied under its lock.
  const auto lock = Tagsmith->Lock();
  if (!Tagsmith->SPGETPASSPORTINFORMATION(&key, &info)) return " ? ";
  const char* text = nullptr;
  // Tag names are compared case-sensitively; any other name gives empty text, and a null text from
  // the catalogue gives "Ош.".
  if (tag_name == "PasspName")
    text = info.ParamName;
  else if (tag_name == "PasspCipher")
    text = info.Cipher;
  else if (tag_name == "PasspMeasure")
    text = info.Measure;
  else
    return AnsiString();
  return text ? AnsiString(text) : AnsiString("Ош."_a);
}

AnsiString MakeImgTag(std::string_view path) {
  // The trailing backslash is needed because RelativeToFolder takes base's folder as everything up
  // to its last delimiter.
  AnsiString rel = RelativeToFolder(rtl::IncludeTrailingBackslash(WebServerDir), path);
  for (char& c : rel)
    if (c == '\\') c = '/';
  // A path with a drive is used as computed. On the server's drive it becomes relative, e.g.
  // "../img/a.png". On another drive it is the whole path with forward slashes, e.g.
  // "D:/img/a.png". Without a drive it goes under the project folder, e.g. "/proj/img/a.png" for
  // WebProjectDir "proj".
  if (path.size() >= 2 && path[1] == ':') return "<IMG  src=\"" + rel + "\">";
  return "<IMG  src=\"/" + WebProjectDir + "/" + rel + "\">";
}

AnsiString MakeAudioTag(std::string_view src) {
  // An element without a source makes the browser ask for its type text as a file.
  if (src.empty()) return {};
  return "<audio autoplay loop=loop><source src=" + AnsiString(src) + " type=audio/mpeg></audio>";
}

bool FindRangeEntry(const rtl::TStringList& params, float value, AnsiString& found_name) {
  // The scan starts at "[...]" itself, but that name yields an empty lower bound and is passed
  // over.
  const int start = params.IndexOfName("[...]");
  if (start < 0) return false;
  for (int i = start; i < params.Count(); ++i) {
    // An entry without "=" has no name.
    if (params[i].find('=') == AnsiString::npos) continue;
    const AnsiString name = params.Names(i);
    if (name.empty()) continue;
    const std::string_view n = name;
    // For "[lo..hi]", lo is the text between the first character and "..", and hi is the text
    // after ".." minus the last character; "[10..20]" gives "10" and "20".
    const std::string_view rest = n.substr(1);
    const std::string_view lo = rest.substr(0, rest.find(".."));
    const size_t dots = n.find("..");
    std::string_view hi;
    // A name without ".." leaves "]" in lo, e.g. "[5]" gives lo "5]", so such entries never parse.
    if (dots != std::string_view::npos)
      hi = n.substr(dots + 2, n.size() - dots - 2 - (n.size() > dots + 2 ? 1 : 0));
    else if (n.size() >= 2)
      hi = n.substr(1, n.size() - 2);
    float low = 0, high = 0;
    if (!TryTextToFloat(lo, low) || !TryTextToFloat(hi, high)) continue;
    // Both bounds are inclusive; a reversed range such as "[20..10]" never matches.
    if (low <= value && value <= high) {
      found_name = name;
      return true;
    }
  }
  return false;
}

AnsiString FloatToFixedText(double value, int32_t digits) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  constexpr int kPrecision = 15;
  digits = std::clamp(digits, 0, 18);
  char buf[64];
  // %.14e of the magnitude rounds to exactly 15 significant digits: 9.996 gives
  // "9.99600000000000e+00". The sign is added back at the end.
  std::snprintf(buf, sizeof buf, "%.*e", kPrecision - 1, std::fabs(value));
  // buf: d.dddddddddddddde[+-]xx
  std::string mantissa;
  for (const char* p = buf; *p && *p != 'e'; ++p)
    if (*p != '.') mantissa.push_back(*p);
  const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  const bool negative = value < 0;
  const char separator = rtl::kDecimalSeparator;
  // A zero mantissa, -0.0 included, prints as "0" followed by digits zeros and no sign.
  if (mantissa.find_first_not_of('0') == std::string::npos) {
    AnsiString zero = "0";
    if (digits > 0) zero += separator + AnsiString(static_cast<size_t>(digits), '0');
    return zero;
  }
  // The count of digits before the point; it is zero or negative below 1, e.g. 0.006 has exponent
  // -3 and int_digits -2.
  int int_digits = exponent + 1;
  // E.g. 1.5e20 has int_digits 21 and gives "1", the separator, "50000000000000E+020".
  if (int_digits > kPrecision) {
    // Too large for fixed notation: the class library switches to scientific notation.
    AnsiString text = negative ? "-" : "";
    text += mantissa.substr(0, 1);
    text += separator;
    text += mantissa.substr(1);
    text += rtl::Format("E+%03d", exponent);
    return text;
  }
  // Digits kept: those before the point and digits after it, counted from the mantissa's first digit.
  const int keep = int_digits + digits;
  std::string kept;
  // With 15 or more digits to keep, every mantissa digit is kept and zeros pad the rest, so no
  // rounding happens.
  if (keep >= kPrecision) {
    kept = mantissa + std::string(static_cast<size_t>(keep - kPrecision), '0');
  } else if (keep >= 0) {
    // Otherwise the mantissa is cut and rounded half up on the next digit, a second rounding after
    // the one to 15 digits. Example: 9.996 with 2 decimals keeps "999" and rounds up.
    kept = mantissa.substr(0, static_cast<size_t>(keep));
    const bool round_up = mantissa[static_cast<size_t>(keep)] >= '5';
    if (round_up) {
      // A carry through all nines adds a leading 1 and moves the point: "999" becomes "1000" and
      // int_digits 2, giving "10.00". With keep 0, 0.006 with 2 decimals becomes "1" with
      // int_digits -1, giving "0.01".
      int i = keep - 1;
      while (i >= 0 && kept[static_cast<size_t>(i)] == '9') kept[static_cast<size_t>(i--)] = '0';
      if (i >= 0)
        ++kept[static_cast<size_t>(i)];
      else {
        kept.insert(kept.begin(), '1');
        ++int_digits;
      }
    }
  }
  // kept holds int_digits + digits digits when int_digits > 0; otherwise its digits end the fraction.
  AnsiString int_part, frac_part;
  if (int_digits > 0) {
    int_part = kept.substr(0, static_cast<size_t>(int_digits));
    frac_part = kept.substr(static_cast<size_t>(int_digits));
  } else {
    // Below 1, the fraction is -int_digits zeros followed by kept. With keep below 0, kept is
    // empty, so 0.0004 with 2 decimals gives "0.00".
    int_part = "0";
    frac_part = std::string(static_cast<size_t>(-int_digits), '0') + kept;
  }
  frac_part.resize(static_cast<size_t>(digits), '0');
  // A negative value that rounds to zero gets no minus sign, e.g. -0.001 with 2 decimals gives
  // "0.00".
  const bool all_zero = (int_part + frac_part).find_first_not_of('0') == std::string::npos;
  AnsiString text = negative && !all_zero ? "-" : "";
  text += int_part;
  if (digits > 0) text += separator + frac_part;
  return text;
}

bool TryTextToFloat(std::string_view text, float& value) {
  // Blanks around the number are trimmed; any blank inside it makes the parse fail.
  const AnsiString trimmed = rtl::Trim(text);
  std::string_view s = trimmed;
  if (s.empty()) return false;
  std::string normal;
  size_t i = 0;
  // A plus sign is dropped and a minus kept, because from_chars accepts no leading plus.
  if (s[i] == '+' || s[i] == '-') {
    if (s[i] == '-') normal.push_back('-');
    ++i;
  }
  bool mantissa_digits = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      mantissa_digits = true;
      normal.push_back(c);
    } else if (c == rtl::kDecimalSeparator && !point) {
      point = true;
      normal.push_back('.');
    } else {
      break;
    }
  }
  // At least one mantissa digit is required, so "e5" and a lone separator fail.
  if (!mantissa_digits) return false;
  // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" fail.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    normal.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) normal.push_back(s[i++]);
    const size_t exp_start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) normal.push_back(s[i++]);
    if (i == exp_start) return false;
  }
  if (i != s.size()) return false;
  double d = 0;
  const auto r = std::from_chars(normal.data(), normal.data() + normal.size(), d);
  // Past the double range from_chars leaves d untouched and reports out of range, so strtod
  // supplies the infinity or the underflowed value.
  if (r.ec == std::errc::result_out_of_range)
    d = std::strtod(normal.c_str(), nullptr);  // infinity or zero, past the double range
  else if (r.ec != std::errc() || r.ptr != normal.data() + normal.size())
    return false;
  // Values beyond float's largest finite value become a signed infinity, e.g. "1e39"; smaller ones
  // are narrowed by the cast.
  if (std::fabs(d) > FLT_MAX)
    value = d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  else
    value = static_cast<float>(d);
  return true;
}
