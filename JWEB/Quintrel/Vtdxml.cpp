/*
 * Loads the parser library once per process and shares it among all navigators. The first TVTDXML
 * built loads it under a mutex and publishes it through an atomic pointer, and every later call
 * reaches it through SharedVTDXMLDLL(). Each navigator owns a generator, a navigator from that
 * generator, and usually its own byte stream. Parsing always runs DropDocument, then fills the
 * bytes, then ParseStream, which calls CREATEVTDGEN (once), SETDOC, PARSE and GETNAV, checking the
 * library's last error after each. Reads move the cursor or fetch token indexes, and UTF-16 texts
 * come back as cp1251.
 */
#include "Vtdxml.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

namespace {

constexpr char kLibraryName[] = "VTDXML.dll";

// Holds a value whose destructor never runs.
template <typename T>
union Immortal {
  T value;
  // Value-initialising in a constexpr constructor lets the holders below be constinit, so they
  // exist before any other unit's dynamic initialisation runs.
  constexpr Immortal() : value() {}
  // A union whose member has a non-trivial destructor must declare its own. This one does not
  // destroy value, so the mutex and the owner survive static destruction.
  ~Immortal() {}
};

// Made once under the lock; readers see it through the atomic pointer. Constant-initialised, never freed
// and never unloaded, also not at exit: navigators held by other units' globals may be constructed
// before and destroyed after this unit's.
constinit Immortal<std::mutex> shared_mutex_holder;
std::mutex& shared_mutex = shared_mutex_holder.value;
constinit Immortal<std::unique_ptr<TVTDXMLDLL>> shared_holder;
std::unique_ptr<TVTDXMLDLL>& shared_owner = shared_holder.value;
// Stored with release only after the object is fully built and owned, and read with acquire, so a
// reader that sees the pointer also sees every resolved entry.
constinit std::atomic<TVTDXMLDLL*> shared_dll{nullptr};

// The folder of the module that holds this unit: the extension, or the program that links it.
AnsiString OwnModuleFolder() {
  // dladdr on a function of this unit names the module that holds it.
  Dl_info info{};
  std::string file;
  // A name without "/" gives no folder, so that case falls back to the running program's own file.
  if (dladdr(reinterpret_cast<void*>(&SharedVTDXMLDLL), &info) && info.dli_fname &&
      std::strchr(info.dli_fname, '/'))
    file = info.dli_fname;
  else
    file = "/proc/self/exe";
  if (file == "/proc/self/exe") {
    std::array<char, PATH_MAX> buffer{};
    // readlink does not zero-terminate, so its count gives the length. On failure the file is
    // empty, and so is its folder.
    const ssize_t n = readlink(file.c_str(), buffer.data(), buffer.size() - 1);
    file = n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
  }
  const AnsiString folder = rtl::ExtractFilePath(rtl::Utf8ToCp1251(file));
  // Falls back to the current folder. The library name is appended directly, so the folder must
  // end with a separator.
  return folder.empty() ? AnsiString(".\\") : folder;
}

// One UTF-16 unit per byte. Bytes below 0x80 are the same in both codes, and a higher byte b is
// looked up at b - 0x80 (byte 0xC0 reads entry 0x40).
std::u16string ToUtf16(std::string_view cp1251) {
  std::u16string out;
  out.reserve(cp1251.size());
  for (char c : cp1251) {
    const auto b = static_cast<unsigned char>(c);
    out += b < 0x80 ? static_cast<char16_t>(b) : rtl::detail::kCp1251High[b - 0x80];
  }
  return out;
}

// cp1251 byte of each code point below the highest one cp1251 holds; 0 for none.
const auto& Cp1251Bytes() {
  // Built once, on first use; the language makes the initialisation of this static local
  // thread-safe.
  static const auto table = [] {
    // Indexed by code point. The high entries map to bytes 0x80 and above, never 0, so 0 marks a
    // code point with no cp1251 byte.
    std::array<unsigned char, 0x2123> t{};
    for (size_t i = 0; i < rtl::detail::kCp1251High.size(); ++i)
      t[rtl::detail::kCp1251High[i]] = static_cast<unsigned char>(0x80 + i);
    return t;
  }();
  return table;
}

// Characters cp1251 lacks become "?", a surrogate pair one "?".
AnsiString ToCp1251(const char16_t* text) {
  const auto& table = Cp1251Bytes();
  AnsiString out;
  for (const char16_t* p = text; *p; ++p) {
    const char16_t c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      out += '?';
      ++p;
    } else {
      // Code points at or above the table size also give "?".
      out += c < table.size() && table[c] ? static_cast<char>(table[c]) : '?';
    }
  }
  return out;
}

