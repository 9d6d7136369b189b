#include "net/transports/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/localpipe.h"
#include "tests/net/transport_fixture.h"
#include "tests/support/peer.h"

namespace {

// A local pipe server:  pipe-server NAME INSTANCES MODE
//   echo   writes back whatever it reads, until the client closes
//   hold   reads until the client closes, writing nothing
//   bye    writes "bye" and ends the connection at once
//   quiet  reads one byte, then ends the connection without a word
//   late   accepts no client before its first line of input, then echoes
// It prints NAME once clients can open it, runs until its standard input
// ends, and then prints "accepted N", the clients it accepted.
void Session(PlatformLocalServer server, PlatformHandle connection, std::string mode) {
  char buffer[512];
  int32_t got = 0;
  if (mode == "bye") {
    PlatformLocalWrite(connection, "bye", 3);
  } else if (mode == "quiet") {
    PlatformLocalRead(connection, buffer, 1, &got);
  } else {
    while (PlatformLocalRead(connection, buffer, sizeof buffer, &got))
      if (mode != "hold" && !PlatformLocalWrite(connection, buffer, got)) break;
  }
  PlatformLocalServerEnd(server, connection);
}

int PipeServerPeer(int argc, char** argv) {
  if (argc != 4) return 2;
  PlatformLocalServer server = PlatformLocalServerCreate(argv[1], std::atoi(argv[2]));
  if (server == nullptr) {
    std::printf("cannot serve %s: %u\n", argv[1], PlatformGetLastError());
    return 1;
  }
  std::string mode = argv[3];
  std::printf("%s\n", argv[1]);
  std::fflush(stdout);
  char line[64];
  bool go = mode != "late" || std::fgets(line, sizeof line, stdin) != nullptr;
  std::atomic<int> accepted{0};
  std::thread accepting([&] {
    while (go) {
      PlatformHandle connection = PlatformLocalServerAccept(server);
      if (connection == PLATFORM_NO_HANDLE) break;
      ++accepted;
      std::thread(Session, server, connection, mode).detach();
    }
  });
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  PlatformLocalServerShutdown(server);
  accepting.join();
  std::printf("accepted %d\n", accepted.load());
  PlatformLocalServerClose(server);
  std::fflush(nullptr);
  std::_Exit(0);
}
VX_PEER("pipe-server", PipeServerPeer);

const std::string CONNECT_ERROR = "Lokaler Verbindungsfehler (connect): ";

class LocalTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    environment = LocalInitEnv(area);
    ASSERT_NE(environment, 0);
    ASSERT_EQ(Posted(), Texts{});
  }
  void TearDown() override {
    if (environment != 0) {
      EXPECT_EQ(LocalFreeEnv(area, environment), SQL_SUCCESS);
    }
    EXPECT_EQ(LocalHandleTable.slots.load(), nullptr);
    peer.reset();
    TransportTest::TearDown();
  }
  // Starts a server peer and gives the connection string for it.
  std::string Serve(const char* tag, int instances, const char* mode) {
    std::string name = PlatformLocalPipeName(tag);
    peer = std::make_unique<RunningPeer>("pipe-server", std::vector<std::string>{name, std::to_string(instances), mode});
    EXPECT_TRUE(peer->Started());
    EXPECT_EQ(peer->FirstLine(), name);
    return "Protocol=Local;Path=" + name;
  }
  int32_t Connect(const std::string& text) {
    return LocalConnect(area, environment, text.c_str(), static_cast<int32_t>(text.size()));
  }
  // Receives until `wanted` bytes have come or a receive gives no data.
  std::string Receive(int32_t connection, size_t wanted) {
    std::string bytes;
    while (bytes.size() < wanted) {
      char buffer[64];
      int32_t count = -1;
      SqlReturn rc = LocalReceive(area, connection, buffer, sizeof buffer, &count);
      if (rc != SQL_SUCCESS) break;
      bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
  }
  // A receive finds the end of the data: no bytes, no diagnostic.
  void ExpectTheEnd(int32_t connection) {
    char buffer[8];
    int32_t count = -1;
    EXPECT_EQ(LocalReceive(area, connection, buffer, sizeof buffer, &count), SQL_NO_DATA);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Posted(), Texts{});
  }

  int32_t environment = 0;
  std::unique_ptr<RunningPeer> peer;
};

