#include "net/transports/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/localpipe.h"
#include "tests/net/transport_fixture.h"
#include "tests/support/peer.h"

namespace {

// A local pipe server:  pipe-server NAME INSTANCES MODE
//   echo   writes back whatever it reads, until the client closes
//   hold   reads until the client closes, writing nothing
//   bye    writes "bye" and ends the connection at once
//   quiet  reads one byte, then ends the connection without a word
// It prints NAME once clients can open it, and runs until its standard
// input ends.
void Session(PlatformLocalServer server, PlatformHandle connection, std::string mode) {
  char buffer[512];
  int32_t got = 0;
  if (mode == "bye") {
    PlatformLocalWrite(connection, "bye", 3);
  } else if (mode == "quiet") {
    PlatformLocalRead(connection, buffer, 1, &got);
  } else {
    while (PlatformLocalRead(connection, buffer, sizeof buffer, &got))
      if (mode == "echo" && !PlatformLocalWrite(connection, buffer, got)) break;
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
  std::thread accepting([server, mode] {
    for (;;) {
      PlatformHandle connection = PlatformLocalServerAccept(server);
      if (connection == PLATFORM_NO_HANDLE) break;
      std::thread(Session, server, connection, mode).detach();
    }
  });
  std::printf("%s\n", argv[1]);
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  PlatformLocalServerShutdown(server);
  accepting.join();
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
    for (int i = 0; i < 3; ++i) {
      char buffer[8];
      int32_t count = -1;
      EXPECT_EQ(LocalReceive(area, connection, buffer, sizeof buffer, &count), SQL_NO_DATA);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(Posted(), Texts{});
    }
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

// With every instance busy the connect waits for a free one: it fails when
// none is freed, and gets in when one is. (Two instances: on Windows a
// server of one has, for a moment after ending a connection, no instance at
// all, and a client finds no pipe then.)
TEST_F(LocalTest, BusyInstances) {
  std::string text = Serve("busy", 2, "hold");
  int32_t first = Connect(text);
  int32_t second = Connect(text);
  ASSERT_NE(first, 0) << ::testing::PrintToString(Posted());
  ASSERT_NE(second, 0) << ::testing::PrintToString(Posted());
  EXPECT_EQ(Connect(text), 0);
  EXPECT_EQ(Posted(), Texts{Error(CONNECT_ERROR + SystemText(PLATFORM_ERROR_SEM_TIMEOUT))});

  std::atomic<int32_t> third{-1};
  std::thread waiter([&] { third = LocalConnect(nullptr, environment, text.c_str(), SQL_NTS); });
  EXPECT_EQ(LocalDisconnect(area, first), SQL_SUCCESS);
  waiter.join();
  EXPECT_NE(third.load(), 0);
  EXPECT_EQ(LocalDisconnect(area, third), SQL_SUCCESS);
  EXPECT_EQ(LocalDisconnect(area, second), SQL_SUCCESS);
  EXPECT_EQ(Posted(), Texts{});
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
