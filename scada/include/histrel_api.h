/* The history library "Histrel.dll": its records and its forty-two entry points, shared by the library and
   the extension's binding. Texts are zero-terminated cp1251; date-times are days since 1899-12-30 (8-byte
   floating point); file times count 100 ns since 1601-01-01 UTC. Records hold native 64-bit pointers. */
#ifndef QX_HISTREL_API_H
#define QX_HISTREL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Boolean results: 0 false, anything else true. */
typedef uint8_t THistrelBool;

/* Value kind of a sample (byte 22): 2 discrete, anything else analog. */
#define HIST_KIND_DISCRETE 2

#pragma pack(push, 1)
/* One archived value, handed to the read callback, which may change its value and qualities in place. */
typedef struct THistSample {
  int32_t Id;    /* database parameter id */
  double TimeI;  /* the archive's own date-time of the sample */
  uint64_t Time; /* file time, UTC */
  uint8_t QualLow;
  uint8_t QualHigh;
  uint8_t Kind;
  union {
    float Analog;
    uint8_t Discrete; /* 0 = off, anything else = on */
    uint8_t Bytes[4];
  } Value;
} THistSample;

/* What GETDBPARAMINFO fills: the parameter's id, its value kind and the passport it archives. */
typedef struct THistParamInfo {
  int32_t Id;
  uint8_t Kind;
  uint8_t Reserved[7];
  uint8_t Station;
  uint8_t PasspType;
  uint8_t Group;
  uint16_t Number;
  uint8_t Reserved2[7];
} THistParamInfo;

/* What GETDBPARAMBYPASSPEX fills; the alias text belongs to the library and is valid until the next call
   from the same thread. */
typedef struct THistParamByPassp {
  const char* Alias;
  int32_t Id;
} THistParamByPassp;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(THistSample) == 27, "THistSample is 27 bytes");
static_assert(offsetof(THistSample, TimeI) == 4 && offsetof(THistSample, Time) == 12, "times");
static_assert(offsetof(THistSample, QualLow) == 20 && offsetof(THistSample, QualHigh) == 21, "qualities");
static_assert(offsetof(THistSample, Kind) == 22 && offsetof(THistSample, Value) == 23, "value");
static_assert(offsetof(THistParamInfo, Station) == 12 && offsetof(THistParamInfo, PasspType) == 13 &&
                  offsetof(THistParamInfo, Group) == 14 && offsetof(THistParamInfo, Number) == 15,
              "passport address at bytes 12 to 16");
static_assert(sizeof(THistParamInfo) == 24, "THistParamInfo is 24 bytes");
static_assert(offsetof(THistParamByPassp, Id) == sizeof(void*) && sizeof(void*) == 8,
              "native 64-bit pointer");
#else
_Static_assert(sizeof(THistSample) == 27, "THistSample is 27 bytes");
_Static_assert(offsetof(THistParamInfo, Station) == 12, "passport address");
#endif

/* Error codes of the entries. */
#define HIST_ERR_BAD_PROJECT (-1)
#define HIST_ERR_NOT_INITIALIZED (-4)
#define HIST_ERR_BAD_ARGUMENTS (-5)
#define HIST_ERR_NO_ALIAS (-6)
#define HIST_ERR_NO_PARAM (-10)
#define HIST_ERR_NOT_SUPPORTED (-12)
#define HIST_ERR_QUERY (-13)
#define HIST_ERR_STOPPED (-15)
#define HIST_ERR_NO_PASSPORT (-33)
#define HIST_ERR_UNKNOWN (-666)

/* Called for every sample of a read, before the read returns; false asks the library to stop. */
typedef THistrelBool CB_GetDBParamsData(void* context, THistSample* sample);

typedef int32_t THistInitialize(const char* project_path, int32_t flags);
typedef double THistTimeConvert(double datetime);
typedef int32_t THistGetDBParamInfo(const char* alias, int32_t id, THistParamInfo* info);
typedef int32_t THistGetDBParamByPasspEx(uint8_t station, uint8_t passp_type, uint8_t group, uint16_t number,
                                         THistParamByPassp* answer);
/* The ids are read during the call only. Returns the number of samples delivered or a negative code. */
typedef int32_t THistGetDBParamsData(const char* alias, int32_t count, const int32_t* ids, double from,
                                     double to, CB_GetDBParamsData* callback, void* context);
/* Every entry the extension binds but never calls; the library answers HIST_ERR_NOT_SUPPORTED. */
typedef int32_t THistUnused(void);

#ifdef __cplusplus
}
#endif

#endif
