/*
 * Expands a template by replacing each tag written as "<#name param ...>" with the text that the
 * OnHTMLTag handler puts into its replacement string. Text between tags is copied unchanged.
 * ContentFromString finds each "<#" and has ParseTag split the tag into a name and parameters.
 * TagKind classifies the name before the handler runs. Content takes the template from HTMLDoc, or
 * from the file HTMLFile when HTMLDoc is empty.
 */
#include "web/pageproducer.h"

#include <optional>

#include "rtl/ansistring.h"
#include "rtl/paths.h"

namespace web {

namespace {

// Case-insensitive match against six fixed names; any other name, the empty one included, is
// Custom.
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

struct ParsedTag {
  std::string name;
  rtl::TStringList params;
  size_t end = 0;  // just past the closing ">"
};

// The tag whose body starts at pos (just after "<#"), or none when the text ends before it closes.
std::optional<ParsedTag> ParseTag(std::string_view doc, size_t pos) {
  ParsedTag tag;
  size_t i = pos;
  while (i < doc.size() && !IsBlank(doc[i]) && doc[i] != '>') tag.name.push_back(doc[i++]);
  for (;;) {
    while (i < doc.size() && IsBlank(doc[i])) ++i;
    if (i >= doc.size()) return std::nullopt;
    if (doc[i] == '>') break;
    std::string entry;
    bool has_equals = false;
    size_t value_start = std::string::npos;
    while (i < doc.size() && !IsBlank(doc[i]) && doc[i] != '>') {
      const char c = doc[i];
      // A quote opens a run only where a word or its value begins; elsewhere it is a byte of the entry.
      if (c == '"' && (entry.empty() || entry.size() == value_start)) {
        const size_t close = doc.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        entry.append(doc.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      entry.push_back(c);
      // Only the first "=" splits name from value, so a=b=c keeps "b=c" as the value; for a="x y"
      // the quote comes at value_start 2 and the entry becomes a=x y.
      if (c == '=' && !has_equals) {
        has_equals = true;
        value_start = entry.size();
      }
      ++i;
    }
    // A word without "=" is stored as "=word", with nothing before the equals sign.
    tag.params.Add(has_equals ? std::move(entry) : "=" + entry);
  }
  tag.end = i + 1;
  return tag;
}

}  // namespace

std::string TPageProducer::Content() const {
  // HTMLDoc wins whenever it is non-empty; with both empty the result is an empty string.
  if (!HTMLDoc.empty() || HTMLFile.empty()) return ContentFromString(HTMLDoc);
  std::string doc;
  try {
    doc = rtl::ReadFileBytes(HTMLFile);
  } catch (...) {
    doc.clear();
  }
  return ContentFromString(doc);
}

std::string TPageProducer::ContentFromString(std::string_view doc) const {
  std::string out;
  out.reserve(doc.size());
  size_t pos = 0;
  while (pos < doc.size()) {
    const size_t open = doc.find("<#", pos);
    if (open == std::string_view::npos) {
      out.append(doc.substr(pos));
      break;
    }
    out.append(doc.substr(pos, open - pos));
    std::optional<ParsedTag> tag = ParseTag(doc, open + 2);
    if (!tag) {
      // An unclosed tag ends the scan: it and everything after it are copied unchanged.
      out.append(doc.substr(open));
      break;
    }
    std::string replace;
    if (OnHTMLTag) OnHTMLTag(TagKind(tag->name), tag->name, tag->params, replace);
    out += replace;
    // The replacement is not rescanned, so tags inside it reach the output literally.
    pos = tag->end;
  }
  return out;
}

}  // namespace web