template <typename F>
bool Resolve(const TModuleHandle& module, F& entry, const char* name) {
  entry = reinterpret_cast<F>(ModuleSymbol(module, name));
  return entry != nullptr;
}

}  // namespace

TVTDXMLDLL* SharedVTDXMLDLL() {
  return shared_dll.load(std::memory_order_acquire);
}

TVTDXMLDLL::TVTDXMLDLL(const AnsiString& folder) {
  const AnsiString file = (folder.empty() ? OwnModuleFolder() : folder) + kLibraryName;
  Handle = LoadModule(file);
  if (!Handle) {
    ErrorText = "Ошибка при загрузке библиотеки \""_a + kLibraryName + "\"";
    return;
  }
  const TModuleHandle& h = Handle;
  // Combined with &= rather than &&, so every entry is looked up even after one is missing.
  bool all = true;
  all &= Resolve(h, CREATEVTDGEN, "CREATEVTDGEN");
  all &= Resolve(h, FREEVTDGEN, "FREEVTDGEN");
  all &= Resolve(h, CLEAR, "CLEAR");
  all &= Resolve(h, GETNAV, "GETNAV");
  all &= Resolve(h, PARSE, "PARSE");
  all &= Resolve(h, SETDOC, "SETDOC");
  all &= Resolve(h, FREEVTDNAV, "FREEVTDNAV");
  all &= Resolve(h, GETATTRCOUNT, "GETATTRCOUNT");
  all &= Resolve(h, GETATTRVAL, "GETATTRVAL");
  all &= Resolve(h, GETCURRENTDEPTH, "GETCURRENTDEPTH");
  all &= Resolve(h, GETCURRENTINDEX, "GETCURRENTINDEX");
  all &= Resolve(h, GETELEMENTFRAGMENT, "GETELEMENTFRAGMENT");
  all &= Resolve(h, GETROOTINDEX, "GETROOTINDEX");
  all &= Resolve(h, GETTEXT, "GETTEXT");
  all &= Resolve(h, GETXML, "GETXML");
  all &= Resolve(h, HASATTR, "HASATTR");
  all &= Resolve(h, PARSEDOUBLE, "PARSEDOUBLE");
  all &= Resolve(h, PARSEFLOAT, "PARSEFLOAT");
  all &= Resolve(h, PARSEINT, "PARSEINT");
  all &= Resolve(h, PARSELONG, "PARSELONG");
  all &= Resolve(h, POP, "POP");
  all &= Resolve(h, PUSH, "PUSH");
  all &= Resolve(h, TOELEMENT, "TOELEMENT");
  all &= Resolve(h, TOELEMENT2, "TOELEMENT2");
  all &= Resolve(h, TOSTRING, "TOSTRING");
  all &= Resolve(h, FREESTRING, "FREESTRING");
  all &= Resolve(h, GETLASTERROR, "GETLASTERROR");
  if (!all) {
    ErrorText = "В библиотеке \""_a + kLibraryName + "\" отсутствуют необходимые функции"_a;
    // Dropping the module makes ErrorText the only failure signal, and Init checks exactly that.
    Handle.reset();
  }
}

TVTDXMLDLL::~TVTDXMLDLL() = default;

void TVtdGenCloser::operator()(TVtdGen* gen) const noexcept {
  // Runs from the unique_ptr destructors. The library object is published before any generator
  // exists, so it is only null when there is nothing to free.
  if (TVTDXMLDLL* dll = SharedVTDXMLDLL()) dll->FREEVTDGEN(gen);
}

void TVtdNavCloser::operator()(TVtdNav* nav) const noexcept {
  if (TVTDXMLDLL* dll = SharedVTDXMLDLL()) dll->FREEVTDNAV(nav);
}

TVTDXML::TVTDXML() {
  Init(AnsiString());
}

TVTDXML::TVTDXML(const AnsiString& folder) {
  Init(folder);
}

