/* Control entry points of the history stand-in, for tests only; the extension never resolves them. A
   process that tests cannot call into (the web host) is steered by environment variables read at load:
   HISTREL_CALL_LOG names a file that each call-log line is appended to, HISTREL_FORCE_ERROR ("alias=code")
   forces the reads of one alias to fail, HISTREL_FORCE_INITIALIZE gives the result INITIALIZE returns. */
#ifndef QX_HISTREL_CONTROL_H
#define QX_HISTREL_CONTROL_H

#include <stdint.h>

#include "histrel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the archive of the alias when missing and records (or replaces) the parameter; 0 or a code. The
   library must be initialised. */
typedef int32_t THistrelTestAddParam(const char* alias, int32_t id, uint8_t kind, uint8_t station,
                                     uint8_t passp_type, uint8_t group, uint16_t number);
/* Appends samples to the archive of the alias in one transaction; 0 or a code. */
typedef int32_t THistrelTestAddSamples(const char* alias, const THistSample* samples, int32_t count);
/* The reads of the alias return code from now on (0 clears it). */
typedef void THistrelTestForceError(const char* alias, int32_t code);
/* Keep the call log from now on (non-zero) or nothing (0, as the library starts). */
typedef void THistrelTestKeepCallLog(int32_t on);
/* The calls since the log was switched on, one line each ("NAME alias from to ids -> result"; the newest
   10,000, each cut to 512 bytes), zero-terminated into buf when it is large enough; returns the length
   without the terminator, or -1 on failure. */
typedef int32_t THistrelTestCallLog(char* buf, int32_t size);
/* Clears the call log and the forced errors. */
typedef void THistrelTestReset(void);

#ifdef __cplusplus
}
#endif

#endif
