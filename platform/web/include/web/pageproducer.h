// The page producer: template text with tags "<#Name Param=Value ...>", each replaced by the text
// that the tag event gives.
//
// Tag syntax. A tag opens with "<#", then its name up to the first blank or ">", then entries separated
// by blanks (line ends and tabs count as blanks), and it ends at the first ">" outside a quoted run. An
// entry is a name, "=" and a value; a value that opens with a double quote runs to the next double quote,
// blanks and ">" included, and both quotes are dropped. A word without "=" names nothing: it is handed
// over behind an "=" (entry "=word"), so that no lookup by name finds it. A tag left open at the end of
// the text (no ">", or a quote never closed) stays in the output as written. Bytes outside tags are
// copied unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rtl/stringlist.h"

namespace web {

enum class TTag { Custom, Link, Image, Table, ImageMap, Object, Embed };

using THTMLTagEvent = std::function<void(TTag tag, const std::string& tag_string,
                                         const rtl::TStringList& params, std::string& replace)>;

class TPageProducer {
 public:
  std::string HTMLDoc;
  std::string HTMLFile;
  THTMLTagEvent OnHTMLTag;

  // The template (HTMLDoc, or else the bytes of HTMLFile) with every tag replaced. An unreadable
  // HTMLFile gives an empty template.
  std::string Content() const;
  // The given template with every tag replaced; an exception of the tag event passes through.
  std::string ContentFromString(std::string_view doc) const;
};

}  // namespace web