void TVTDXML::Init(const AnsiString& folder) {
  // Serialises the first load and every RefCount change.
  std::lock_guard lock(shared_mutex);
  if (!shared_owner) {
    // A failed load leaves no object behind: the next navigator tries again.
    auto dll = std::make_unique<TVTDXMLDLL>(folder);
    // The throw happens before anything is stored, so RefCount is not raised for a navigator that
    // fails to construct.
    if (!dll->ErrorText.empty())
      throw rtl::Exception("Ошибка при создании XML-парсера\n\r"_a + dll->ErrorText);
    shared_owner = std::move(dll);
    shared_dll.store(shared_owner.get(), std::memory_order_release);
  }
  // The count is kept but not acted on here: shared_owner is never reset, so the library stays
  // loaded.
  ++shared_owner->RefCount;
}

TVTDXML::~TVTDXML() {
  // The navigator came from this generator's GETNAV, so it is freed first. Both are released
  // before taking the lock.
  Navigator.reset();
  Generator.reset();
  std::lock_guard lock(shared_mutex);
  if (shared_owner) --shared_owner->RefCount;
}

TVTDXMLDLL* TVTDXML::Dll() const {
  return SharedVTDXMLDLL();
}

void TVTDXML::CheckResult() {
  // A non-empty message means the previous library call failed.
  const char* error = Dll()->GETLASTERROR();
  if (error && *error) throw rtl::Exception("VTDXML: " + AnsiString(error));
}

// The generator is kept for reuse. Only the own Stream is cleared; a caller's stream given to
// ParseMS_ is only forgotten.
void TVTDXML::DropDocument() {
  Navigator.reset();
  Document = nullptr;
  if (Stream) Stream->Clear();
}

TMemoryStream& TVTDXML::OwnStream() {
  if (!Stream) Stream = std::make_unique<TMemoryStream>();
  return *Stream;
}

void TVTDXML::ParseStream(const TMemoryStream& stream) {
  TVTDXMLDLL* dll = Dll();
  // SETDOC takes a 32-bit length.
  if (stream.Size() > static_cast<size_t>(INT32_MAX)) throw rtl::Exception("VTDXML: Document too large");
  if (!Generator) {
    Generator.reset(dll->CREATEVTDGEN());
    CheckResult();
  }
  // The library reads these bytes in place, so they must stay unchanged while the document is in
  // use.
  dll->SETDOC(Generator.get(), reinterpret_cast<const uint8_t*>(stream.Memory()),
              static_cast<int32_t>(stream.Size()));
  CheckResult();
  dll->PARSE(Generator.get(), 0);
  CheckResult();
  Navigator.reset(dll->GETNAV(Generator.get()));
  CheckResult();
  // Set only after every step succeeded, so a failed parse leaves Document null after
  // DropDocument.
  Document = &stream;
}

void TVTDXML::ParseFile(const AnsiString& file_name) {
  DropDocument();
  OwnStream().Assign(rtl::ReadFileBytes(file_name));
  ParseStream(*Stream);
}

void TVTDXML::ParseXML(const char* text) {
  DropDocument();
  // A null text parses as an empty document.
  OwnStream().Assign(text ? std::string(text) : std::string());
  ParseStream(*Stream);
}

void TVTDXML::ParseBuffer(const void* buffer, size_t count) {
  DropDocument();
  // With a count of 0 the buffer is never read.
  OwnStream().Assign(count ? std::string(static_cast<const char*>(buffer), count) : std::string());
  ParseStream(*Stream);
}

void TVTDXML::ParseMS_(TMemoryStream& stream) {
  DropDocument();
  ParseStream(stream);
}

template <typename Parse>
bool TVTDXML::TryParse(AnsiString& message, Parse parse) {
  message.clear();
  try {
    parse();
    return true;
  } catch (const rtl::Exception& e) {
    message = e.Message();
    return false;
  }
}

bool TVTDXML::TryParseFile(const AnsiString& file_name, AnsiString& message) {
  return TryParse(message, [&] { ParseFile(file_name); });
}

bool TVTDXML::TryParseXML(const char* text, AnsiString& message) {
  return TryParse(message, [&] { ParseXML(text); });
}

bool TVTDXML::TryParseBuffer(const void* buffer, size_t count, AnsiString& message) {
  return TryParse(message, [&] { ParseBuffer(buffer, count); });
}

bool TVTDXML::TryParseMS_(TMemoryStream& stream, AnsiString& message) {
  return TryParse(message, [&] { ParseMS_(stream); });
}

