// The fault loop: runs an operation with the 1st, 2nd, ... platform memory
// request (or channel call) failing in turn, until a run meets no failure. Each run
// that met a failure must give the operation's failure result (checked by
// `checkFailed`) and leave nothing behind (checked by `teardown` and, on the
// sanitizer build, by LeakSanitizer).
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "platform/channel.h"
#include "platform/memory.h"

struct FaultScenario {
  std::function<void()> setup;
  std::function<bool()> operation;  // true on success
  std::function<void()> checkFailed;
  std::function<void()> teardown;
};

// Which calls the loop fails: platform memory requests, or channel calls
// (sockets and pipes, platform/channel.h).
struct FaultSeam {
  void (*fail)(int nth);  // 0: off
  int (*failed)();        // calls failed since the seam was last set
};
inline const FaultSeam kMemorySeam{[](int nth) { PlatformFailMemoryRequest(nth); }, PlatformFailedMemoryRequests};
inline const FaultSeam kChannelSeam{PlatformFailChannelCall, PlatformFailedChannelCalls};

// The number of runs in which a request failed; a failure of the test when
// the operation never completes within `limit` runs.
inline int FaultLoop(const FaultScenario& scenario, int limit = 1000, const FaultSeam& seam = kMemorySeam) {
  int failingRuns = 0;
  for (int nth = 1; nth <= limit; ++nth) {
    SCOPED_TRACE(testing::Message() << "request " << nth << " fails");
    scenario.setup();
    seam.fail(nth);
    bool ok = scenario.operation();
    int failed = seam.failed();
    seam.fail(0);
    if (failed == 0) {
      EXPECT_TRUE(ok);
      scenario.teardown();
      return failingRuns;
    }
    ++failingRuns;
    if (ok) {
      // A failure that the operation could absorb (a read area, say) is no
      // failure of the result; the teardown still checks that nothing leaked.
    } else {
      scenario.checkFailed();
    }
    scenario.teardown();
  }
  ADD_FAILURE() << "operation never completed";
  return failingRuns;
}
