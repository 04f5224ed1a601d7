/* The live-data client library "Feedlink.dll": its initialisation record, its sixteen entry points and the
   polling callback. Every call the extension makes passes 0 as the first argument. */
#ifndef QX_FEEDLINK_API_H
#define QX_FEEDLINK_API_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "da_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handed to INITIALIZE; the record and both texts live only for the call. */
typedef struct TInitRecord {
  void* AppHandle;         /* window handle of the host application, or null */
  const char* ProjectPath; /* zero-terminated cp1251 */
  const char* LibraryPath; /* zero-terminated cp1251 */
} TInitRecord;

/* Called by the library after it polled a group, with the byte address given to CREATEGROUP2. */
typedef void TFeedlinkCallback(uint8_t* busy);

typedef int32_t TFeedlinkInitialize(int32_t zero, const TInitRecord* init);
typedef int32_t TFeedlinkDeinitialize(int32_t zero);
typedef int32_t TFeedlinkCreateGroup(int32_t zero, int32_t period_ms, uint8_t* busy,
                                     TFeedlinkCallback* callback);
typedef int32_t TFeedlinkCreateGroup2(int32_t zero, int32_t period_ms, uint8_t* busy, int32_t reserved,
                                      TFeedlinkCallback* callback);
typedef int32_t TFeedlinkGroupCall(int32_t zero,
                                   int32_t group); /* DELETE, CLEAR, SUSPEND, RESUME, NEEDSTART */
typedef int32_t TFeedlinkAddPassport(int32_t zero, int32_t group, TPasspState* record);
typedef int32_t TFeedlinkDeletePassport(int32_t zero, int32_t group, TPasspState* record);
typedef int32_t TFeedlinkSetPeriod(int32_t zero, int32_t group, int32_t period_ms);
typedef int32_t TFeedlinkGetInfo(int32_t zero, int32_t group, int32_t* period_ms, int32_t* passports,
                                 int32_t* bad_passports);
typedef int32_t TFeedlinkWritePassport(int32_t zero, TPasspState* record);
/* The value the passport had at the given file time, written into the record. */
typedef int32_t TFeedlinkReadHistory(int32_t zero, TPasspState* record, uint64_t filetime);
/* 0 when the passport's last polled value is good, else its error code. */
typedef int32_t TFeedlinkPassportError(int32_t zero, const TPasspState* record);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TInitRecord) == 24 && offsetof(TInitRecord, ProjectPath) == 8 &&
                  offsetof(TInitRecord, LibraryPath) == 16,
              "TInitRecord holds three native pointers");
#else
_Static_assert(sizeof(TInitRecord) == 24, "TInitRecord holds three native pointers");
#endif

/* A record lent with ADDPASSPORT is written by the library's polling threads while request threads of the
   extension read it and write values into it. Both sides move bytes 9 to 19 (time, qualities, kind) one
   relaxed atomic byte at a time and the value (bytes 20 to 23) as one relaxed atomic word: a reader may see
   a record between two updates, but never a value that no one wrote, and no access races. The store's
   records lie 24 bytes apart from an aligned start, so their value is word-aligned; a value that is not
   (never a lent record) is moved a byte at a time. The address and bytes 5 to 8 are not written once the
   record is lent. */
static inline int passp_value_is_aligned(const TPasspState* record) {
  return (((uintptr_t)record + PASSP_OFFSET_VALUE) & 3u) == 0;
}

static inline void passp_load_shared(TPasspState* dst, const TPasspState* src) {
  const uint8_t* s = (const uint8_t*)src;
  uint8_t* d = (uint8_t*)dst;
  memcpy(d, s, PASSP_OFFSET_TIME);
  size_t i = PASSP_OFFSET_TIME;
  for (; i < PASSP_OFFSET_VALUE; ++i) d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
  if (passp_value_is_aligned(src)) {
    const uint32_t value = __atomic_load_n((const uint32_t*)(s + PASSP_OFFSET_VALUE), __ATOMIC_RELAXED);
    memcpy(d + PASSP_OFFSET_VALUE, &value, sizeof value);
    return;
  }
  for (; i < sizeof(TPasspState); ++i) d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
}

/* Stores n bytes at the given offset (within bytes 9 to 23) of a lent record; a whole value goes as one
   word. */
static inline void passp_store_shared(TPasspState* dst, size_t offset, const void* bytes, size_t n) {
  uint8_t* d = (uint8_t*)dst;
  const uint8_t* s = (const uint8_t*)bytes;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = offset + i;
    if (at == PASSP_OFFSET_VALUE && n - i >= 4 && passp_value_is_aligned(dst)) {
      uint32_t value;
      memcpy(&value, s + i, sizeof value);
      __atomic_store_n((uint32_t*)(d + PASSP_OFFSET_VALUE), value, __ATOMIC_RELAXED);
      i += 3;
      continue;
    }
    __atomic_store_n(d + at, s[i], __ATOMIC_RELAXED);
  }
}

#endif
