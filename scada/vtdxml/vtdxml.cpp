// The XML parser library: a parser takes a document's bytes, a cursor walks the elements of the parsed
// document. Errors are kept per thread, so that callers on different threads never read each other's.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "document.h"
#include "rtl/codepage.h"
#include "vtdxml_api.h"

// Extern "C" keeps each entry point's name unmangled, and default visibility exports it even when
// the library is built with symbols hidden by default.
#define QX_EXPORT extern "C" __attribute__((visibility("default")))

// Holds one document between SETDOC and PARSE; the parse result is shared with every cursor made
// from it, so dropping it here never invalidates a cursor.
struct TVtdGen {
  const uint8_t* bytes = nullptr;  // the caller's, read in place
  int32_t length = 0;
  // True only after a SETDOC whose arguments passed its checks, so SETDOC(gen, nullptr, 0) counts
  // as a set empty document while a new or cleared parser does not.
  bool has_doc = false;
  std::shared_ptr<const vtdxml::Document> parsed;
};

// A cursor keeps its document alive: it stays usable after its parser was cleared or freed.
struct TVtdNav {
  // Shared ownership of the parsed document, taken from the parser by GETNAV.
  std::shared_ptr<const vtdxml::Document> doc;
  // Index into doc->elements; starts at 0, the root, and is only ever set to a Target result or a
  // value saved by PUSH.
  int32_t current = 0;
  // Stack of positions saved by PUSH and restored by POP, last in first out.
  std::vector<int32_t> saved;
};

namespace {

// A plain array: a navigator freed from a thread's own thread-local destructors, or after them, still
// finds its error storage intact. Longer messages are cut.
thread_local char last_error[1024];

// Converts to the 8-bit code page, then copies at most 1023 bytes so the buffer always ends with a
// zero.
void Fail(std::string message) {
  // Messages name elements of the document; the library speaks the system's 8-bit code page.
  const std::string text = rtl::Utf8ToCp1251(message);
  const size_t n = std::min(text.size(), sizeof last_error - 1);
  std::memcpy(last_error, text.data(), n);
  last_error[n] = '\0';
}

// Runs one entry point: clears the thread's error, turns every exception into a result.
template <typename R, typename F>
R Guard(R failed, F body) noexcept {
  // Each entry point starts with an empty message, so GETLASTERROR reports only the most recent
  // call on this thread.
  last_error[0] = '\0';
  try {
    return body();
  } catch (const std::exception& e) {
    Fail(std::string("Internal error: ") + e.what());
  } catch (...) {
    Fail("Internal error");
  }
  // Reached only after an exception, for example a failed allocation; the caller gets the
  // per-entry-point failure value.
  return failed;
}

// A null cursor fails with a message; cursors made by GETNAV always carry a document.
bool CheckNav(const TVtdNav* nav) {
  if (nav && nav->doc) return true;
  Fail("No cursor");
  return false;
}

// No bounds check: relies on current only ever holding valid element indexes.
const vtdxml::Element& Current(const TVtdNav* nav) {
  return nav->doc->elements[static_cast<size_t>(nav->current)];
}

// A high surrogate followed by a low one is combined first, e.g. D83D DE00 gives 0x1F600 and four
// bytes; any other unit, including an unpaired surrogate, is encoded alone as one to three bytes.
std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Range-checked access to a token; an index outside the token list records a message and returns
// null.
const std::u16string* Token(const TVtdNav* nav, int32_t index) {
  if (!CheckNav(nav)) return nullptr;
  if (index < 0 || static_cast<size_t>(index) >= nav->doc->tokens.size()) {
    Fail("Token index " + std::to_string(index) + " out of range");
    return nullptr;
  }
  return &nav->doc->tokens[static_cast<size_t>(index)];
}

// "*" matches every element; otherwise the element's name token must equal the wanted name
// exactly.
bool NameMatches(const TVtdNav* nav, int32_t element, const char16_t* name) {
  const std::u16string_view wanted(name);
  return wanted == u"*" || nav->doc->tokens[nav->doc->elements[element].name] == wanted;
}

// The element that a move from the current one reaches, or -1.
int32_t Target(const TVtdNav* nav, uint8_t direction, const char16_t* name) {
  const auto& elements = nav->doc->elements;
  // A null name accepts any element; -1 is never accepted, so a root has no parent to move to.
  const auto ok = [&](int32_t e) { return e >= 0 && (!name || NameMatches(nav, e, name)); };
  int32_t e = -1;
  switch (direction) {
    case VTD_ROOT:
      e = 0;
      return ok(e) ? e : -1;
    case VTD_PARENT:
      e = elements[nav->current].parent;
      return ok(e) ? e : -1;
    case VTD_FIRST_CHILD:
      // The child and sibling moves scan along the sibling chain to the first element that
      // matches, so a name skips non-matching elements instead of failing on them.
      for (e = elements[nav->current].first_child; e >= 0 && !ok(e);) e = elements[e].next;
      return e;
    case VTD_LAST_CHILD:
      for (e = elements[nav->current].last_child; e >= 0 && !ok(e);) e = elements[e].prev;
      return e;
    case VTD_NEXT_SIBLING:
      for (e = elements[nav->current].next; e >= 0 && !ok(e);) e = elements[e].next;
      return e;
    case VTD_PREV_SIBLING:
      for (e = elements[nav->current].prev; e >= 0 && !ok(e);) e = elements[e].prev;
      return e;
    default:
      Fail("Invalid direction " + std::to_string(direction));
      return -1;
  }
}

// When no element is reached the cursor stays where it was and false is returned; only an invalid
// direction records a message.
bool Move(TVtdNav* nav, uint8_t direction, const char16_t* name) {
  if (!CheckNav(nav)) return false;
  const int32_t e = Target(nav, direction, name);
  if (e < 0) return false;
  nav->current = e;
  return true;
}

// Returns the value token, the one right after the matching name; e.g. first_attr 5 with two
// attributes compares tokens 5 and 7 and returns 6 or 8.
int32_t AttrValue(const TVtdNav* nav, const char16_t* name) {
  if (!CheckNav(nav)) return -1;
  if (!name) {
    Fail("No attribute name");
    return -1;
  }
  const vtdxml::Element& e = Current(nav);
  for (int32_t k = 0; k < e.attr_count; ++k) {
    const int32_t token = e.first_attr + 2 * k;
    if (nav->doc->tokens[token] == name) return token + 1;
  }
  return -1;
}

// Decimal numbers only, blanks around them allowed; the whole text must be the number.
template <typename T>
T ParseNumber(const TVtdNav* nav, int32_t index, const char* kind) {
  const std::u16string* token = Token(nav, index);
  if (!token) return T{};
  const std::string text = Utf16ToUtf8(vtdxml::TrimXmlSpace(*token));
  const auto invalid = [&] {
    Fail("'" + text + "' is not a valid " + kind);
    return T{};
  };
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no leading '+', so one is dropped: "+12" becomes "12", while "+-3" and a lone
  // "+" keep it and fail below.
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  if (begin == end) return invalid();
  // Letters other than e/E fail here, so "inf", "nan" and "0x1F" are refused even though
  // from_chars could read some of them.
  for (const char* p = begin; p != end; ++p)
    if (std::isalpha(static_cast<unsigned char>(*p)) && *p != 'e' && *p != 'E') return invalid();
  T value{};
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>)
    r = std::from_chars(begin, end, value, std::chars_format::general);
  else
    r = std::from_chars(begin, end, value, 10);
  // Inner blanks ("12 3") leave text unread and fail, as does an out-of-range value such as
  // "3000000000" for a 32-bit integer; each failure returns zero with a message.
  if (r.ec != std::errc() || r.ptr != end) return invalid();
  return value;
}

}  // namespace

