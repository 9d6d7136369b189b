/*
 * Builds the platform's mutex, critical section and lock on Win32 primitives. A PlatformMutex is a
 * kernel mutex handle cast to the opaque type, a critical section lives in a heap record, and
 * PlatformLock keeps an SRWLOCK inside its own storage.
 */
#include "platform/sync.h"

#include <new>

#include "platform/sync_seam.h"
#include "platform/win32/win.h"

// A PlatformMutex is the mutex HANDLE itself.
PlatformMutex PlatformMutexCreate(bool initiallyOwned) {
  return reinterpret_cast<PlatformMutex>(CreateMutexA(nullptr, initiallyOwned ? TRUE : FALSE, nullptr));
}

int PlatformMutexWait(PlatformMutex mutex) {
  // The seam can make a wait fail as an invalid handle would, without touching the mutex.
  if (PlatformMutexSeamRefuses()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // WAIT_ABANDONED counts as success, because the caller then owns a mutex whose previous owner
  // exited while holding it.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), INFINITE) == WAIT_FAILED ? 0 : 1;
}

int PlatformMutexRelease(PlatformMutex mutex) { return ReleaseMutex(reinterpret_cast<HANDLE>(mutex)) ? 1 : 0; }

void PlatformMutexClose(PlatformMutex mutex) {
  if (mutex != nullptr) CloseHandle(reinterpret_cast<HANDLE>(mutex));
}

struct PlatformCriticalSectionRec {
  CRITICAL_SECTION section;
};

PlatformCriticalSection PlatformCriticalSectionCreate() {
  // Returns null when allocation fails; Enter and Leave dereference the record without checking
  // for null.
  auto* rec = new (std::nothrow) PlatformCriticalSectionRec;
  if (rec != nullptr) InitializeCriticalSection(&rec->section);
  return rec;
}

void PlatformCriticalSectionEnter(PlatformCriticalSection section) { EnterCriticalSection(&section->section); }

void PlatformCriticalSectionLeave(PlatformCriticalSection section) { LeaveCriticalSection(&section->section); }

void PlatformCriticalSectionDelete(PlatformCriticalSection section) {
  if (section == nullptr) return;
  DeleteCriticalSection(&section->section);
  delete section;
}

void PlatformLock::lock() {
  static_assert(sizeof(SRWLOCK) <= sizeof state_);  // SRWLOCK_INIT is all zero
  AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(state_));
}
void PlatformLock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(state_)); }
