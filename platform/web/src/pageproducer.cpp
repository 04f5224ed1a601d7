#include "web/pageproducer.h"

#include "rtl/ansistring.h"
#include "rtl/paths.h"

namespace web {

namespace {

TTag TagKind(const std::string& name) {
  static const struct {
    const char* name;
    TTag tag;
  } kinds[] = {{"LINK", TTag::Link},         {"IMAGE", TTag::Image},   {"TABLE", TTag::Table},
               {"IMAGEMAP", TTag::ImageMap}, {"OBJECT", TTag::Object}, {"EMBED", TTag::Embed}};
  for (const auto& k : kinds)
    if (rtl::AnsiSameText(name, k.name)) return k.tag;
  return TTag::Custom;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Parameters of a tag body: name=value pairs, a value optionally in double quotes.
void ParseParams(std::string_view body, rtl::TStringList& params) {
  size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && IsBlank(body[i])) ++i;
    if (i >= body.size()) break;
    std::string entry;
    while (i < body.size() && !IsBlank(body[i]) && body[i] != '=') entry.push_back(body[i++]);
    if (i < body.size() && body[i] == '=') {
      entry.push_back('=');
      ++i;
      if (i < body.size() && body[i] == '"') {
        ++i;
        while (i < body.size() && body[i] != '"') entry.push_back(body[i++]);
        if (i < body.size()) ++i;
      } else {
        while (i < body.size() && !IsBlank(body[i])) entry.push_back(body[i++]);
      }
    }
    if (!entry.empty()) params.Add(std::move(entry));
  }
}

}  // namespace

std::string TPageProducer::Content() {
  std::string doc = HTMLDoc;
  if (doc.empty() && !HTMLFile.empty()) {
    try {
      doc = rtl::ReadFileBytes(HTMLFile);
    } catch (...) {
      doc.clear();
    }
  }
  std::string out;
  out.reserve(doc.size());
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t open = doc.find("<#", pos);
    if (open == std::string::npos) {
      out.append(doc, pos, std::string::npos);
      break;
    }
    out.append(doc, pos, open - pos);
    // A tag ends at the first ">" outside double quotes.
    size_t i = open + 2;
    bool quoted = false;
    while (i < doc.size() && (quoted || doc[i] != '>')) {
      if (doc[i] == '"') quoted = !quoted;
      ++i;
    }
    if (i >= doc.size()) {
      out.append(doc, open, std::string::npos);
      break;
    }
    std::string_view inner(doc.data() + open + 2, i - open - 2);
    size_t name_end = 0;
    while (name_end < inner.size() && !IsBlank(inner[name_end])) ++name_end;
    std::string name(inner.substr(0, name_end));
    rtl::TStringList params;
    ParseParams(inner.substr(name_end), params);
    std::string replace;
    if (OnHTMLTag) OnHTMLTag(TagKind(name), name, params, replace);
    out += replace;
    pos = i + 1;
  }
  return out;
}

}  // namespace web