TEST_F(LocalTest, BytesCrossThePipeBothWays) {
  int32_t connection = Connect(Serve("echo", 2, "echo"));
  ASSERT_NE(connection, 0) << ::testing::PrintToString(Posted());
  EXPECT_EQ(LocalSend(area, connection, "hello", 5), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection, 5), "hello");
  // Less than a pipe's buffer: the server echoes while the client still
  // writes, and a write that waits for a reader would wait for ever.
  std::string big(4000, 'z');
  big[123] = '\0';
  EXPECT_EQ(LocalSend(area, connection, big.data(), static_cast<int32_t>(big.size())), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection, big.size()), big);
  EXPECT_EQ(Posted(), Texts{});
  EXPECT_EQ(LocalDisconnect(area, connection), SQL_SUCCESS);
  EXPECT_EQ(LocalDisconnect(area, connection), SQL_ERROR);
  EXPECT_EQ(Posted(), Texts{Error("Ung\xFC" "ltiges Handle")});
}

// The server's close is the end of the data, on this receive and on every
// later one, whether it came before the receive or while it waited.
TEST_F(LocalTest, TheServersCloseIsTheEnd) {
  for (const char* mode : {"bye", "quiet"}) {
    SCOPED_TRACE(mode);
    int32_t connection = Connect(Serve(mode, 1, mode));
    ASSERT_NE(connection, 0) << ::testing::PrintToString(Posted());
    if (std::string(mode) == "bye") {
      EXPECT_EQ(Receive(connection, 3), "bye");
    } else {
      EXPECT_EQ(LocalSend(area, connection, "q", 1), SQL_SUCCESS);
    }
    for (int i = 0; i < 3; ++i) ExpectTheEnd(connection);
    EXPECT_EQ(LocalDisconnect(area, connection), SQL_SUCCESS);
    peer.reset();
  }
}

TEST_F(LocalTest, ThePathIsTheLastOneAndUsedUnchanged) {
  std::string served = Serve("paths", 4, "echo");
  std::string name = peer->FirstLine();
  struct Row {
    std::string connectionString;
    bool opens;
  };
  const Row rows[] = {
      {"Path=" + name + "-not;Path=" + name, true},
      {"Path=" + name + ";Path=" + name + "-not", false},
      {"Path=" + name + ";path=" + name + "-not;PATH=x", true},
      {"Path=" + name + " ", true},  // trailing blanks are not part of a value
      {"Path=" + name + ";Path=", false},
      {"Protocol=Local", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.connectionString);
    int32_t connection = Connect(row.connectionString);
    Texts posted = Posted();
    if (row.opens) {
      EXPECT_NE(connection, 0);
      EXPECT_EQ(posted, Texts{});
      EXPECT_EQ(LocalDisconnect(area, connection), SQL_SUCCESS);
    } else {
      EXPECT_EQ(connection, 0);
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].rfind(Error(CONNECT_ERROR), 0), 0u) << posted[0];
      EXPECT_GT(posted[0].size(), Error(CONNECT_ERROR).size()) << "the system's text is missing";
    }
  }
  // A name no server holds.
  EXPECT_EQ(Connect("Path=" + name + "-not"), 0);
  EXPECT_EQ(Posted(), Texts{Error(CONNECT_ERROR + SystemText(PLATFORM_ERROR_FILE_NOT_FOUND))});
  // A failed connect leaves no handle taken.
  int32_t connection = Connect(served);
  EXPECT_EQ(connection, environment + 1);
  EXPECT_EQ(LocalDisconnect(area, connection), SQL_SUCCESS);
}

TEST_F(LocalTest, APathLongerThanTheTextIsCut) {
  std::string text = "Path=" + PlatformLocalPipeName("long") + std::string(1100, 'p');
  EXPECT_EQ(Connect(text), 0);
  Texts posted = Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], "01004|1|1|Daten wurden abgeschnitten ");
  EXPECT_EQ(posted[1].rfind(Error(CONNECT_ERROR), 0), 0u) << posted[1];
}