void TVTDXML::Clear() {
  DropDocument();
  if (Generator) Dll()->CLEAR(Generator.get());
}

bool TVTDXML::ToElement(TNavDir dir) {
  return Dll()->TOELEMENT(Navigator.get(), dir);
}

bool TVTDXML::ToElement(TNavDir dir, const AnsiString& name) {
  // The temporary UTF-16 string lives until the end of the full expression, so it covers the whole
  // call.
  return Dll()->TOELEMENT2(Navigator.get(), dir, ToUtf16(name).c_str());
}

bool TVTDXML::Push() {
  return Dll()->PUSH(Navigator.get());
}

bool TVTDXML::Pop() {
  return Dll()->POP(Navigator.get());
}

AnsiString TVTDXML::TokenText(int32_t index) {
  TVTDXMLDLL* dll = Dll();
  const auto free_text = [dll](char16_t* p) { dll->FREESTRING(p); };
  // The text belongs to the library and goes back through FREESTRING, even if the conversion below
  // throws. A null text with no library error gives an empty result.
  std::unique_ptr<char16_t, decltype(free_text)> text(dll->TOSTRING(Navigator.get(), index), free_text);
  if (!text) {
    CheckResult();
    return AnsiString();
  }
  return ToCp1251(text.get());
}

AnsiString TVTDXML::NodeName() {
  const int32_t index = Dll()->GETCURRENTINDEX(Navigator.get());
  // A negative index means there is no token.
  return index < 0 ? AnsiString() : TokenText(index);
}

AnsiString TVTDXML::NodeAsText() {
  const int32_t index = Dll()->GETTEXT(Navigator.get());
  return index < 0 ? AnsiString() : TokenText(index);
}

// Either missing case first raises the library's own error if one is pending, and only otherwise
// the given message.
AnsiString TVTDXML::NodeTextOrRaise(const char* empty_message) {
  TVTDXMLDLL* dll = Dll();
  const int32_t index = dll->GETTEXT(Navigator.get());
  if (index >= 0) {
    const auto free_text = [dll](char16_t* p) { dll->FREESTRING(p); };
    std::unique_ptr<char16_t, decltype(free_text)> text(dll->TOSTRING(Navigator.get(), index), free_text);
    if (text) return ToCp1251(text.get());
  }
  CheckResult();
  throw rtl::Exception(empty_message);
}

int32_t TVTDXML::NodeAsInt() {
  TVTDXMLDLL* dll = Dll();
  // A parse failure shows only as the library's last error, so the value is trusted only after
  // CheckResult.
  const int32_t value = dll->PARSEINT(Navigator.get(), dll->GETTEXT(Navigator.get()));
  CheckResult();
  return value;
}

int64_t TVTDXML::NodeAsInt64() {
  TVTDXMLDLL* dll = Dll();
  const int64_t value = dll->PARSELONG(Navigator.get(), dll->GETTEXT(Navigator.get()));
  CheckResult();
  return value;
}

float TVTDXML::NodeAsSingle() {
  TVTDXMLDLL* dll = Dll();
  const float value = dll->PARSEFLOAT(Navigator.get(), dll->GETTEXT(Navigator.get()));
  CheckResult();
  return value;
}

double TVTDXML::NodeAsReal() {
  TVTDXMLDLL* dll = Dll();
  const double value = dll->PARSEDOUBLE(Navigator.get(), dll->GETTEXT(Navigator.get()));
  CheckResult();
  return value;
}

bool TVTDXML::NodeAsBool() {
  // Trim drops blanks and control characters alike.
  const AnsiString text = rtl::Trim(NodeTextOrRaise("VTDXML: Empty boolean value"));
  // Only "False" in any letter case and "0" give false, so "no" or "2" read as true.
  return !(rtl::AnsiSameText(text, "False") || text == "0");
}

rtl::TDateTime TVTDXML::NodeAsTime() {
  return rtl::StrToTime(NodeTextOrRaise("VTDXML: Empty time value"));
}

rtl::TDateTime TVTDXML::NodeAsDateTime() {
  return rtl::StrToDateTime(NodeTextOrRaise("VTDXML: Empty DateTime value"));
}

