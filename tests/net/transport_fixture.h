// What the transport tests share: a fresh area per step, its messages, and
// the check that a test leaves nothing open (no descriptor or handle, no
// child process) and no table attached.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/handles.h"
#include "platform/error.h"
#include "platform/process.h"
#include "runtime/diag.h"
#include "tests/support/support.h"

using Texts = std::vector<std::string>;

// "state|native error|return code|message" of every record, oldest first.
inline Texts Records(DiagArea* area) {
  Texts out;
  for (auto* r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr)); r != nullptr;
       r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_NEXT, nullptr))) {
    out.push_back(std::string(r->sqlState) + "|" + std::to_string(r->nativeError) + "|" +
                  std::to_string(r->returnCode) + "|" + r->message);
  }
  return out;
}

// The system's own text for `code`, as the transports append it.
inline std::string SystemText(uint32_t code) {
  char text[1024];
  PlatformFormatMessage(code, text, sizeof text);
  return text;
}

inline std::string Error(const std::string& message) { return "HY000|0|-1|" + message; }

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest's first trace on Windows sets up thread-local storage that
    // holds handles for the rest of the run; it is not the test's.
    { SCOPED_TRACE("warm-up"); }
    SettleThreadsRuntime();
    // Counted before the area, which holds a mutex handle on Windows.
    children = PlatformChildProcessCount();
    openHandles = PlatformOpenHandleCount();
    handlesBefore = PlatformOpenHandleList();
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
  }
  void TearDown() override {
    DiagDestroy(area);
    EXPECT_EQ(PlatformChildProcessCount(), children) << "a child process was left behind";
    EXPECT_EQ(PlatformOpenHandleCount(), openHandles) << "a descriptor or handle was left open; "
                                                   << HandlesChangedSince(handlesBefore);
  }
  // The records posted since the last call, and a clean area for the next.
  Texts Posted() {
    Texts texts = Records(area);
    DiagClear(area);
    return texts;
  }

  DiagArea* area = nullptr;
  int32_t openHandles = 0;
  std::vector<std::string> handlesBefore;
  int32_t children = 0;
};
