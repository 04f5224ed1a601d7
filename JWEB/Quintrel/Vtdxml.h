// Cursor-style navigator over documents parsed by the XML parser library "VTDXML.dll", loaded at run time.
//
// Public API (texts are cp1251 rtl::AnsiString; failures raise rtl::Exception):
//   enum TNavDir : uint8_t { ROOT, PARENT_, FIRST_CHILD, LAST_CHILD, NEXT_SIBLING, PREV_SIBLING };
//   class TMemoryStream        bytes in memory: Memory(), Size(), Clear(), Assign(bytes), Bytes()
//   class TVTDXML {
//     TVTDXML();  explicit TVTDXML(const AnsiString& folder);   // folder ends with "\" or "/"
//     void ParseFile(const AnsiString& file_name);
//     void ParseXML(const char* text);                          // zero-terminated
//     void ParseBuffer(const void* buffer, size_t count);
//     void ParseMS_(TMemoryStream& stream);                     // used in place: must outlive the document
//     bool TryParseFile(file_name, AnsiString& message);  TryParseXML(text, message);
//     bool TryParseBuffer(buffer, count, message);        TryParseMS_(stream, message);
//     void Clear();
//     bool ToElement(TNavDir dir);  bool ToElement(TNavDir dir, const AnsiString& name);
//     bool Push();  bool Pop();
//     AnsiString NodeName();  AnsiString NodeAsText();
//     int32_t NodeAsInt();  int64_t NodeAsInt64();  float NodeAsSingle();  double NodeAsReal();
//     bool NodeAsBool();  rtl::TDateTime NodeAsTime();  rtl::TDateTime NodeAsDateTime();
//     AnsiString ChildAsTxt(const AnsiString& name, const AnsiString& def);
//     int32_t ChildAsInt(name, int32_t def);   int64_t ChildAsInt64(name, int64_t def);
//     bool ChildAsBool(name, bool def);        float ChildAsSingle(name, float def);
//     double ChildAsReal(name, double def);    rtl::TDateTime ChildAsTime(name, rtl::TDateTime def);
//     rtl::TDateTime ChildAsDateTime(name, rtl::TDateTime def);
//     bool HasChild(const AnsiString& name);  bool HasAttr(const AnsiString& name);  int32_t AttrCount();
//     AnsiString AttrVal(const AnsiString& name);
//     AnsiString AttrValDef(const AnsiString& name, const AnsiString& def);
//     AnsiString GetXML();  AnsiString GetNodeXML();            // the document's own bytes
//     void CheckResult();
//   };
//   class TVTDXMLDLL            the loaded library: Handle, RefCount, ErrorText, the 27 entry points
//   TVTDXMLDLL* SharedVTDXMLDLL();   the process-wide library object, null before the first navigator
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Dynlib.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "vtdxml_api.h"

// Directions of cursor moves, the library's codes.
enum TNavDir : uint8_t {
  ROOT = 0,
  PARENT_ = 1,
  FIRST_CHILD = 2,
  LAST_CHILD = 3,
  NEXT_SIBLING = 4,
  PREV_SIBLING = 5,
};

// The class library's in-memory byte stream, as far as the navigator uses it.
class TMemoryStream {
 public:
  const char* Memory() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }
  void Clear() { bytes_.clear(); }
  void Assign(std::string bytes) { bytes_ = std::move(bytes); }
  std::string& Bytes() { return bytes_; }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The loaded parser library; one per process, made by the first navigator.
class TVTDXMLDLL {
 public:
  // Loads "VTDXML.dll" from the folder, or from this module's folder when the folder is empty. A failure
  // leaves Handle null and the message in ErrorText.
  explicit TVTDXMLDLL(const rtl::AnsiString& folder);
  virtual ~TVTDXMLDLL();
  TVTDXMLDLL(const TVTDXMLDLL&) = delete;
  TVTDXMLDLL& operator=(const TVTDXMLDLL&) = delete;

  TModuleHandle Handle;
  int32_t RefCount = 0;  // living navigators
  rtl::AnsiString ErrorText;

  TVtdCreateVtdGen CREATEVTDGEN = nullptr;
  TVtdFreeVtdGen FREEVTDGEN = nullptr;
  TVtdClear CLEAR = nullptr;
  TVtdGetNav GETNAV = nullptr;
  TVtdParse PARSE = nullptr;
  TVtdSetDoc SETDOC = nullptr;
  TVtdFreeVtdNav FREEVTDNAV = nullptr;
  TVtdGetAttrCount GETATTRCOUNT = nullptr;
  TVtdGetAttrVal GETATTRVAL = nullptr;
  TVtdGetCurrentDepth GETCURRENTDEPTH = nullptr;
  TVtdGetCurrentIndex GETCURRENTINDEX = nullptr;
  TVtdGetElementFragment GETELEMENTFRAGMENT = nullptr;
  TVtdGetRootIndex GETROOTINDEX = nullptr;
  TVtdGetText GETTEXT = nullptr;
  TVtdGetXML GETXML = nullptr;
  TVtdHasAttr HASATTR = nullptr;
  TVtdParseDouble PARSEDOUBLE = nullptr;
  TVtdParseFloat PARSEFLOAT = nullptr;
  TVtdParseInt PARSEINT = nullptr;
  TVtdParseLong PARSELONG = nullptr;
  TVtdPop POP = nullptr;
  TVtdPush PUSH = nullptr;
  TVtdToElement TOELEMENT = nullptr;
  TVtdToElement2 TOELEMENT2 = nullptr;
  TVtdToString TOSTRING = nullptr;
  TVtdFreeString FREESTRING = nullptr;
  TVtdGetLastError GETLASTERROR = nullptr;
};

