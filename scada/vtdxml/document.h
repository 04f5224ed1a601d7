// The parsed form of one document: the token index the cursor moves over. libxml2 checks and decodes the
// document; element fragments are found in the document's own bytes, so they hold for every
// ASCII-compatible encoding (UTF-8, windows-1251).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtdxml {

struct Element {
  int32_t name = -1;        // token of the element's name
  int32_t first_attr = -1;  // token of the first attribute's name; name and value tokens alternate
  int32_t attr_count = 0;
  int32_t text = -1;  // token of the element's text, -1 when it has none
  int32_t parent = -1, first_child = -1, last_child = -1, next = -1, prev = -1;  // elements
  int32_t depth = 0;
  uint32_t offset = 0;  // fragment in the document's bytes, start tag to end
  uint32_t length = 0;
};

struct Document {
  std::string bytes;                   // the document as given; std::string keeps a zero after it
  std::vector<std::u16string> tokens;  // decoded texts
  std::vector<Element> elements;       // document order; 0 is the root element
};

// The document's token index, or null with a one-line message. Documents with a document type
// declaration are refused before anything of it is read.
std::unique_ptr<Document> ParseDocument(const uint8_t* bytes, size_t length, std::string& error);

// XML white space at both ends removed.
std::u16string TrimXmlSpace(const std::u16string& text);

}  // namespace vtdxml
