/*
 * Checks answer text with libxml2. Parse reads it into a document owned by TDoc and records the
 * parser's last error. XmlError returns that error, and XmlAttrs walks the tree collecting one
 * attribute per matching element.
 */
#include "support/xml_check.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <stdexcept>

namespace qxtest {

namespace {

struct TDocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
using TDoc = std::unique_ptr<xmlDoc, TDocFree>;

TDoc Parse(const std::string& text, std::string& error) {
  // Clearing the last error first keeps an earlier parse's error from being reported for this one.
  xmlResetLastError();
  TDoc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    error = e && e->message ? e->message : "not well-formed";
    while (!error.empty() && error.back() == '\n') error.pop_back();
  }
  return doc;
}

void Collect(const xmlNode* node, const std::string& element, const std::string& attr,
             std::vector<std::string>& out) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (element == reinterpret_cast<const char*>(node->name)) {
      xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(attr.c_str()));
      out.push_back(v ? reinterpret_cast<const char*>(v) : "<none>");
      xmlFree(v);
    }
    Collect(node->children, element, attr, out);
  }
}

}  // namespace

std::string XmlError(const std::string& text) {
  std::string error;
  Parse(text, error);
  return error;
}

std::vector<std::string> XmlAttrs(const std::string& text, const std::string& element,
                                  const std::string& attr) {
  std::string error;
  const TDoc doc = Parse(text, error);
  if (!doc) throw std::runtime_error("not well-formed XML: " + error);
  std::vector<std::string> out;
  Collect(xmlDocGetRootElement(doc.get()), element, attr, out);
  return out;
}

}  // namespace qxtest
