/* Entry points of the XML parser library VTDXML.dll, shared by the library and the extension's binding.
   A parser (generator) takes a document's bytes and parses them into a token index; a cursor (navigator)
   moves over the elements of the parsed document. Token texts are zero-terminated UTF-16 (entities
   decoded), handed out by TOSTRING and returned with FREESTRING. Names are zero-terminated UTF-16.
   Every call but GETLASTERROR and FREESTRING sets the calling thread's last error: empty on success. */
#ifndef QX_VTDXML_API_H
#define QX_VTDXML_API_H

#include <stdbool.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TVtdGen TVtdGen; /* parser handle */
typedef struct TVtdNav TVtdNav; /* cursor handle */

/* Directions of the element moves. */
enum {
  VTD_ROOT = 0,
  VTD_PARENT = 1,
  VTD_FIRST_CHILD = 2,
  VTD_LAST_CHILD = 3,
  VTD_NEXT_SIBLING = 4,
  VTD_PREV_SIBLING = 5
};

typedef TVtdGen* (*TVtdCreateVtdGen)(void);
typedef void (*TVtdFreeVtdGen)(TVtdGen* gen);
/* Drops the parser's document. */
typedef void (*TVtdClear)(TVtdGen* gen);
/* A new cursor at the root element of the last parsed document, or null. */
typedef TVtdNav* (*TVtdGetNav)(TVtdGen* gen);
/* ns 0: namespaces off (names are taken as written). */
typedef void (*TVtdParse)(TVtdGen* gen, int32_t ns);
/* The parser reads the bytes in place: they stay alive and unchanged until the next SETDOC or CLEAR. */
typedef void (*TVtdSetDoc)(TVtdGen* gen, const uint8_t* bytes, int32_t length);
typedef void (*TVtdFreeVtdNav)(TVtdNav* nav);
typedef int32_t (*TVtdGetAttrCount)(TVtdNav* nav);
/* Token index of the attribute's value, -1 when absent. */
typedef int32_t (*TVtdGetAttrVal)(TVtdNav* nav, const char16_t* name);
typedef int32_t (*TVtdGetCurrentDepth)(TVtdNav* nav);
/* Token index of the current element's name. */
typedef int32_t (*TVtdGetCurrentIndex)(TVtdNav* nav);
/* Low 32 bits the byte offset, high 32 bits the byte length of the current element (start tag to end)
   in the document's bytes; 0 when there is none. */
typedef int64_t (*TVtdGetElementFragment)(TVtdNav* nav);
typedef int32_t (*TVtdGetRootIndex)(TVtdNav* nav);
/* Token index of the current element's text, -1 when it has none. */
typedef int32_t (*TVtdGetText)(TVtdNav* nav);
/* The document's bytes, zero-terminated; held by the cursor. */
typedef const char* (*TVtdGetXML)(TVtdNav* nav);
typedef bool (*TVtdHasAttr)(TVtdNav* nav, const char16_t* name);
typedef double (*TVtdParseDouble)(TVtdNav* nav, int32_t index);
typedef float (*TVtdParseFloat)(TVtdNav* nav, int32_t index);
typedef int32_t (*TVtdParseInt)(TVtdNav* nav, int32_t index);
typedef int64_t (*TVtdParseLong)(TVtdNav* nav, int32_t index);
/* POP is false when nothing is saved. */
typedef bool (*TVtdPop)(TVtdNav* nav);
typedef bool (*TVtdPush)(TVtdNav* nav);
/* False, with the cursor unchanged, when there is no such element. */
typedef bool (*TVtdToElement)(TVtdNav* nav, uint8_t direction);
/* As TOELEMENT to an element of that name ("*" matches every name). */
typedef bool (*TVtdToElement2)(TVtdNav* nav, uint8_t direction, const char16_t* name);
/* A new text of the token, or null; -1 (no token) gives null without an error. */
typedef char16_t* (*TVtdToString)(TVtdNav* nav, int32_t index);
typedef void (*TVtdFreeString)(char16_t* text);
/* The failure of this thread's last call, one line of cp1251; empty when it succeeded. */
typedef const char* (*TVtdGetLastError)(void);

#ifdef __cplusplus
}
#endif

#endif
