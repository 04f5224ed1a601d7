#include "document.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>
#include <string_view>

namespace vtdxml {

namespace {

struct CtxtCloser {
  void operator()(xmlParserCtxt* ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};
struct DocCloser {
  void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
struct XmlCharCloser {
  void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};

struct ParseState {
  bool doctype = false;
  int doctype_line = 0;
  std::string first_error;  // the cause; later errors often follow from it
  int first_error_line = 0;
};

// The parse running on this thread. Encoding errors come without the parser context, through the
// thread's own error handlers.
thread_local ParseState* current_state = nullptr;

// Keeps the first error; nothing goes to stderr.
void KeepFirstError(void*, xmlErrorPtr error) {
  ParseState* state = current_state;
  if (!error || error->level < XML_ERR_ERROR || !state || !state->first_error.empty()) return;
  state->first_error = error->message ? error->message : "";
  state->first_error_line = error->line;
}

void IgnoreGenericError(void*, const char*, ...) {}

// libxml2's error handlers are per thread; the parse sets its own and puts the caller's back.
class ErrorCapture {
 public:
  explicit ErrorCapture(ParseState& state)
      : generic_(xmlGenericError),
        generic_context_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structured_context_(xmlStructuredErrorContext) {
    current_state = &state;
    xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
    xmlSetStructuredErrorFunc(nullptr, KeepFirstError);
  }
  ~ErrorCapture() {
    xmlSetStructuredErrorFunc(structured_context_, structured_);
    xmlSetGenericErrorFunc(generic_context_, generic_);
    current_state = nullptr;
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void* generic_context_;
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
};

// A document type declaration could declare entities and name outside files: stop at its name, before
// the parser reads anything of its subset.
void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  auto* state = static_cast<ParseState*>(ctxt->_private);
  state->doctype = true;
  state->doctype_line = ctxt->input ? ctxt->input->line : 0;
  xmlStopParser(ctxt);
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    if (i + n > s.size()) break;  // libxml2 hands out valid UTF-8 only
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string Utf16(const xmlChar* s) {
  return s ? Utf8ToUtf16(reinterpret_cast<const char*>(s)) : std::u16string();
}

bool IsXmlSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

bool IsBlank(const xmlChar* s) {
  for (; s && *s; ++s)
    if (!IsXmlSpace(*s)) return false;
  return true;
}

// Namespaces are off: names as written, prefix included.
std::u16string QName(const xmlChar* prefix, const xmlChar* name) {
  if (!prefix) return Utf16(name);
  return Utf16(prefix) + u':' + Utf16(name);
}

class Builder {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  void AddElement(xmlNode* node, int32_t parent, int32_t depth) {
    const auto index = static_cast<int32_t>(doc_.elements.size());
    doc_.elements.emplace_back();
    {
      Element& e = doc_.elements.back();
      e.name = AddToken(QName(node->ns ? node->ns->prefix : nullptr, node->name));
      e.parent = parent;
      e.depth = depth;
    }
    if (parent >= 0) {
      Element& p = doc_.elements[parent];
      const int32_t prev = p.last_child;
      if (prev >= 0)
        doc_.elements[prev].next = index;
      else
        p.first_child = index;
      p.last_child = index;
      doc_.elements[index].prev = prev;
    }
    AddAttributes(node, index);
    doc_.elements[index].text = AddText(node);
    for (xmlNode* child = node->children; child; child = child->next)
      if (child->type == XML_ELEMENT_NODE) AddElement(child, index, depth + 1);
  }

 private:
  int32_t AddToken(std::u16string text) {
    doc_.tokens.push_back(std::move(text));
    return static_cast<int32_t>(doc_.tokens.size() - 1);
  }

  void AddAttribute(int32_t element, std::u16string name, std::u16string value) {
    const int32_t token = AddToken(std::move(name));
    AddToken(std::move(value));
    Element& e = doc_.elements[element];
    if (e.first_attr < 0) e.first_attr = token;
    ++e.attr_count;
  }

  // Namespace declarations are plain attributes when namespaces are off.
  void AddAttributes(xmlNode* node, int32_t element) {
    for (xmlNs* ns = node->nsDef; ns; ns = ns->next)
      AddAttribute(element, ns->prefix ? u"xmlns:" + Utf16(ns->prefix) : u"xmlns", Utf16(ns->href));
    for (xmlAttr* a = node->properties; a; a = a->next) {
      std::unique_ptr<xmlChar, XmlCharCloser> value(xmlNodeGetContent(reinterpret_cast<xmlNode*>(a)));
      AddAttribute(element, QName(a->ns ? a->ns->prefix : nullptr, a->name), Utf16(value.get()));
    }
  }

