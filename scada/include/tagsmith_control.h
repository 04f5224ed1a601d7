/* Control entry points of the parameter catalogue stand-in, for tests; the extension never resolves them. */
#ifndef QX_TAGSMITH_CONTROL_H
#define QX_TAGSMITH_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Texts are copied with their terminator when buffer holds size > length bytes; the result is the length
   (call with a null buffer to learn it), or -1 on failure. */

/* Keep the call log from now on (non-zero) or nothing (0, as the library starts). */
typedef void TTagsmithTestKeepCallLog(int32_t on);
/* One line per call into the library since the log was switched on ("CHANGEBROWSEPOSITION 1 Насосная",
   "ENUMPASSPORTS 3", ...); the newest lines are kept when it grows long, each cut to 512 bytes. */
typedef int32_t TTagsmithTestCallLog(char* buffer, int32_t size);
typedef void TTagsmithTestClearCallLog(void);
/* Why the last SPINITIALIZE refused ("" after one that succeeded). */
typedef int32_t TTagsmithTestLastError(char* buffer, int32_t size);
/* The names of the nodes from the root to the browse position, joined by "\". */
typedef int32_t TTagsmithTestPosition(char* buffer, int32_t size);
/* Makes CHANGEBROWSEPOSITION mode 1 refuse a group of this name (cp1251); null lifts every refusal. */
typedef void TTagsmithTestRefuseGroup(const char* name);
/* Deinitialises, empties the call log and lifts every refusal. */
typedef void TTagsmithTestReset(void);

#ifdef __cplusplus
}
#endif

#endif
