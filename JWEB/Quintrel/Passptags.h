// The live-value tags of the page templates: values, time stamps and qualities of passports, pictures,
// texts and sounds chosen by the value (PasspValue, PasspTimeStamp, PasspQuality), and texts of the
// passport's description in the catalogue (PasspName, PasspCipher, PasspMeasure).
//
// Tag parameters name the passport ("StationID", "PasspType", "GroupID", "PasspID"; not a number: 0) and
// say how to show it ("Precision", "Type", "InOut", "Pic0"/"Pic1"/"PicE", "[error]", "[true]"/"[false]",
// "[...]" and range entries "[lo..hi]" after it).
#pragma once

#include <string_view>

#include "Da_types.h"
#include "rtl/ansistring.h"
#include "rtl/stringlist.h"

// Writes the replacement of a value tag into replace, or leaves it alone where no replacement is due. A
// passport not polled yet joins the polling and sets page_repoll, so that the page is rendered again
// once the library picked it up. Without the live-value store the text tells to look into the log.
void RenderPasspValue(const rtl::TStringList& params, std::string_view tag_name, rtl::AnsiString& replace,
                      bool& page_repoll);

// The parameter name, cipher or unit of measure (tag PasspName, PasspCipher, PasspMeasure) of the
// passport as the catalogue gives it; " ? " for a passport the catalogue does not know, "Ош." without the
// catalogue. Never adds a passport to the polling.
rtl::AnsiString RenderPasspInfo(const rtl::TStringList& params, std::string_view tag_name);

// A picture element for a path: relative to the site folder when both lie on one drive, kept as given
// when the path names a drive of its own, under the site's project folder otherwise.
rtl::AnsiString MakeImgTag(std::string_view path);

// A looping sound that plays at once; src is written as given. Nothing when src is empty.
rtl::AnsiString MakeAudioTag(std::string_view src);

// The first range entry at or after "[...]" whose bounds hold value (bounds included, compared as 32-bit
// floats); its name goes into found_name. Entries before "[...]", entries without a name and entries
// whose bounds are not numbers are passed over.
bool FindRangeEntry(const rtl::TStringList& params, float value, rtl::AnsiString& found_name);

// The passport key a tag names: its four address parameters cut to their fields' widths, both quality
// bytes 255, everything else 0.
TPasspState TagPasspKey(const rtl::TStringList& params);

// A number as the class library writes it in fixed notation: rounded to 15 significant digits, then to
// digits decimals (0 to 18), with the regional decimal separator.
rtl::AnsiString FloatToFixedText(double value, int32_t digits);

// The whole text as a number in the regional format (blanks around it, a sign, the regional decimal
// separator, an exponent), or false.
bool TryTextToFloat(std::string_view text, float& value);
