// Whether a Firebird server answers on port 3050 of a host, before a connect would wait for it.
#pragma once

#include <cstdint>

#include "rtl/ansistring.h"

// True at once for an empty host, "localhost" (any letter case), "127.0.0.1" and this computer's own
// addresses; else a TCP connect to port 3050 within 5 s (a refused connect answers false at once). A stop
// flag, when given and set, abandons the wait with false.
bool CheckConnectionToRemoteFBSrv(const rtl::AnsiString& host, const uint8_t* stop) noexcept;
// "server:path": the probe on the part before the first colon; true for a text without a colon.
bool CheckConnectionToFBDB(const rtl::AnsiString& text, const uint8_t* stop) noexcept;
