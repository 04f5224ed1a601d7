// Arbitrary bytes as a page template. Text without "<#" comes out unchanged, a tag left open at the end
// stays as written; every tag has a name without blanks or ">" and entries that each hold an "="; and a
// template in which every tag is written out again from its name and entries gives the same tags and the
// same text around them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/stringlist.h"
#include "web/pageproducer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Tag {
  std::string name;
  std::vector<std::string> params;
  bool operator==(const Tag&) const = default;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool Plain(std::string_view s) {
  for (char c : s)
    if (IsBlank(c) || c == '>') return false;
  return true;
}

// An entry as template text that reads back as the same entry; false when there is none (a quote inside
// a part that needs quoting).
bool WriteEntry(std::string_view entry, std::string& out) {
  const size_t eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  const std::string_view value = entry.substr(eq + 1);
  if (Plain(entry) && !entry.starts_with('"') && !value.starts_with('"')) {
    out.append(entry);
    return true;
  }
  if (entry.find('"') != std::string_view::npos) return false;
  out.append("\"").append(name).append("\"=\"").append(value).append("\"");
  return true;
}

// The tags of the template, each replaced by replace(tag).
template <typename Replace>
std::string Produce(std::string_view doc, std::vector<Tag>& tags, Replace replace) {
  web::TPageProducer producer;
  producer.OnHTMLTag = [&](web::TTag, const std::string& name, const rtl::TStringList& params,
                           std::string& out) {
    Tag tag{name, {}};
    for (const auto& p : params) tag.params.push_back(p);
    out = replace(tag);
    tags.push_back(std::move(tag));
  };
  return producer.ContentFromString(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);

  web::TPageProducer silent;
  const std::string bare = silent.ContentFromString(doc);
  std::vector<Tag> tags;
  bool writable = true;
  const std::string rewritten = Produce(doc, tags, [&](const Tag& tag) {
    std::string text = "<#" + tag.name;
    for (const auto& p : tag.params) writable = (text += ' ', WriteEntry(p, text)) && writable;
    return text + ">";
  });
  if (doc.find("<#") == std::string_view::npos) Check(tags.empty() && bare == doc && rewritten == doc);
  Check(bare.size() <= doc.size());
  // A tag still open at the end stays as written: bytes without ">" close nothing before them.
  const std::string open_tail = std::string(doc) + "<#open name=\"x";
  Check(silent.ContentFromString(open_tail) == bare + "<#open name=\"x");

  for (const Tag& tag : tags) {
    Check(Plain(tag.name));
    for (const auto& p : tag.params) Check(p.find('=') != std::string::npos);
  }

  // Without replacements the text is what is left around the tags, in both templates.
  std::vector<Tag> empty_tags;
  Check(Produce(doc, empty_tags, [](const Tag&) { return std::string(); }) == bare && empty_tags == tags);
  if (!writable) return 0;
  std::vector<Tag> again;
  Check(Produce(rewritten, again, [](const Tag&) { return std::string(); }) == bare);
  Check(again == tags);
  return 0;
}
