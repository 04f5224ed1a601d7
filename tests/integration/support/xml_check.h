// Answers read the way a client's XML parser reads them: libxml2, strict, without network access.
#pragma once

#include <string>
#include <vector>

namespace qxtest {

// "" when the text is a well-formed XML document, else the parser's first error.
std::string XmlError(const std::string& text);

// The values of one attribute on every element of a name, in document order (UTF-8); an element without
// it gives "<none>". std::runtime_error when the text is not well-formed.
std::vector<std::string> XmlAttrs(const std::string& text, const std::string& element,
                                  const std::string& attr);

}  // namespace qxtest