// The parser must be released with FREEVTDGEN.
QX_EXPORT TVtdGen* CREATEVTDGEN() noexcept {
  return Guard<TVtdGen*>(nullptr, [] { return std::make_unique<TVtdGen>().release(); });
}

// Deletes the parser; a null pointer does nothing, and cursors already made keep their document.
QX_EXPORT void FREEVTDGEN(TVtdGen* gen) noexcept {
  Guard(0, [&] {
    std::unique_ptr<TVtdGen> owned(gen);
    return 0;
  });
}

// Resets to the state of a new parser, dropping both the set document and the parse result;
// existing cursors are unaffected.
QX_EXPORT void CLEAR(TVtdGen* gen) noexcept {
  Guard(0, [&] {
    if (gen) *gen = TVtdGen{};
    return 0;
  });
}

// Only the pointer is kept, so the caller's bytes must stay valid until PARSE has read them;
// setting a document also drops any earlier parse result.
QX_EXPORT void SETDOC(TVtdGen* gen, const uint8_t* bytes, int32_t length) noexcept {
  Guard(0, [&] {
    if (!gen) {
      Fail("No parser");
    } else if (length < 0 || (!bytes && length > 0)) {
      Fail("Invalid document buffer");
    } else {
      *gen = TVtdGen{bytes, length, true, nullptr};
    }
    return 0;
  });
}

