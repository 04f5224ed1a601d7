/* The passport record shared by the extension and the SCADA installation's libraries: the address of a
   passport with its current value, value time and qualities. Its bytes are a wire format. */
#ifndef QX_DA_TYPES_H
#define QX_DA_TYPES_H

#include <stddef.h>
#include <stdint.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the passport record is little-endian"
#endif

/* Value kinds (byte 19). */
#define PASSP_KIND_ANALOG 1
#define PASSP_KIND_DISCRETE 2

#pragma pack(push, 1)
typedef struct TPasspState {
  uint8_t Station;
  uint8_t PasspType;
  uint8_t Group;
  uint16_t Number;
  uint8_t Reserved[4]; /* the libraries' own; copied along, never read or set by the extension */
  uint64_t Time;       /* file time: 100 ns since 1601-01-01 UTC */
  uint8_t QualLow;
  uint8_t QualHigh;
  uint8_t Kind;
  union {
    float Analog;
    uint8_t Discrete; /* 0 = off, anything else = on */
    uint8_t Bytes[4];
  } Value;
} TPasspState;
#pragma pack(pop)

/* Offsets of the parts the libraries write in place. */
#define PASSP_ADDRESS_SIZE 5
#define PASSP_OFFSET_TIME 9
#define PASSP_OFFSET_QUALITY 17
#define PASSP_OFFSET_KIND 19
#define PASSP_OFFSET_VALUE 20

#ifdef __cplusplus
static_assert(sizeof(TPasspState) == 24, "TPasspState is 24 bytes");
static_assert(offsetof(TPasspState, Station) == 0 && offsetof(TPasspState, PasspType) == 1 &&
                  offsetof(TPasspState, Group) == 2 && offsetof(TPasspState, Number) == 3,
              "address");
static_assert(offsetof(TPasspState, Reserved) == 5, "bytes 5 to 8");
static_assert(offsetof(TPasspState, Time) == PASSP_OFFSET_TIME, "time");
static_assert(offsetof(TPasspState, QualLow) == PASSP_OFFSET_QUALITY && offsetof(TPasspState, QualHigh) == 18,
              "qualities");
static_assert(offsetof(TPasspState, Kind) == PASSP_OFFSET_KIND, "kind");
static_assert(offsetof(TPasspState, Value) == PASSP_OFFSET_VALUE && sizeof(float) == 4, "value");
#else
_Static_assert(sizeof(TPasspState) == 24, "TPasspState is 24 bytes");
_Static_assert(offsetof(TPasspState, Time) == PASSP_OFFSET_TIME, "time");
_Static_assert(offsetof(TPasspState, Value) == PASSP_OFFSET_VALUE, "value");
#endif

#endif