// The process-wide library object; null until a navigator was constructed. Lives until the process ends.
TVTDXMLDLL* SharedVTDXMLDLL();

struct TVtdGenCloser {
  void operator()(TVtdGen* gen) const noexcept;
};
struct TVtdNavCloser {
  void operator()(TVtdNav* nav) const noexcept;
};

// One parsed document with a cursor. Used by one thread at a time.
class TVTDXML {
 public:
  TVTDXML();
  explicit TVTDXML(const rtl::AnsiString& folder);
  virtual ~TVTDXML();
  TVTDXML(const TVTDXML&) = delete;
  TVTDXML& operator=(const TVTDXML&) = delete;

  void ParseFile(const rtl::AnsiString& file_name);
  void ParseXML(const char* text);
  void ParseBuffer(const void* buffer, size_t count);
  void ParseMS_(TMemoryStream& stream);
  // False with the class library's failure message; other failures pass through.
  bool TryParseFile(const rtl::AnsiString& file_name, rtl::AnsiString& message);
  bool TryParseXML(const char* text, rtl::AnsiString& message);
  bool TryParseBuffer(const void* buffer, size_t count, rtl::AnsiString& message);
  bool TryParseMS_(TMemoryStream& stream, rtl::AnsiString& message);
  void Clear();

  // The cursor stays where it was when the move fails.
  bool ToElement(TNavDir dir);
  bool ToElement(TNavDir dir, const rtl::AnsiString& name);
  bool Push();
  bool Pop();

  rtl::AnsiString NodeName();
  rtl::AnsiString NodeAsText();
  int32_t NodeAsInt();
  int64_t NodeAsInt64();
  float NodeAsSingle();
  double NodeAsReal();
  bool NodeAsBool();
  rtl::TDateTime NodeAsTime();
  rtl::TDateTime NodeAsDateTime();

  // The first child element of that name read as its node read would; the default when there is no such
  // child or its read fails. The cursor ends where it started.
  rtl::AnsiString ChildAsTxt(const rtl::AnsiString& name, const rtl::AnsiString& def);
  int32_t ChildAsInt(const rtl::AnsiString& name, int32_t def);
  int64_t ChildAsInt64(const rtl::AnsiString& name, int64_t def);
  bool ChildAsBool(const rtl::AnsiString& name, bool def);
  float ChildAsSingle(const rtl::AnsiString& name, float def);
  double ChildAsReal(const rtl::AnsiString& name, double def);
  rtl::TDateTime ChildAsTime(const rtl::AnsiString& name, rtl::TDateTime def);
  rtl::TDateTime ChildAsDateTime(const rtl::AnsiString& name, rtl::TDateTime def);
  bool HasChild(const rtl::AnsiString& name);

  bool HasAttr(const rtl::AnsiString& name);
  int32_t AttrCount();
  rtl::AnsiString AttrVal(const rtl::AnsiString& name);
  // Never raises for a missing attribute.
  rtl::AnsiString AttrValDef(const rtl::AnsiString& name, const rtl::AnsiString& def);

  // The document's own bytes: all of it, and the current element from its start tag to its end.
  rtl::AnsiString GetXML();
  rtl::AnsiString GetNodeXML();

  // Raises "VTDXML: " with the library's message when its last call failed.
  void CheckResult();

 private:
  void Init(const rtl::AnsiString& folder);
  void DropDocument();
  void ParseStream(const TMemoryStream& stream);
  TMemoryStream& OwnStream();
  rtl::AnsiString TokenText(int32_t index);
  rtl::AnsiString NodeTextOrRaise(const char* empty_message);
  template <typename T, typename Read>
  T ChildAs(const rtl::AnsiString& name, T def, Read read);
  template <typename Parse>
  bool TryParse(rtl::AnsiString& message, Parse parse);

  TVTDXMLDLL* Dll() const;

  std::unique_ptr<TMemoryStream> Stream;
  std::unique_ptr<TVtdGen, TVtdGenCloser> Generator;
  std::unique_ptr<TVtdNav, TVtdNavCloser> Navigator;
  const TMemoryStream* Document = nullptr;  // the bytes the library reads: Stream or the caller's
};
