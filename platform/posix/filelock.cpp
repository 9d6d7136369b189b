/*
 * Takes exclusive whole-file advisory locks on an open FILE* through flock and reports failures as
 * Windows-style last-error codes. Only EWOULDBLOCK, which comes from a non-blocking try that finds
 * the lock held, sets LOCK_VIOLATION.
 */
#include "platform/filelock.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

#include <chrono>

#include "platform/error.h"

static int Flock(FILE* file, int operation) {
  if (file == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  int fd = fileno(file);
  while (flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      PlatformSetLastError(PLATFORM_ERROR_LOCK_VIOLATION);
      return 0;
    }
    PlatformSetLastError(errno == EBADF ? PLATFORM_ERROR_INVALID_HANDLE : PLATFORM_ERROR_ACCESS_DENIED);
    return 0;
  }
  return 1;
}

int PlatformFileLock(FILE* file) { return Flock(file, LOCK_EX); }

int PlatformFileTryLock(FILE* file) { return Flock(file, LOCK_EX | LOCK_NB); }

int PlatformFileLockWithin(FILE* file, int32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  long pauseMs = 1;
  for (;;) {
    // Even 0 or negative milliseconds get one attempt. Pauses grow 1, 2, 4 … 32, 64 ms and stay at
    // 64, so the wait may end up to 64 ms past the deadline.
    if (Flock(file, LOCK_EX | LOCK_NB)) return 1;
    if (PlatformGetLastError() != PLATFORM_ERROR_LOCK_VIOLATION) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    struct timespec pause = {0, pauseMs * 1000000L};
    nanosleep(&pause, nullptr);
    if (pauseMs < 50) pauseMs *= 2;
  }
}

int PlatformFileUnlock(FILE* file) { return Flock(file, LOCK_UN); }
