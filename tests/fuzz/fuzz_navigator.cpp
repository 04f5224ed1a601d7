// Arbitrary bytes parsed by the XML parser library and walked with the extension's navigator, the way
// the extension reads settings and schemes: root, children both ways, parent, attributes, texts and
// child reads. Every move that succeeds lands on an element framed by "<" and ">" inside its parent, a
// failed move or a child read leaves the cursor where it was, and Push and Pop restore it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Vtdxml.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

namespace {

using rtl::AnsiString;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kMaxVisits = 400;

struct Position {
  AnsiString name;
  AnsiString xml;
  bool operator==(const Position&) const = default;
};

Position Here(TVTDXML& x) {
  return {x.NodeName(), x.GetNodeXML()};
}

// The reads of one element that may raise on a bad value: they raise the class library's exception.
void ReadValues(TVTDXML& x) {
  try {
    (void)x.NodeAsInt();
  } catch (const rtl::Exception&) {
  }
  try {
    (void)x.NodeAsReal();
  } catch (const rtl::Exception&) {
  }
  try {
    (void)x.NodeAsBool();
  } catch (const rtl::Exception&) {
  }
  try {
    (void)x.NodeAsDateTime();
  } catch (const rtl::Exception&) {
  }
}

void Visit(TVTDXML& x, const std::string& doc, int& visits) {
  if (++visits > kMaxVisits) return;
  const Position here = Here(x);
  Check(!here.name.empty() && here.xml.size() >= 2 && here.xml.front() == '<' && here.xml.back() == '>');
  Check(doc.find(here.xml) != std::string::npos);

  (void)x.NodeAsText();
  ReadValues(x);
  const int32_t attrs = x.AttrCount();
  Check(attrs >= 0);
  Check(!x.HasAttr("\x01none") && x.AttrValDef("\x01none", "def") == "def");
  Check(!x.HasChild("\x01none") && x.ChildAsTxt("\x01none", "def") == "def");
  Check(!x.ToElement(FIRST_CHILD, "\x01none") && Here(x) == here);

  Check(x.Push());
  if (!x.ToElement(FIRST_CHILD)) {
    Check(Here(x) == here && x.Pop() && Here(x) == here);
    Check(!x.ToElement(LAST_CHILD) && Here(x) == here);
    return;
  }
  int children = 0;
  do {
    ++children;
    const Position child = Here(x);
    Check(here.xml.find(child.xml) != std::string::npos && child.xml.size() < here.xml.size());
    Check(x.Push());
    Visit(x, doc, visits);
    Check(x.Pop() && Here(x) == child);
    // Named moves and child reads from the parent find a child of that name and come back; a name with
    // characters that the 8-bit code page lacks reads with "?" in their place and finds nothing.
    Check(x.ToElement(PARENT_) && Here(x) == here);
    const bool exact = child.name.find('?') == AnsiString::npos;
    Check(x.HasChild(child.name) == exact && Here(x) == here);
    (void)x.ChildAsTxt(child.name, "");
    (void)x.ChildAsInt(child.name, 0);
    (void)x.ChildAsDateTime(child.name, 0);
    Check(Here(x) == here);
    if (exact) {
      Check(x.ToElement(FIRST_CHILD, child.name) && Here(x).name == child.name);
      Check(x.ToElement(PARENT_) && Here(x) == here);
    }
    Check(x.Pop() && Here(x) == here && x.Push());
    for (int i = 0; i < children; ++i) Check(x.ToElement(i == 0 ? FIRST_CHILD : NEXT_SIBLING));
    Check(Here(x) == child);
  } while (visits <= kMaxVisits && x.ToElement(NEXT_SIBLING));
  if (visits > kMaxVisits) return;

  // The last child, counted back, is as far from the first as counted forward.
  const Position last = Here(x);
  Check(!x.ToElement(NEXT_SIBLING) && Here(x) == last);
  Check(x.ToElement(PARENT_) && Here(x) == here && x.ToElement(LAST_CHILD) && Here(x) == last);
  int back = 1;
  while (x.ToElement(PREV_SIBLING)) ++back;
  Check(back == children);
  Check(x.Pop() && Here(x) == here);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One navigator per input, as the extension makes them; the library stays loaded.
  static const AnsiString folder = rtl::ExtractFilePath(QX_VTDXML_PATH);
  TVTDXML xml(folder);
  const std::string doc(reinterpret_cast<const char*>(data), size);
  AnsiString message;
  if (!xml.TryParseBuffer(doc.data(), doc.size(), message)) {
    Check(!message.empty());
    return 0;
  }
  Check(xml.GetXML() == doc.substr(0, doc.find('\0')));
  Check(xml.ToElement(ROOT));
  const Position root = Here(xml);
  Check(!xml.ToElement(PARENT_) && Here(xml) == root);
  Check(!xml.ToElement(NEXT_SIBLING) && !xml.ToElement(PREV_SIBLING) && Here(xml) == root);
  int visits = 0;
  Visit(xml, doc, visits);
  return 0;
}