// With every instance busy the connect waits for a free one: when none is
// freed it fails after 5 seconds with nothing left open, and when one is
// it gets in. The server has not begun to accept: on Windows the one
// instance it made holds the first client, and the second is made by the
// accept; on POSIX its first clients fill its listener's queue, and the
// accepts make room. Waiting makes no connection of its own: the server
// accepts the clients that held it and the one that waited, no more.
TEST_F(LocalTest, BusyInstances) {
  std::string text = Serve("busy", 2, "late");
  std::string name = peer->FirstLine();
  std::vector<PlatformHandle> held;
  for (PlatformHandle pipe; held.size() < 16 && (pipe = PlatformLocalOpen(name.c_str(), 0)) != PLATFORM_NO_HANDLE;)
    held.push_back(pipe);
  ASSERT_EQ(PlatformGetLastError(), PLATFORM_ERROR_PIPE_BUSY);
  ASSERT_FALSE(held.empty());
  ASSERT_LT(held.size(), 16u);

  int32_t before = PlatformOpenHandleCount();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Connect(text), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Posted(), Texts{Error(CONNECT_ERROR + SystemText(PLATFORM_ERROR_SEM_TIMEOUT))});
  EXPECT_GE(waited, std::chrono::seconds(4)) << "the connect did not wait for a free instance";
  EXPECT_EQ(PlatformOpenHandleCount(), before);

  std::atomic<int32_t> third{-1};
  std::thread waiter([&] { third = LocalConnect(nullptr, environment, text.c_str(), SQL_NTS); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(third.load(), -1) << "the connect gave up without waiting";
  ASSERT_TRUE(peer->Tell("go"));
  waiter.join();
  ASSERT_NE(third.load(), 0);
  EXPECT_EQ(LocalSend(area, third, "in", 2), SQL_SUCCESS);
  EXPECT_EQ(Receive(third, 2), "in");
  EXPECT_EQ(LocalDisconnect(area, third), SQL_SUCCESS);
  for (PlatformHandle pipe : held) PlatformLocalClose(pipe);
  EXPECT_EQ(Posted(), Texts{});
  std::string rest = peer->Finish();
  size_t at = rest.rfind("accepted ");
  ASSERT_NE(at, std::string::npos) << rest;
  EXPECT_EQ(std::atoi(rest.c_str() + at + 9), static_cast<int>(held.size() + 1)) << rest;
}

// Where a local pipe is a Unix-domain socket at a path. (Skipped before
// anything is counted: GoogleTest's first skip on Windows opens handles of
// its own.)
class LocalSocketTest : public LocalTest {
 protected:
  void SetUp() override {
    if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "local pipes are not sockets on this host";
    LocalTest::SetUp();
  }
  void TearDown() override {
    if (!IsSkipped() || environment != 0) LocalTest::TearDown();
  }
};

// A server that knows nothing of this transport: systemd's activator
// listening on a Unix-domain socket and starting a program for each client
// with the connection as its standard input and output. "head -c N" writes
// back the first N bytes it reads and ends the connection: the client put
// exactly its own bytes on the socket, from the first one, and reads the
// server's close as the end.
TEST_F(LocalSocketTest, APlainUnixSocketServerGetsTheBytesAndNothingElse) {
  const char* activator = "/usr/bin/systemd-socket-activate";
  if (!FileExists(activator)) GTEST_SKIP() << "systemd-socket-activate is not installed";
  std::string bytes = std::string("VORNDEX", 8) + "StdIO";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  TempDir directory;
  std::string path = directory.File("plain.socket");
  auto server = RunningPeer::Program(std::string(activator) + " -l " + path + " --accept --inetd head -c " +
                                     std::to_string(bytes.size()));
  ASSERT_TRUE(server->Started());
  int32_t connection = Connect("Protocol=Local;Path=" + path);
  ASSERT_NE(connection, 0) << ::testing::PrintToString(Posted());
  EXPECT_EQ(LocalSend(area, connection, bytes.data(), static_cast<int32_t>(bytes.size())), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection, bytes.size() + 1), bytes);
  ExpectTheEnd(connection);
  EXPECT_EQ(LocalDisconnect(area, connection), SQL_SUCCESS);
}

// What is not a listening stream socket fails the connect at once.
TEST_F(LocalSocketTest, APathThatIsNoServerFailsAtOnce) {
  TempDir directory;
  ASSERT_TRUE(WriteBytes(directory.File("file"), "data"));
  std::string left = PlatformLocalPipeName("left-behind");
  PlatformLocalServer gone = PlatformLocalServerCreate(left.c_str(), 1);
  ASSERT_NE(gone, nullptr);
  // A socket file whose listener is gone: a server's close removes only
  // the file it made where it made it, so one moved aside stays behind.
  std::string moved = directory.File("left.socket");
  ASSERT_EQ(std::rename(left.c_str(), moved.c_str()), 0);
  PlatformLocalServerClose(gone);
  for (const std::string& path : {directory.File("missing"), directory.File("file"), directory.Path(), moved}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect("Path=" + path), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Posted(), Texts{Error(CONNECT_ERROR + SystemText(PLATFORM_ERROR_FILE_NOT_FOUND))});
  }
}