template <typename T, typename Read>
T TVTDXML::ChildAs(const AnsiString& name, T def, Read read) {
  // When there is no such child the cursor never moved, so there is nothing to undo.
  if (!ToElement(FIRST_CHILD, name)) return def;
  T value = def;
  try {
    value = read();
  } catch (...) {
    // Any failed read gives the default: a bad value in a settings file must not stop the reader.
    value = def;
  }
  // Runs after a failed read too, because the catch above swallows the failure, so the cursor
  // always returns to the parent.
  ToElement(PARENT_);
  return value;
}

AnsiString TVTDXML::ChildAsTxt(const AnsiString& name, const AnsiString& def) {
  return ChildAs<AnsiString>(name, def, [this] { return NodeAsText(); });
}

int32_t TVTDXML::ChildAsInt(const AnsiString& name, int32_t def) {
  return ChildAs<int32_t>(name, def, [this] { return NodeAsInt(); });
}

int64_t TVTDXML::ChildAsInt64(const AnsiString& name, int64_t def) {
  return ChildAs<int64_t>(name, def, [this] { return NodeAsInt64(); });
}

bool TVTDXML::ChildAsBool(const AnsiString& name, bool def) {
  return ChildAs<bool>(name, def, [this] { return NodeAsBool(); });
}

float TVTDXML::ChildAsSingle(const AnsiString& name, float def) {
  return ChildAs<float>(name, def, [this] { return NodeAsSingle(); });
}

double TVTDXML::ChildAsReal(const AnsiString& name, double def) {
  return ChildAs<double>(name, def, [this] { return NodeAsReal(); });
}

rtl::TDateTime TVTDXML::ChildAsTime(const AnsiString& name, rtl::TDateTime def) {
  return ChildAs<rtl::TDateTime>(name, def, [this] { return NodeAsTime(); });
}

rtl::TDateTime TVTDXML::ChildAsDateTime(const AnsiString& name, rtl::TDateTime def) {
  return ChildAs<rtl::TDateTime>(name, def, [this] { return NodeAsDateTime(); });
}

bool TVTDXML::HasChild(const AnsiString& name) {
  if (!ToElement(FIRST_CHILD, name)) return false;
  ToElement(PARENT_);
  return true;
}

bool TVTDXML::HasAttr(const AnsiString& name) {
  return Dll()->HASATTR(Navigator.get(), ToUtf16(name).c_str());
}

int32_t TVTDXML::AttrCount() {
  return Dll()->GETATTRCOUNT(Navigator.get());
}

AnsiString TVTDXML::AttrVal(const AnsiString& name) {
  // Unlike AttrValDef, the index goes to TokenText unchecked. A null text raises through
  // CheckResult when the library reports an error.
  return TokenText(Dll()->GETATTRVAL(Navigator.get(), ToUtf16(name).c_str()));
}

AnsiString TVTDXML::AttrValDef(const AnsiString& name, const AnsiString& def) {
  TVTDXMLDLL* dll = Dll();
  const int32_t index = dll->GETATTRVAL(Navigator.get(), ToUtf16(name).c_str());
  // An index of 0 or below gives def without calling TOSTRING.
  if (index <= 0) return def;
  const auto free_text = [dll](char16_t* p) { dll->FREESTRING(p); };
  std::unique_ptr<char16_t, decltype(free_text)> text(dll->TOSTRING(Navigator.get(), index), free_text);
  return text ? ToCp1251(text.get()) : def;
}

AnsiString TVTDXML::GetXML() {
  const char* xml = Dll()->GETXML(Navigator.get());
  if (!xml) {
    CheckResult();
    return AnsiString();
  }
  return AnsiString(xml);
}

AnsiString TVTDXML::GetNodeXML() {
  // The offset sits in the low 32 bits and the length in the high 32. For example,
  // 0x0000001A00000040 gives offset 64 and length 26, and 0 means no fragment.
  const auto fragment = static_cast<uint64_t>(Dll()->GETELEMENTFRAGMENT(Navigator.get()));
  if (fragment == 0) {
    CheckResult();
    return AnsiString();
  }
  const size_t offset = fragment & 0xFFFFFFFFu;
  const size_t length = fragment >> 32;
  // Comparing the length with Size() - offset avoids the overflow that offset + length could
  // cause. The offset is checked first, so that subtraction cannot wrap.
  if (!Document || offset > Document->Size() || length > Document->Size() - offset)
    throw rtl::Exception("VTDXML: Element fragment outside the document");
  return AnsiString(Document->Memory() + offset, length);
}
