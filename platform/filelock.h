// An exclusive lock among the processes that update one file.
//
// The lock is held by the open file and keeps other takers of the same lock
// waiting; it never keeps anyone from reading or writing the file itself, so
// the system's own readers of the file go on unhindered.
// Windows: LockFileEx on one byte far beyond any end the file can reach.
// POSIX: flock.
//
// Anyone who can open the file, for reading alone, can take the same lock
// and hold it for as long as they like. A process that must not be kept
// waiting by such a reader takes the lock with PlatformFileLockWithin.
#pragma once
#include <cstdint>
#include <cstdio>

// Waits without a time limit until this file holds the lock. 1 when held,
// 0 on failure (the thread's last error set).
int PlatformFileLock(FILE* file);
// As PlatformFileLock, but gives up after about `milliseconds`: the lock is
// tried, and tried again after short sleeps, until it is held (1) or the
// time is up (0, last error ERROR_LOCK_VIOLATION). A failure other than a
// lock held elsewhere ends the wait at once (0).
int PlatformFileLockWithin(FILE* file, int32_t milliseconds);
// Takes the lock only when no other open file holds it: 1 when held now,
// 0 when it is held elsewhere or the call failed.
int PlatformFileTryLock(FILE* file);
// Gives the lock back. 1 on success, 0 on failure.
int PlatformFileUnlock(FILE* file);