TEST_F(LocalTest, AFullTableOpensNothing) {
  std::string text = Serve("full", 1, "hold");
  while (HandleAlloc(nullptr, &LocalHandleTable) != 0) {
  }
  int32_t before = PlatformOpenHandleCount();
  EXPECT_EQ(Connect(text), 0);
  EXPECT_EQ(Posted(), Texts{Error("Keine freien Handles mehr verf\xFC" "gbar")});
  EXPECT_EQ(PlatformOpenHandleCount(), before);
}

// Freeing an environment closes its connections and listeners, and only
// its own.
TEST_F(LocalTest, FreeingTheEnvironmentClosesWhatItOwns) {
  std::string text = Serve("free", 4, "echo");
  int32_t other = LocalInitEnv(area);
  ASSERT_NE(other, 0);
  int32_t kept = LocalConnect(area, other, text.c_str(), SQL_NTS);
  ASSERT_NE(kept, 0);
  ASSERT_NE(Connect(text), 0);
  ASSERT_NE(Connect(text), 0);
  // A listener, as a server side of this transport would record one.
  int32_t listener = HandleAlloc(area, &LocalHandleTable);
  auto* header = static_cast<HandleHeader*>(HandleSlot(area, &LocalHandleTable, listener));
  header->kind = HANDLE_LISTENER;
  header->parent = static_cast<uint16_t>(environment);
  int32_t served = HandleAlloc(area, &LocalHandleTable);
  header = static_cast<HandleHeader*>(HandleSlot(area, &LocalHandleTable, served));
  header->kind = HANDLE_CONNECTION;
  header->parent = static_cast<uint16_t>(listener);
  EXPECT_EQ(LocalCloseListener(area, listener), SQL_SUCCESS);
  EXPECT_EQ(HandleValid(area, &LocalHandleTable, listener), 1);  // closed, still allocated
  EXPECT_EQ(HandleValid(area, &LocalHandleTable, served), 1);
  char buffer[4];
  int32_t count = -1;
  EXPECT_EQ(LocalReceive(area, served, buffer, 4, &count), SQL_NO_DATA);  // closed: the end, nothing read
  EXPECT_EQ(count, 0);
  DiagClear(area);
  EXPECT_EQ(LocalCloseListener(area, kept), SQL_ERROR);
  EXPECT_EQ(Posted(), Texts{Error("Ung\xFC" "ltiger Handle Typ")});

  EXPECT_EQ(LocalFreeEnv(area, environment), SQL_SUCCESS);
  EXPECT_EQ(HandleValid(area, &LocalHandleTable, listener), 0);
  EXPECT_EQ(HandleValid(area, &LocalHandleTable, served), 0);
  environment = other;
  EXPECT_EQ(LocalSend(area, kept, "on", 2), SQL_SUCCESS);
  EXPECT_EQ(Receive(kept, 2), "on");
  EXPECT_EQ(Posted(), Texts{});
}

// A shut-down server answers the accept that waits and every later one at
// once, and stays until closed: a thread accepting in a loop ends by itself
// and can be joined before the server goes.
TEST(LocalServerShutdown, EndsEveryAcceptUntilTheClose) {
  std::string name = PlatformLocalPipeName("shutdown");
  PlatformLocalServer server = PlatformLocalServerCreate(name.c_str(), 2);
  ASSERT_NE(server, nullptr);
  std::atomic<int> ended{0};
  std::thread accepting([&] {
    while (PlatformLocalServerAccept(server) != PLATFORM_NO_HANDLE) {
    }
    ended = 1;
  });
  PlatformLocalServerShutdown(server);
  accepting.join();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(PlatformLocalServerAccept(server), PLATFORM_NO_HANDLE);
  EXPECT_EQ(PlatformLocalServerAccept(server), PLATFORM_NO_HANDLE);
  PlatformLocalServerClose(server);
}

}  // namespace
