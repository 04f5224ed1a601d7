// The page producer: template text with tags "<#Name Param=Value ...>", each replaced by the text
// that the tag event gives.
#pragma once

#include <functional>
#include <string>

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

  // The template with every tag replaced.
  std::string Content();
};

}  // namespace web
