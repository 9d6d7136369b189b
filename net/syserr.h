// The one way a failed system call becomes a diagnostic.
#pragma once

#include "runtime/diag.h"

// The message text the system gives for the calling thread's last error
// code, as it words it (line end included), cut to `capacity` bytes with
// the NUL; empty when the system has no text for the code.
void SystemErrorText(char* buffer, int32_t capacity);

// Posts "HY000", native error 0, SQL_ERROR with the message `prefix`,
// `label` (may be null) and the system's text for the last error code,
// worded at once so that nothing in between can change the code. A text
// that makes the message longer than a record holds is not stored, but the
// error still counts (DiagPost).
void NetPostSystemError(DiagArea* area, const char* prefix, const char* label);

// As NetPostSystemError, for a failure that more can be said of: the
// system's text without its line end, then `detail`; the message cut at its
// end to what a record holds, so that it is always stored.
void NetPostSystemErrorWith(DiagArea* area, const char* prefix, const char* label, const char* detail);