// The namespace flag is ignored; a failed parse leaves parsed null, so a following GETNAV fails
// too.
QX_EXPORT void PARSE(TVtdGen* gen, int32_t /*ns: names are taken as written*/) noexcept {
  Guard(0, [&] {
    if (!gen) {
      Fail("No parser");
    } else if (!gen->has_doc) {
      Fail("No document set");
    } else {
      std::string error;
      gen->parsed = vtdxml::ParseDocument(gen->bytes, static_cast<size_t>(gen->length), error);
      if (!gen->parsed) Fail(error);
    }
    return 0;
  });
}

// Each call makes an independent cursor at the root; it is released with FREEVTDNAV.
QX_EXPORT TVtdNav* GETNAV(TVtdGen* gen) noexcept {
  return Guard<TVtdNav*>(nullptr, [&]() -> TVtdNav* {
    if (!gen || !gen->parsed) {
      Fail("No parsed document");
      return nullptr;
    }
    auto nav = std::make_unique<TVtdNav>();
    nav->doc = gen->parsed;
    return nav.release();
  });
}

QX_EXPORT void FREEVTDNAV(TVtdNav* nav) noexcept {
  Guard(0, [&] {
    std::unique_ptr<TVtdNav> owned(nav);
    return 0;
  });
}

// Zero both for an element without attributes and for a null cursor; only the latter records a
// message.
QX_EXPORT int32_t GETATTRCOUNT(TVtdNav* nav) noexcept {
  return Guard(0, [&] { return CheckNav(nav) ? Current(nav).attr_count : 0; });
}

QX_EXPORT int32_t GETATTRVAL(TVtdNav* nav, const char16_t* name) noexcept {
  return Guard(-1, [&] { return AttrValue(nav, name); });
}

QX_EXPORT int32_t GETCURRENTDEPTH(TVtdNav* nav) noexcept {
  return Guard(-1, [&] { return CheckNav(nav) ? Current(nav).depth : -1; });
}

QX_EXPORT int32_t GETCURRENTINDEX(TVtdNav* nav) noexcept {
  // Returns the token of the current element's name, readable with TOSTRING.
  return Guard(-1, [&] { return CheckNav(nav) ? Current(nav).name : -1; });
}

// Packs length into the high 32 bits and offset into the low ones; offset 10 and length 25 give 25
// × 2^32 + 10 = 107374182410.
QX_EXPORT int64_t GETELEMENTFRAGMENT(TVtdNav* nav) noexcept {
  return Guard<int64_t>(0, [&]() -> int64_t {
    if (!CheckNav(nav)) return 0;
    const vtdxml::Element& e = Current(nav);
    return static_cast<int64_t>((static_cast<uint64_t>(e.length) << 32) | e.offset);
  });
}

QX_EXPORT int32_t GETROOTINDEX(TVtdNav* nav) noexcept {
  return Guard(-1, [&] { return CheckNav(nav) ? nav->doc->elements[0].name : -1; });
}

// -1 when the element has no text, with no message.
QX_EXPORT int32_t GETTEXT(TVtdNav* nav) noexcept {
  return Guard(-1, [&] { return CheckNav(nav) ? Current(nav).text : -1; });
}

// Points into the shared document, so it stays valid while this cursor lives; std::string keeps a
// zero after the bytes.
QX_EXPORT const char* GETXML(TVtdNav* nav) noexcept {
  return Guard<const char*>(nullptr, [&] { return CheckNav(nav) ? nav->doc->bytes.c_str() : nullptr; });
}

QX_EXPORT bool HASATTR(TVtdNav* nav, const char16_t* name) noexcept {
  return Guard(false, [&] { return AttrValue(nav, name) >= 0; });
}

// The number parsers return zero on failure, which only GETLASTERROR tells apart from a parsed
// zero.
QX_EXPORT double PARSEDOUBLE(TVtdNav* nav, int32_t index) noexcept {
  return Guard(0.0, [&] { return ParseNumber<double>(nav, index, "floating-point number"); });
}

QX_EXPORT float PARSEFLOAT(TVtdNav* nav, int32_t index) noexcept {
  return Guard(0.0f, [&] { return ParseNumber<float>(nav, index, "floating-point number"); });
}

QX_EXPORT int32_t PARSEINT(TVtdNav* nav, int32_t index) noexcept {
  return Guard(0, [&] { return ParseNumber<int32_t>(nav, index, "integer"); });
}

QX_EXPORT int64_t PARSELONG(TVtdNav* nav, int32_t index) noexcept {
  return Guard<int64_t>(0, [&] { return ParseNumber<int64_t>(nav, index, "long integer"); });
}

// An empty stack returns false without a message.
QX_EXPORT bool POP(TVtdNav* nav) noexcept {
  return Guard(false, [&] {
    if (!CheckNav(nav) || nav->saved.empty()) return false;
    nav->current = nav->saved.back();
    nav->saved.pop_back();
    return true;
  });
}

