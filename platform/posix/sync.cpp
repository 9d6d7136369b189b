#include "platform/sync.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/sync_seam.h"

// The owner and depth are kept beside the mutex so that a release by a
// thread that does not hold it, and the close by a holder, never ask the
// system to unlock what this thread does not hold.
struct PlatformMutexRec {
  pthread_mutex_t mutex;
  std::atomic<pthread_t> owner{};  // valid while depth > 0
  std::atomic<bool> held{false};
  int32_t depth = 0;               // read and written by the holder only
};

static bool HeldHere(const PlatformMutexRec* mutex) {
  return mutex->held.load(std::memory_order_acquire) &&
         pthread_equal(mutex->owner.load(std::memory_order_relaxed), pthread_self());
}

static void Taken(PlatformMutexRec* mutex) {
  if (mutex->depth++ == 0) {
    mutex->owner.store(pthread_self(), std::memory_order_relaxed);
    mutex->held.store(true, std::memory_order_release);
  }
}

// Called by the holder before its unlock.
static void Given(PlatformMutexRec* mutex) {
  if (--mutex->depth == 0) mutex->held.store(false, std::memory_order_release);
}

struct PlatformCriticalSectionRec {
  pthread_mutex_t mutex;
};

static bool InitRecursive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // Error checking comes with the recursive type: an unlock by a thread that
  // does not hold the mutex fails with EPERM, as ReleaseMutex fails.
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

PlatformMutex PlatformMutexCreate(bool initiallyOwned) {
  auto* rec = new (std::nothrow) PlatformMutexRec;
  if (rec == nullptr || !InitRecursive(&rec->mutex)) {
    delete rec;
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (initiallyOwned) {
    pthread_mutex_lock(&rec->mutex);
    Taken(rec);
  }
  return rec;
}

int PlatformMutexWait(PlatformMutex mutex) {
  if (PlatformMutexSeamRefuses() || mutex == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  int rc = pthread_mutex_lock(&mutex->mutex);
  if (rc != 0) {
    PlatformSetLastError(rc == EAGAIN ? PLATFORM_ERROR_NOT_ENOUGH_MEMORY : PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  Taken(mutex);
  return 1;
}

int PlatformMutexRelease(PlatformMutex mutex) {
  if (mutex == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!HeldHere(mutex)) {
    PlatformSetLastError(PLATFORM_ERROR_NOT_OWNER);
    return 0;
  }
  Given(mutex);
  int rc = pthread_mutex_unlock(&mutex->mutex);
  if (rc != 0) {
    PlatformSetLastError(rc == EPERM ? PLATFORM_ERROR_NOT_OWNER : PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

void PlatformMutexClose(PlatformMutex mutex) {
  if (mutex == nullptr) return;
  // A mutex may be closed by the thread that still holds it (a heap's lock is
  // closed inside DestroyHeap while held); Windows allows that, so release
  // whatever this thread holds before destroying.
  while (HeldHere(mutex)) {
    Given(mutex);
    pthread_mutex_unlock(&mutex->mutex);
  }
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
}

PlatformCriticalSection PlatformCriticalSectionCreate() {
  auto* rec = new (std::nothrow) PlatformCriticalSectionRec;
  if (rec == nullptr || !InitRecursive(&rec->mutex)) {
    delete rec;
    return nullptr;
  }
  return rec;
}

void PlatformCriticalSectionEnter(PlatformCriticalSection section) { pthread_mutex_lock(&section->mutex); }

void PlatformCriticalSectionLeave(PlatformCriticalSection section) { pthread_mutex_unlock(&section->mutex); }

void PlatformCriticalSectionDelete(PlatformCriticalSection section) {
  if (section == nullptr) return;
  pthread_mutex_destroy(&section->mutex);
  delete section;
}

// The C library's PTHREAD_MUTEX_INITIALIZER is all zero bytes (a default,
// non-recursive mutex with no owner), which is what a new lock holds.
// Checked once at start: on a C library where it is not, no lock would work.
static const bool zeroedMutexIsUnlocked = [] {
  pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
  unsigned char zero[sizeof initial] = {};
  if (std::memcmp(&initial, zero, sizeof initial) == 0) return true;
  std::fputs("PlatformLock: PTHREAD_MUTEX_INITIALIZER is not all zero bytes here\n", stderr);
  std::abort();
}();

void PlatformLock::lock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof state_ && alignof(pthread_mutex_t) <= 8);
  pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(state_));
}
void PlatformLock::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(state_)); }
