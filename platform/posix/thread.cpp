/*
 * Starts, joins and sleeps threads over pthreads. A heap record carries the entry function and its
 * argument to ThreadEntry. A joinable thread's record is its handle, which PlatformThreadJoin
 * frees after pthread_join. A detached thread frees its own record, and its caller gets the
 * non-null handle 1, which the join ignores.
 */
#include "platform/thread.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "platform/error.h"

struct PlatformThreadRec {
  pthread_t thread;
  PlatformThreadMain main;
  void* argument;
  bool joinable;
};

static void* ThreadEntry(void* raw) {
  auto* record = static_cast<PlatformThreadRec*>(raw);
  PlatformThreadMain main = record->main;
  void* argument = record->argument;
  // The fields are copied out first because a detached record is freed here, before main runs.
  if (!record->joinable) delete record;
  main(argument);
  return nullptr;
}

PlatformThread PlatformThreadStart(PlatformThreadMain main, void* argument, uint32_t stackBytes, bool joinable) {
  auto* record = new (std::nothrow) PlatformThreadRec{{}, main, argument, joinable};
  if (record == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackBytes > 0) {
    // A requested stack below the system minimum is raised to that minimum; zero keeps the
    // default.
    size_t size = stackBytes < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackBytes;
    pthread_attr_setstacksize(&attributes, size);
  }
  if (!joinable) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // The record of a detached thread may be gone by the time pthread_create
  // returns, so the handle is written to a local first.
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, ThreadEntry, record);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete record;
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!joinable) return reinterpret_cast<PlatformThread>(1);
  record->thread = thread;
  return record;
}

void PlatformThreadJoin(PlatformThread thread) {
  if (thread == nullptr || thread == reinterpret_cast<PlatformThread>(1) || !thread->joinable) return;
  pthread_join(thread->thread, nullptr);
  delete thread;
}

void PlatformSleepMilliseconds(uint32_t milliseconds) {
  timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time left back into wait, so an interrupted sleep resumes for only the
  // remainder; 1500 ms starts as 1 s plus 500000000 ns.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}
