/* Control entry points of the live-data stand-in, for tests only; the extension never resolves them.
   A process that tests cannot call into (the web host) is steered by two environment variables read at
   load: FEEDLINK_CALL_LOG names a file that each call-log line is appended to, FEEDLINK_FORCE_INITIALIZE
   gives the result INITIALIZE returns. */
#ifndef QX_FEEDLINK_CONTROL_H
#define QX_FEEDLINK_CONTROL_H

#include <stdint.h>

#include "da_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: resumed groups poll only when FeedlinkTest_Tick asks; 0: each at its own period (the default). */
typedef void TFeedlinkTestSetManualTick(int32_t on);
/* Has the group (0: every resumed group) poll once more on its own thread and returns when those polls and
   their callbacks are done; the result is the number of groups that polled. */
typedef int32_t TFeedlinkTestTick(int32_t group);
/* The simulation's clock as a file time; 0 returns to the wall clock. */
typedef void TFeedlinkTestSetClock(uint64_t filetime);
/* From the next poll on the passport of the record's address reads the record's kind, value and qualities,
   until the next write or set. */
typedef void TFeedlinkTestSetPassport(const TPasspState* record);
/* The entry ("INITIALIZE", "RESUMEGROUP", "SUSPENDGROUP" or "CLEARGROUP") returns result from now on and
   does not do its work; 0, or -1 for another name. */
typedef int32_t TFeedlinkTestForceResult(const char* entry, int32_t result);
typedef void TFeedlinkTestClearForcedResults(void);
/* Keep the call log from now on (non-zero) or nothing (0, as the library starts). */
typedef void TFeedlinkTestKeepCallLog(int32_t on);
/* The calls since the log was switched on, one line each ("NAME args -> result"; the newest 10,000, each cut
   to 512 bytes), zero-terminated into buf when it is large enough; returns the length without the
   terminator, or -1 on failure. */
typedef int32_t TFeedlinkTestCallLog(char* buf, int32_t size);
/* The same lines, each preceded by the steady clock's microseconds when the call was taken and a blank. */
typedef int32_t TFeedlinkTestTimedCallLog(char* buf, int32_t size);
/* Back to the state after loading: every group deleted, log, values set, forced results, clock and tick
   mode cleared. */
typedef void TFeedlinkTestReset(void);

#ifdef __cplusplus
}
#endif

#endif
