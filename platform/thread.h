// Threads with a chosen stack size.
//
// Windows: CreateThread with the size as the stack's reservation.
// POSIX: pthreads with the size as the stack size (raised to the system's
// minimum).
#pragma once
#include <cstdint>

struct PlatformThreadRec;
using PlatformThread = PlatformThreadRec*;

using PlatformThreadMain = void (*)(void* argument);

// Starts `main` (`argument`) on a new thread whose stack is `stackBytes`
// (0: the system's default). With `joinable` the result must be given to
// PlatformThreadJoin; otherwise the thread frees itself when it ends and the
// result only says whether it started (non-null). Null when no thread could
// be started (last error set).
PlatformThread PlatformThreadStart(PlatformThreadMain main, void* argument, uint32_t stackBytes, bool joinable);
// Waits for a joinable thread to end and frees its record.
void PlatformThreadJoin(PlatformThread thread);
// Sleeps the calling thread.
void PlatformSleepMilliseconds(uint32_t milliseconds);