QX_EXPORT bool PUSH(TVtdNav* nav) noexcept {
  return Guard(false, [&] {
    if (!CheckNav(nav)) return false;
    nav->saved.push_back(nav->current);
    return true;
  });
}

// Moves to any element in the given direction, without a name filter.
QX_EXPORT bool TOELEMENT(TVtdNav* nav, uint8_t direction) noexcept {
  return Guard(false, [&] { return Move(nav, direction, nullptr); });
}

QX_EXPORT bool TOELEMENT2(TVtdNav* nav, uint8_t direction, const char16_t* name) noexcept {
  return Guard(false, [&] {
    if (!name) {
      Fail("No element name");
      return false;
    }
    return Move(nav, direction, name);
  });
}

// Returns a new zero-terminated copy that the caller frees with FREESTRING.
QX_EXPORT char16_t* TOSTRING(TVtdNav* nav, int32_t index) noexcept {
  return Guard<char16_t*>(nullptr, [&]() -> char16_t* {
    // A valid cursor with index -1, the value the index reads give for no token, yields null
    // without recording a message.
    if (index == -1 && CheckNav(nav)) return nullptr;  // "no token", as the index reads answer it
    const std::u16string* token = Token(nav, index);
    if (!token) return nullptr;
    auto text = std::make_unique<char16_t[]>(token->size() + 1);
    std::copy(token->begin(), token->end(), text.get());
    return text.release();
  });
}

// Not wrapped in Guard, so freeing does not clear the thread's message; null is accepted.
QX_EXPORT void FREESTRING(char16_t* text) noexcept {
  std::unique_ptr<char16_t[]> owned(text);
}

#ifndef QX_VTDXML_NO_GETLASTERROR
// Not wrapped in Guard, so reading the message does not clear it; the buffer is rewritten by the
// next failing call on this thread.
QX_EXPORT const char* GETLASTERROR() noexcept {
  return last_error;
}
#endif

// The entry points have exactly the types that the binding resolves them as.
static_assert(std::is_convertible_v<decltype(&CREATEVTDGEN), TVtdCreateVtdGen>);
static_assert(std::is_convertible_v<decltype(&FREEVTDGEN), TVtdFreeVtdGen>);
static_assert(std::is_convertible_v<decltype(&CLEAR), TVtdClear>);
static_assert(std::is_convertible_v<decltype(&GETNAV), TVtdGetNav>);
static_assert(std::is_convertible_v<decltype(&PARSE), TVtdParse>);
static_assert(std::is_convertible_v<decltype(&SETDOC), TVtdSetDoc>);
static_assert(std::is_convertible_v<decltype(&FREEVTDNAV), TVtdFreeVtdNav>);
static_assert(std::is_convertible_v<decltype(&GETATTRCOUNT), TVtdGetAttrCount>);
static_assert(std::is_convertible_v<decltype(&GETATTRVAL), TVtdGetAttrVal>);
static_assert(std::is_convertible_v<decltype(&GETCURRENTDEPTH), TVtdGetCurrentDepth>);
static_assert(std::is_convertible_v<decltype(&GETCURRENTINDEX), TVtdGetCurrentIndex>);
static_assert(std::is_convertible_v<decltype(&GETELEMENTFRAGMENT), TVtdGetElementFragment>);
static_assert(std::is_convertible_v<decltype(&GETROOTINDEX), TVtdGetRootIndex>);
static_assert(std::is_convertible_v<decltype(&GETTEXT), TVtdGetText>);
static_assert(std::is_convertible_v<decltype(&GETXML), TVtdGetXML>);
static_assert(std::is_convertible_v<decltype(&HASATTR), TVtdHasAttr>);
static_assert(std::is_convertible_v<decltype(&PARSEDOUBLE), TVtdParseDouble>);
static_assert(std::is_convertible_v<decltype(&PARSEFLOAT), TVtdParseFloat>);
static_assert(std::is_convertible_v<decltype(&PARSEINT), TVtdParseInt>);
static_assert(std::is_convertible_v<decltype(&PARSELONG), TVtdParseLong>);
static_assert(std::is_convertible_v<decltype(&POP), TVtdPop>);
static_assert(std::is_convertible_v<decltype(&PUSH), TVtdPush>);
static_assert(std::is_convertible_v<decltype(&TOELEMENT), TVtdToElement>);
static_assert(std::is_convertible_v<decltype(&TOELEMENT2), TVtdToElement2>);
static_assert(std::is_convertible_v<decltype(&TOSTRING), TVtdToString>);
static_assert(std::is_convertible_v<decltype(&FREESTRING), TVtdFreeString>);
#ifndef QX_VTDXML_NO_GETLASTERROR
static_assert(std::is_convertible_v<decltype(&GETLASTERROR), TVtdGetLastError>);
#endif
