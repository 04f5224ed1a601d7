/* Entry points and records of the user-rights library, shared by the library and the extension's binding.
   Texts are zero-terminated cp1251; results are 32-bit, 0 meaning success. */
#ifndef QX_WARDEN_API_H
#define QX_WARDEN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* Handed to INITIALIZE. Native pointers: the record is wider than on 32-bit systems. */
typedef struct TWardenInitRecord {
  int32_t Reserved0;
  const char* ProjectPath;
  const char* LibraryPath;
  uint8_t Flag0;
  uint8_t Flag1;
  const char* ModuleName;
  int32_t Reserved1;
  int32_t Reserved2;
  int32_t Reserved3;
} TWardenInitRecord;
#pragma pack(pop)

typedef int32_t (*TWardenInitialize)(int32_t reserved, const TWardenInitRecord* record);
typedef int32_t (*TWardenDeinitialize)(int32_t reserved);
/* hash_flag 1: password holds the lower-case MD5 hex of the password. */
typedef int32_t (*TWardenLogin)(int32_t reserved, const char* user, const char* password, int32_t hash_flag);
/* Answers for the user of the last accepted LOGIN. */
typedef int32_t (*TWardenCheckAction)(int32_t reserved, const char* action, int32_t arg1, int32_t arg2);
typedef int32_t (*TWardenCheckUserActionRights)(int32_t reserved, const char* user, const char* action);
/* Copies the last accepted user's name into buffer (size bytes with the terminator); its length, or -1. */
typedef int32_t (*TWardenGetUserName)(int32_t reserved, char* buffer, int32_t size);

#ifdef __cplusplus
}
static_assert(sizeof(TWardenInitRecord) == 42);
static_assert(offsetof(TWardenInitRecord, ProjectPath) == 4);
static_assert(offsetof(TWardenInitRecord, LibraryPath) == 12);
static_assert(offsetof(TWardenInitRecord, Flag0) == 20);
static_assert(offsetof(TWardenInitRecord, ModuleName) == 22);
static_assert(offsetof(TWardenInitRecord, Reserved3) == 38);
#endif

#endif