  // The first character data before the first child element that is not blank (comments and
  // instructions passed over). Blanks count only in an element without child elements, where they are
  // the whole content; between child elements they are layout.
  int32_t AddText(xmlNode* node) {
    bool has_elements = false;
    for (xmlNode* child = node->children; child; child = child->next)
      if (child->type == XML_ELEMENT_NODE) has_elements = true;
    xmlNode* blank = nullptr;
    for (xmlNode* child = node->children; child; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) break;
      if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) continue;
      if (!IsBlank(child->content)) return AddToken(Utf16(child->content));
      if (!blank) blank = child;
    }
    return blank && !has_elements ? AddToken(Utf16(blank->content)) : -1;
  }

  Document& doc_;
};

// Start and end of every element in the document's own bytes, in document order. The document is
// well-formed and has no declarations, so markup is found by its delimiters alone; '<' never occurs
// inside a multi-byte character of an ASCII-compatible encoding, nor in an attribute value.
bool FindFragments(std::string_view s, std::vector<Element>& elements) {
  std::vector<size_t> open;
  size_t next = 0;
  size_t i = 0;
  const auto skip_to = [&](size_t from, std::string_view end) {
    const size_t j = s.find(end, from);
    return j == std::string_view::npos ? j : j + end.size();
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_to(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_to(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_to(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      return false;
    } else if (rest.starts_with("</")) {
      const size_t j = s.find('>', i);
      if (j == std::string_view::npos || open.empty()) return false;
      Element& e = elements[open.back()];
      open.pop_back();
      e.length = static_cast<uint32_t>(j + 1 - e.offset);
      i = j + 1;
    } else {
      if (next >= elements.size()) return false;
      size_t j = i + 1;
      char quote = 0;
      for (; j < s.size(); ++j) {
        const char c = s[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= s.size()) return false;
      elements[next].offset = static_cast<uint32_t>(i);
      if (s[j - 1] == '/')
        elements[next].length = static_cast<uint32_t>(j + 1 - i);
      else
        open.push_back(next);
      ++next;
      i = j + 1;
    }
    if (i == std::string_view::npos) return false;
  }
  return next == elements.size() && open.empty();
}

// UTF-16 and UTF-32 documents would hide markup from the byte scan.
bool WideEncoding(const uint8_t* bytes, size_t length) {
  if (length >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
    return true;
  for (size_t k = 0; k < length && k < 4; ++k)
    if (bytes[k] == 0) return true;
  return false;
}

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::u16string TrimXmlSpace(const std::u16string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsXmlSpace(text[b])) ++b;
  while (e > b && IsXmlSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::unique_ptr<Document> ParseDocument(const uint8_t* bytes, size_t length, std::string& error) {
  error.clear();
  if (length > static_cast<size_t>(INT_MAX)) {
    error = "Document too large";
    return nullptr;
  }
  if (WideEncoding(bytes, length)) {
    error = "Only UTF-8 and single-byte encodings are supported";
    return nullptr;
  }
  static const char kEmpty[] = "";
  const char* data = length ? reinterpret_cast<const char*>(bytes) : kEmpty;
  // libxml2's own one-time set-up is not safe to race on.
  static std::once_flag init;
  std::call_once(init, xmlInitParser);
  ParseState state;
  const ErrorCapture capture(state);
  std::unique_ptr<xmlParserCtxt, CtxtCloser> ctxt(xmlCreateMemoryParserCtxt(data, static_cast<int>(length)));
  if (!ctxt) {
    error = "Document is empty";
    return nullptr;
  }
  ctxt->_private = &state;
  // No entity beyond the predefined ones and character references, nothing loaded from outside.
  xmlCtxtUseOptions(ctxt.get(),
                    XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ctxt->sax->internalSubset = RefuseDoctype;
  ctxt->sax->serror = KeepFirstError;
  xmlParseDocument(ctxt.get());
  std::unique_ptr<xmlDoc, DocCloser> doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  if (state.doctype) {
    error = "Document type declarations are not accepted (line " + std::to_string(state.doctype_line) + ")";
    return nullptr;
  }
  if (!ctxt->wellFormed || !doc) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string message = state.first_error;
    int line = state.first_error_line;
    if (message.empty() && e && e->message) message = e->message, line = e->line;
    error = OneLine(message.empty() ? "Document is not well-formed" : message);
    if (line > 0) error += " (line " + std::to_string(line) + ")";
    return nullptr;
  }
  if (doc->intSubset || doc->extSubset) {
    error = "Document type declarations are not accepted";
    return nullptr;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) {
    error = "Document has no root element";
    return nullptr;
  }

  auto result = std::make_unique<Document>();
  result->bytes.assign(data, length);
  Builder(*result).AddElement(root, -1, 0);
  if (!FindFragments(result->bytes, result->elements)) {
    error = "Element positions not found in the document's bytes";
    return nullptr;
  }
  return result;
}

}  // namespace vtdxml
