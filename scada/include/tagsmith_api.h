/* The parameter catalogue library "Tagsmith.dll": its records and its forty entry points, shared by the
   library and the extension's binding. Texts are zero-terminated cp1251. Every text, record and array the
   library hands out stays valid only until the next call into it; callers copy at once.
   The records hold native 64-bit pointers, so they are wider than on 32-bit systems. */
#ifndef QX_TAGSMITH_API_H
#define QX_TAGSMITH_API_H

#include <stddef.h>
#include <stdint.h>

#include "da_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Boolean results: 0 false, anything else true. */
typedef uint8_t TTagsmithBool;

/* The kinds of entry in the group tree (byte 8 of TGroupInfo). */
#ifdef __cplusplus
enum TGroupType : uint8_t {
#else
typedef uint8_t TGroupType;
enum {
#endif
  gtPasspRoot = 0,
  gtJLogicRoot = 1,
  gtStation = 2,
  gtController = 3,
  gtGroup = 4
};

#pragma pack(push, 1)
/* What SPGETPASSPORTINFORMATION fills; the seven texts belong to the library. Each limit pair is upper
   bound first. */
typedef struct TPassportInfo {
  const char* StationName;
  const char* StationOSName;
  const char* TypeName;
  const char* Cipher;
  const char* GroupName;
  const char* ParamName;
  const char* Measure;
  float ScaleHigh;
  float ScaleLow;
  float WarnHigh;
  float WarnLow;
  float AlarmHigh;
  float AlarmLow;
} TPassportInfo;

/* One entry of the array ENUMGROUPS2 hands out. */
typedef struct TGroupInfo {
  const char* Name;
  uint8_t GroupType; /* a TGroupType */
  uint8_t Number;    /* gtStation: the station number; gtGroup: non-zero for a zone */
  int32_t Id;
} TGroupInfo;
#pragma pack(pop)

/* Modes of CHANGEBROWSEPOSITION. */
#define TAGSMITH_BROWSE_PARENT 0 /* back up to the parent; null text */
#define TAGSMITH_BROWSE_CHILD 1  /* into the named group below the current position */
#define TAGSMITH_BROWSE_ROOT 2   /* to the catalogue's root; null text */

/* The ten entry points the extension calls. */
typedef TTagsmithBool TTagsmithSpInitialize(int32_t zero1, int32_t zero2, const char* project_path);
typedef int32_t TTagsmithSpDeinitialize(int32_t zero);
/* True and the record filled when the catalogue knows the passport; false leaves the record alone. */
typedef TTagsmithBool TTagsmithSpGetPassportInformation(const TPasspState* passport, TPassportInfo* info);
/* 0 when the position moved. */
typedef int32_t TTagsmithChangeBrowsePosition(int32_t mode, const char* name);
/* 0 and the groups directly below the current position, in the catalogue's order. */
typedef int32_t TTagsmithEnumGroups2(int32_t* count, const TGroupInfo** groups);
/* 0 and pointers to the records of the passports directly below the current position; the third output is
   the library's own. */
typedef int32_t TTagsmithEnumPassports(int32_t* count, const TPasspState* const** records,
                                       intptr_t* reserved);
/* True and the address written into the record when a passport has this full path (its object path, a
   backslash and its cipher). */
typedef TTagsmithBool TTagsmithGetPassportByFullPath(const char* full_path, TPasspState* passport);
/* Non-zero when the passport has an object path, handed out in *path. */
typedef int32_t TTagsmithGetPathByPassport(const TPasspState* passport, const char** path);
/* 0 when the passport has a zone, its name handed out in *name. */
typedef int32_t TTagsmithGetZoneName(const TPasspState* passport, const char** name);
/* True when the passport has a device group; its name is copied into the caller's 256-byte buffer *buffer.
   The two values are the library's own. */
typedef TTagsmithBool TTagsmithGetDevGroupName(const TPasspState* passport, char** buffer, int32_t* value1,
                                               int32_t* value2);

/* The thirty entry points the extension resolves, because a whole library has them, but never calls.
   Their arguments are not part of this interface; the stand-in answers failure from each. */
typedef int32_t TTagsmithUnused(void);

#define TAGSMITH_DEVGROUP_BUFFER 256

#ifdef __cplusplus
}
static_assert(sizeof(TGroupType) == 1);
static_assert(sizeof(TPassportInfo) == 80, "seven native pointers and six floats");
static_assert(offsetof(TPassportInfo, StationOSName) == 8 && offsetof(TPassportInfo, TypeName) == 16 &&
              offsetof(TPassportInfo, Cipher) == 24 && offsetof(TPassportInfo, GroupName) == 32 &&
              offsetof(TPassportInfo, ParamName) == 40 && offsetof(TPassportInfo, Measure) == 48);
static_assert(offsetof(TPassportInfo, ScaleHigh) == 56 && offsetof(TPassportInfo, ScaleLow) == 60 &&
              offsetof(TPassportInfo, WarnHigh) == 64 && offsetof(TPassportInfo, WarnLow) == 68 &&
              offsetof(TPassportInfo, AlarmHigh) == 72 && offsetof(TPassportInfo, AlarmLow) == 76);
static_assert(sizeof(TGroupInfo) == 14, "a native pointer, two bytes and a 32-bit id");
static_assert(offsetof(TGroupInfo, GroupType) == 8 && offsetof(TGroupInfo, Number) == 9 &&
              offsetof(TGroupInfo, Id) == 10);
#else
_Static_assert(sizeof(TPassportInfo) == 80, "seven native pointers and six floats");
_Static_assert(sizeof(TGroupInfo) == 14, "a native pointer, two bytes and a 32-bit id");
#endif

#endif
