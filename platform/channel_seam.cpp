// The failing-channel seam shared by both hosts' socket and pipe calls.
#include "platform/channel_seam.h"

#include <atomic>

#include "platform/error.h"

// Calls left up to and including the failing one; 0: off.
static std::atomic<int> countdown{0};
// Calls the seam has failed since it was last set; PlatformFailChannelCall resets it.
static std::atomic<int> failedCalls{0};

void PlatformFailChannelCall(int nth) {
  failedCalls.store(0, std::memory_order_relaxed);
  // A negative nth switches the seam off, as 0 does.
  countdown.store(nth > 0 ? nth : 0, std::memory_order_relaxed);
}

int PlatformFailedChannelCalls() { return failedCalls.load(std::memory_order_relaxed); }

bool PlatformChannelSeamRefuses() {
  int left = countdown.load(std::memory_order_relaxed);
  // Each counted call takes one step off the countdown with a compare-exchange, so no two threads
  // take the same step; only the step from 1 to 0 fails. With nth 3, two calls pass and the third
  // fails, then the countdown stays 0.
  while (left > 0) {
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left != 1) return false;
      failedCalls.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

int PlatformPipeCallStarts(PlatformHandle pipe, const void* bytes, int32_t count) {
  uint32_t error = 0;
  // The handle and arguments are checked before the seam, so a rejected call uses no countdown
  // step.
  if (pipe == PLATFORM_NO_HANDLE)
    error = PLATFORM_ERROR_INVALID_HANDLE;
  else if (count < 0 || (bytes == nullptr && count > 0))
    error = PLATFORM_ERROR_INVALID_PARAMETER;
  else if (PlatformChannelSeamRefuses())
    error = PLATFORM_ERROR_BROKEN_PIPE;
  if (error == 0) return 1;
  PlatformSetLastError(error);
  return 0;
}
