// vorndexd started by a service manager that opened its listening sockets:
// the sockets handed over (LISTEN_FDS, LISTEN_PID) are served as the
// server's own, by hand from a parent that execs the server and through
// systemd's own activator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/listen.h"
#include "platform/thread.h"
#include "tests/server/client.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

// A service manager by hand: opens a TCP listener on the port `argv[1]` (0:
// a free one), then becomes `argv[2]` (vorndexd) with the rest of the
// arguments, handing it the listener as descriptor 3.
int HandSocketPeer(int argc, char** argv) {
  if (argc < 3) return 2;
  PlatformListener listener = PlatformTcpListen("127.0.0.1", std::atoi(argv[1]));
  if (listener == nullptr) return 3;
  std::vector<const char*> arguments(argv + 2, argv + argc);
  arguments.push_back(nullptr);
  PlatformExecWithListeners(argv[2], arguments.data(), {listener});
  std::printf("exec failed: %u\n", PlatformGetLastError());
  return 3;
}
VX_PEER("hand-socket", HandSocketPeer);

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PlatformHasSocketActivation()) GTEST_SKIP() << "no socket activation on this host";
    ASSERT_TRUE(WriteBytes(root_.File("a.txt"), "first line\nsecond line\n"));
  }
  // Opens a.txt on the client and reads its first line.
  static void ExpectServed(RawClient* client) { ExpectFirstLine(client, "a.txt", "first line\n"); }
  TempDir root_;
};

// The handed socket replaces the default listener, serves beside the
// listeners the command line names, and serves a --tcp that names its own
// address (the socket unit and the service's settings agreeing on a port)
// instead of that --tcp being refused as a port in use.
TEST_F(ActivationTest, AHandedSocketIsServedAsTheServersOwn) {
  const int32_t free = FreeTcpPort();
  ASSERT_NE(0, free);
  std::string port = std::to_string(free);
  struct Row {
    std::string handedPort;
    std::vector<std::string> extra;
    size_t listeners;
  } rows[] = {{"0", {}, 1}, {"0", {"--tcp", "0"}, 2}, {port, {"--tcp", "127.0.0.1:" + port}, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.listeners);
    std::vector<std::string> arguments{"--root", root_.Path()};
    arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
    Vorndexd server({SelfPath(), "--peer=hand-socket", row.handedPort}, arguments);
    ASSERT_TRUE(server.WaitListening(row.listeners));
    for (const std::string& listening : server.Listening()) {
      SCOPED_TRACE(listening);
      ASSERT_EQ(0u, listening.rfind("tcp 127.0.0.1:", 0));
      RawClient client(std::atoi(listening.substr(listening.rfind(':') + 1).c_str()));
      ExpectServed(&client);
    }
    ASSERT_TRUE(server.Stop());
    std::string errors;
    EXPECT_EQ(0, server.Wait(&errors));
    EXPECT_NE(std::string::npos, errors.find("stopped")) << errors;
    EXPECT_EQ(row.listeners, server.Listening().size()) << errors;
  }
}

// systemd's activator listens on a Unix-domain socket, execs the server at
// the first client, and that client is served on the inherited socket.
TEST_F(ActivationTest, ServesTheSocketOfSystemdSocketActivate) {
  const char* activator = "/usr/bin/systemd-socket-activate";
  if (!FileExists(activator)) GTEST_SKIP() << "systemd-socket-activate is not installed";
  std::string path = root_.File("vorndexd.socket");
  Vorndexd server({activator, "-l", path}, {"--root", root_.Path()});
  ASSERT_TRUE(server.Started());
  // The activator makes the socket before it starts anything; a client
  // connects as soon as it exists and waits in its backlog.
  auto client = std::make_unique<RawClient>(path);
  for (int attempt = 0; attempt < 1000 && !client->Connected(); ++attempt) {
    PlatformSleepMilliseconds(10);
    client = std::make_unique<RawClient>(path);
  }
  ExpectServed(client.get());
  ASSERT_TRUE(server.WaitListening());
  EXPECT_EQ("local " + path, server.Listening()[0]);
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(0, server.Wait());
  EXPECT_TRUE(std::filesystem::exists(path));  // the socket is the activator's: left in place
}

// An activator that accepts and hands over each connection (a unit with
// Accept=yes) gives the server a socket it cannot listen on: refused with a
// message, not served as a listener.
TEST_F(ActivationTest, AHandedConnectionIsRefusedWithAMessage) {
  const char* activator = "/usr/bin/systemd-socket-activate";
  if (!FileExists(activator)) GTEST_SKIP() << "systemd-socket-activate is not installed";
  std::string path = root_.File("vorndexd.socket");
  Vorndexd server({activator, "--accept", "-l", path}, {"--root", root_.Path()});
  ASSERT_TRUE(server.Started());
  // Each connection starts a server here, so one client only, once the
  // activator has its socket.
  for (int attempt = 0; attempt < 1000 && !std::filesystem::exists(path); ++attempt) PlatformSleepMilliseconds(10);
  // The activator accepts the client; the server it starts for it
  // refuses the connection handed over, unserved.
  RawClient client(path);
  ASSERT_TRUE(client.Connected());
  EXPECT_TRUE(client.Ended());
  ASSERT_TRUE(server.Stop());
  std::string errors;
  server.Wait(&errors);
  EXPECT_NE(std::string::npos, errors.find("handed descriptor 3 is not listening")) << errors;
}

}  // namespace
