/*
 * Starts threads through a heap Start record that the new thread copies and frees before it calls
 * the entry function. A joinable thread keeps its handle in a PlatformThreadRec, which
 * PlatformThreadJoin waits on, closes and frees. A detached thread's handle is closed at once.
 */
#include "platform/thread.h"

#include <new>

#include "platform/win32/win.h"

struct PlatformThreadRec {
  HANDLE thread;
};

namespace {
struct Start {
  PlatformThreadMain main;
  void* argument;
};

DWORD WINAPI ThreadEntry(LPVOID raw) {
  Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  start.main(start.argument);
  return 0;
}
}  // namespace

PlatformThread PlatformThreadStart(PlatformThreadMain main, void* argument, uint32_t stackBytes, bool joinable) {
  auto* start = new (std::nothrow) Start{main, argument};
  auto* record = joinable ? new (std::nothrow) PlatformThreadRec{nullptr} : nullptr;
  if (start == nullptr || (joinable && record == nullptr)) {
    delete start;
    delete record;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A nonzero stackBytes reserves that much stack; 0 takes the image's default size.
  HANDLE thread = CreateThread(nullptr, stackBytes, ThreadEntry, start, stackBytes > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0,
                               nullptr);
  if (thread == nullptr) {
    delete start;
    delete record;
    return nullptr;
  }
  if (!joinable) {
    CloseHandle(thread);
    // The non-null value 1 marks a detached thread, so success is still tested against null;
    // PlatformThreadJoin ignores this value.
    return reinterpret_cast<PlatformThread>(1);
  }
  record->thread = thread;
  return record;
}

void PlatformThreadJoin(PlatformThread thread) {
  if (thread == nullptr || thread == reinterpret_cast<PlatformThread>(1)) return;
  WaitForSingleObject(thread->thread, INFINITE);
  CloseHandle(thread->thread);
  delete thread;
}

void PlatformSleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }
