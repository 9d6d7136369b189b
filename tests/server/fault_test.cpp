// Faults across the layers: a remote file opened, read to its end and
// closed against vorndexd over each transport, with the 1st, 2nd, ...
// memory request or channel call (socket or pipe) of the client failing in
// turn. Every run ends with one of the documented error numbers or succeeds
// whole, reads no line that the file does not hold, leaves no connection,
// record, descriptor or child behind, and the server serves the next
// client as if nothing had happened.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/remotefile.h"
#include "net/manager.h"
#include "platform/channel.h"
#include "platform/localpipe.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "tests/config/config_fixture.h"
#include "tests/server/client.h"
#include "tests/support/fault.h"
#include "tests/support/support.h"

namespace {

const std::vector<std::string> kLines = {"one\n", "two\n"};

// What one open, read and close came to.
struct Outcome {
  bool opened = false;
  std::vector<std::string> lines;
  int readError = 0;   // errno of the read that ended the file; 0 at its end
  int closeResult = 0;
  int closeError = 0;
  int openError = 0;
  bool Whole() const { return opened && lines == kLines && readError == 0 && closeResult == 0; }
};

Outcome ReadRemoteFile() {
  Outcome outcome;
  errno = 0;
  RemoteFile* file = RemoteFileOpen("//srv/lines.txt", "r");
  if (file == nullptr) {
    outcome.openError = errno;
    return outcome;
  }
  outcome.opened = true;
  char line[64];
  for (int i = 0; i < 8; ++i) {
    errno = 0;
    if (RemoteFileGets(line, sizeof line, file) == nullptr) {
      outcome.readError = errno;
      break;
    }
    outcome.lines.push_back(line);
  }
  errno = 0;
  outcome.closeResult = RemoteFileClose(file);
  outcome.closeError = errno;
  return outcome;
}

class FaultsAgainstVorndexd : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(served);
    ASSERT_TRUE(WriteBytes(served + "/lines.txt", "one\ntwo\n"));
    std::string connect = ServeOver(GetParam(), served, "vx-fault-test", &server);
    ASSERT_FALSE(connect.empty());
    ASSERT_TRUE(windows.Write("vorndex.ini", "[srv]\nConnect='" + connect + "'\n"));
    // An environment held for the whole test keeps the socket library
    // loaded: loading it afresh in each run makes handles under Wine that
    // outlive the run.
    held = NetAllocEnv(nullptr, nullptr, 0);
    ASSERT_NE(held, 0);
    // A first whole run, so that what is made once per process (the socket
    // library, the profile's lock) is there before anything is counted.
    ASSERT_TRUE(ReadRemoteFile().Whole());
    SettleThreadsRuntime();
  }
  void TearDown() override {
    if (held != 0) NetFreeEnv(nullptr, held);
    if (server != nullptr && server->Stop()) server->Wait();
  }

  // The loop over `seam`: each run's outcome judged, everything given back,
  // and a whole run right after it.
  int Loop(const FaultSeam& seam) {
    Outcome outcome;
    int32_t handles = 0;
    int32_t children = 0;
    FaultScenario scenario{
        [&] {
          handles = PlatformOpenHandleCount();
          children = PlatformChildProcessCount();
        },
        [&] {
          outcome = ReadRemoteFile();
          return outcome.Whole();
        },
        [&] {
          // Only the documented numbers: no memory (12), a request that
          // could not be sent (22), an answer not received whole (5).
          const std::set<int> documented = {ENOMEM, EINVAL, EIO};
          if (!outcome.opened) {
            EXPECT_EQ(documented.count(outcome.openError), 1u) << outcome.openError;
            return;
          }
          // The lines read are the file's, in order; a read that fails
          // says why.
          ASSERT_LE(outcome.lines.size(), kLines.size());
          for (size_t i = 0; i < outcome.lines.size(); ++i) EXPECT_EQ(outcome.lines[i], kLines[i]);
          if (outcome.lines.size() < kLines.size() || outcome.readError != 0) {
            EXPECT_EQ(documented.count(outcome.readError), 1u) << outcome.readError;
          }
          if (outcome.closeResult != 0) {
            EXPECT_EQ(documented.count(outcome.closeError), 1u) << outcome.closeError;
          }
        },
        [&] {
          EXPECT_EQ(FileRegistryState()->files, nullptr);
          // No connection is left; the held environment stays.
          for (const ConnectionRecord* record : ConnectionRecords) EXPECT_EQ(record, nullptr);
          // Not more than before: a handle that an earlier run's pipe
          // left for the system to release may go in between (Wine).
          EXPECT_LE(PlatformOpenHandleCount(), handles);
          EXPECT_EQ(PlatformChildProcessCount(), children);
          // The server serves the next client.
          Outcome next = ReadRemoteFile();
          EXPECT_TRUE(next.Whole()) << next.openError << " " << next.readError << " " << next.closeError;
        }};
    return FaultLoop(scenario, 2000, seam);
  }

  TempDir net;
  std::string served = net.File("srv");
  vxtest::WindowsDir windows;
  std::unique_ptr<Vorndexd> server;
  int32_t held = 0;
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultsAgainstVorndexd,
                         testing::Values(Transport::kTcp, Transport::kLocal, Transport::kStdio), NameOf);

TEST_P(FaultsAgainstVorndexd, EachMemoryRequestFailsInTurn) { EXPECT_GT(Loop(kMemorySeam), 0); }

TEST_P(FaultsAgainstVorndexd, EachChannelCallFailsInTurn) {
  if (GetParam() == Transport::kTcp && !PlatformChannelSeamCoversSockets())
    GTEST_SKIP() << "this host's socket calls go to the system's Winsock, outside the seam";
  EXPECT_GT(Loop(kChannelSeam), 0);
}

}  // namespace
