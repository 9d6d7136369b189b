// The main of every test binary: a peer role when the command line names
// one, the tests otherwise.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/peer.h"

int main(int argc, char** argv) {
  int peer = PeerDispatch(argc, argv);
  if (peer >= 0) return peer;
  // The tests start children with handle inheritance on; none of them may
  // hold the test runner's output open.
  PlatformKeepStandardHandles();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
