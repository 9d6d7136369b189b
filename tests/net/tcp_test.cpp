#include "net/transports/tcp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/winsock.h"
#include "runtime/diag.h"
#include "tests/support/peer.h"
#include "tests/support/services.h"
#include "tests/support/support.h"

namespace {

// --- the server peers, on the same Winsock entry points as the transport --

struct PeerWinsock {
  PlatformModule module = nullptr;
  WinsockStartupFn startup = nullptr;
  WinsockSocketFn socket = nullptr;
  WinsockBindFn bind = nullptr;
  WinsockListenFn listen = nullptr;
  WinsockAcceptFn accept = nullptr;
  WinsockRecvFn recv = nullptr;
  WinsockSendFn send = nullptr;
  WinsockSelectFn select = nullptr;
  WinsockCloseSocketFn closesocket = nullptr;
  WinsockGetSockNameFn getsockname = nullptr;

  template <class Function>
  void Find(Function* function, const char* name) {
    *function = reinterpret_cast<Function>(PlatformGetProcAddress(module, name));
  }
  bool Load() {
    module = PlatformLoadLibrary("WS2_32.DLL");
    if (module == nullptr) return false;
    Find(&startup, "WSAStartup");
    Find(&socket, "socket");
    Find(&bind, "bind");
    Find(&listen, "listen");
    Find(&accept, "accept");
    Find(&recv, "recv");
    Find(&send, "send");
    Find(&select, "select");
    Find(&closesocket, "closesocket");
    Find(&getsockname, "getsockname");
    WinsockData data{};
    return startup != nullptr && socket != nullptr && bind != nullptr && listen != nullptr && accept != nullptr &&
           recv != nullptr && send != nullptr && select != nullptr && closesocket != nullptr &&
           getsockname != nullptr && startup(WINSOCK_VERSION_2_2, &data) == 0;
  }
};

uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }

// 127.0.0.1 in network byte order.
uint32_t Loopback() {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// A peer gives up on a client that does not come within this many seconds,
// so that a failing test never leaves it waiting for ever.
constexpr int32_t PEER_ACCEPT_LIMIT = 20;

// Listens on 127.0.0.1 at a port of the system's choosing, prints the port,
// and serves `argv[1]` connections (default 1) one after the other: "echo"
// sends back what it reads until the client closes, "close" closes at once.
int ServeTcp(int argc, char** argv, bool echo) {
  PeerWinsock ws;
  if (!ws.Load()) return 3;
  int connections = argc > 1 ? std::atoi(argv[1]) : 1;
  WinsockSocket listener = ws.socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0);
  WinsockSockAddrIn address{};
  address.sin_family = WINSOCK_AF_INET;
  address.sin_addr = Loopback();
  int length = sizeof address;
  if (listener == WINSOCK_INVALID_SOCKET || ws.bind(listener, &address, sizeof address) != 0 ||
      ws.listen(listener, 16) != 0 || ws.getsockname(listener, &address, &length) != 0)
    return 4;
  std::printf("%d\n", Swap16(address.sin_port));
  std::fflush(stdout);
  for (int served = 0; served < connections; ++served) {
    WinsockFdSet waiting{};
    waiting.fd_count = 1;
    waiting.fd_array[0] = listener;
    WinsockTimeval limit{PEER_ACCEPT_LIMIT, 0};
    if (ws.select(0, &waiting, nullptr, nullptr, &limit) != 1) return 5;
    WinsockSocket client = ws.accept(listener, nullptr, nullptr);
    if (client == WINSOCK_INVALID_SOCKET) return 6;
    char buffer[4096];
    int got;
    while (echo && (got = ws.recv(client, buffer, sizeof buffer, 0)) > 0)
      if (ws.send(client, buffer, got, 0) != got) break;
    ws.closesocket(client);
  }
  ws.closesocket(listener);
  return 0;
}

int EchoPeer(int argc, char** argv) { return ServeTcp(argc, argv, true); }
int ClosePeer(int argc, char** argv) { return ServeTcp(argc, argv, false); }
VX_PEER("tcp-echo", EchoPeer);
VX_PEER("tcp-close", ClosePeer);

// --- helpers -------------------------------------------------------------

const std::string EXHAUSTED = "Keine freien Handles mehr verf\xFC" "gbar";
const std::string INVALID = "Ung\xFC" "ltiges Handle";
const std::string KIND = "Ung\xFC" "ltiger Handle Typ";
const std::string TIMEOUT = "Timeout beim Warten auf Daten erreicht";
const std::string CONNECT_ERROR = "TCP Verbindungsfehler (connect): ";

std::vector<std::string> Messages(DiagArea* area) {
  std::vector<std::string> out;
  for (auto* r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr)); r != nullptr;
       r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_NEXT, nullptr)))
    out.push_back(std::string(r->sqlState) + " " + r->message);
  return out;
}

std::string Joined(DiagArea* area) {
  std::string all;
  for (const std::string& message : Messages(area)) all += "[" + message + "]";
  return all;
}

// A message "HY000 TCP Verbindungsfehler <label><number>" with a number.
bool IsWinsockError(const std::string& message, const std::string& label) {
  std::string prefix = "HY000 TCP Verbindungsfehler " + label;
  if (message.compare(0, prefix.size(), prefix) != 0 || message.size() == prefix.size()) return false;
  return message.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Each test starts and ends with no TCP environment, and leaves as many
// descriptors or handles open as it found.
class TcpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first load of Winsock, its first connection and name lookup, and
    // the first peers started may leave handles of the system's and the
    // runtime's own for the rest of the process (Windows); they are not the
    // tests' to count. So a whole round is made first, and the library is
    // held for the whole run: Wine keeps a thread's wait event of a loaded
    // Winsock until the thread ends, and leaves it behind when the library
    // is unloaded under it.
    static PlatformModule held = PlatformLoadLibrary("WS2_32.DLL");
    (void)held;
    for (int round = 0; round < 2; ++round) {
      PeerServer peer("tcp-echo", {"1"});
      int32_t env = TcpInitEnv(nullptr);
      std::string target = "Host=127.0.0.1;Port=" + peer.FirstLine();
      int32_t connection = TcpConnect(nullptr, env, target.c_str(), SQL_NTS);
      char buffer[4];
      TcpSend(nullptr, connection, "x", 1);
      TcpReceive(nullptr, connection, buffer, sizeof buffer, nullptr);
      TcpConnect(nullptr, env, "Host=no-such-host.invalid;Port=no-such-service", SQL_NTS);
      TcpFreeEnv(nullptr, env);
    }
    SettleThreadsRuntime();
    // The owner of the start-up box: user32, loaded on first use.
    PlatformGetDesktopWindow();
  }
  // The area is made after the count and destroyed before it: its heap's
  // mutex is a handle on Windows.
  void SetUp() override {
    openBefore = PlatformOpenHandleCount();
    ASSERT_GE(openBefore, 0);
    handlesBefore = PlatformOpenHandleList();
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
  }
  void TearDown() override {
    DiagDestroy(area);
    EXPECT_EQ(TcpHandleTable.slots.load(), nullptr) << "an environment was left";
    EXPECT_EQ(PlatformOpenHandleCount(), openBefore)
        << "something was left open; " << HandlesChangedSince(handlesBefore);
  }
  // A fresh area for the next step.
  void Renew() {
    DiagDestroy(area);
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
  }
  // Sends `text` and reads it back in one receive.
  void EchoOnce(int32_t connection, const std::string& text) {
    EXPECT_EQ(TcpSend(area, connection, text.data(), static_cast<int32_t>(text.size())), SQL_SUCCESS) << Joined(area);
    char buffer[64];
    int32_t count = -5;
    EXPECT_EQ(TcpReceive(area, connection, buffer, sizeof buffer, &count), SQL_SUCCESS) << Joined(area);
    ASSERT_EQ(count, static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), text);
  }

  DiagArea* area = nullptr;
  int32_t openBefore = -1;
  std::vector<std::string> handlesBefore;
};

TEST_F(TcpTest, DottedAddressAndNumericPortCarryBytesUnchanged) {
  PeerServer peer("tcp-echo", {"1"});
  ASSERT_FALSE(peer.FirstLine().empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0) << Joined(area);
  std::string target = "Host=127.0.0.1;Port=" + peer.FirstLine();
  int32_t connection = TcpConnect(area, env, target.c_str(), SQL_NTS);
  ASSERT_NE(connection, 0) << Joined(area);
  EchoOnce(connection, std::string("a\0b\r\n\xFF", 6));
  EchoOnce(connection, "second");
  EXPECT_EQ(TcpDisconnect(area, connection), SQL_SUCCESS);
  EXPECT_TRUE(Messages(area).empty()) << Joined(area);
  // The handle is gone: a second disconnect fails in the handle check.
  EXPECT_EQ(TcpDisconnect(area, connection), SQL_ERROR);
  EXPECT_EQ(Messages(area), std::vector<std::string>{"HY000 " + INVALID});
  EXPECT_EQ(TcpFreeEnv(area, env), SQL_ERROR);  // the area still ranks the error
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

// Which target a connection string names: rows that reach the echo peer
// (whose port stands for "{port}") and rows that fail.
struct ResolveRow {
  const char* text;
  bool connects;
  const char* label;  // the failure's call label
};

std::string WithPort(const char* text, const std::string& port) {
  std::string out = text;
  size_t at;
  while ((at = out.find("{port}")) != std::string::npos) out.replace(at, 6, port);
  while ((at = out.find("{port+65536}")) != std::string::npos)
    out.replace(at, 12, std::to_string(std::stoi(port) + 65536));
  while ((at = out.find("{long}")) != std::string::npos) out.replace(at, 6, std::string(128, 'h'));
  return out;
}

TEST_F(TcpTest, ConnectionStringPicksHostAndPort) {
  const ResolveRow rows[] = {
      {"Host=127.0.0.1;Port={port}", true, nullptr},
      {"ServerName=127.0.0.1;Port={port}", true, nullptr},
      {"Host=127.0.0.1;ServerName=no-such-host.invalid;Port={port}", true, nullptr},
      {"ServerName=no-such-host.invalid;Host=127.0.0.1;Port={port}", true, nullptr},
      {"ServerName=127.0.0.1;ServerName=no-such-host.invalid;Port={port}", true, nullptr},
      {"Host=no-such-host.invalid;Host=127.0.0.1;Port={port}", true, nullptr},
      {"host=no-such-host.invalid;Host=127.0.0.1;Port={port}", true, nullptr},
      {"Host=127.0.0.1;Port=1;Port={port};ReceiveTimeout=-1", true, nullptr},
      {"Host=127.0.0.1;Port={port+65536};ReceiveTimeout=abc", true, nullptr},
      {"Host=127.0.0.1;Host=no-such-host.invalid;Port={port}", false, "(connect): "},
      {"Host=127.0.0.1;Port=no-such-service", false, "(connect): "},
      {"Host=127.0.0.1;Port=0", false, "(connect): "},
      {"Host=127.0.0.1;Port=-5", false, "(connect): "},
      {"Host={long};Port={port}", false, "(connect): "},
      {"Host=127.0.0.1;Port={long}", false, "(connect): "},
  };
  int connecting = 0;
  for (const ResolveRow& row : rows) connecting += row.connects ? 1 : 0;
  PeerServer peer("tcp-echo", {std::to_string(connecting)});
  ASSERT_FALSE(peer.FirstLine().empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  for (const ResolveRow& row : rows) {
    std::string text = WithPort(row.text, peer.FirstLine());
    SCOPED_TRACE(text);
    Renew();
    int32_t connection = TcpConnect(area, env, text.c_str(), SQL_NTS);
    if (row.connects) {
      ASSERT_NE(connection, 0) << Joined(area);
      EchoOnce(connection, "x");
      EXPECT_EQ(TcpDisconnect(area, connection), SQL_SUCCESS);
      EXPECT_TRUE(Messages(area).empty()) << Joined(area);
    } else {
      EXPECT_EQ(connection, 0);
      std::vector<std::string> messages = Messages(area);
      ASSERT_EQ(messages.size(), 1u) << Joined(area);
      EXPECT_TRUE(IsWinsockError(messages[0], row.label)) << messages[0];
    }
  }
  Renew();
  EXPECT_EQ(TcpFreeEnv(area, env), SQL_SUCCESS);
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

TEST_F(TcpTest, RefusedConnectionNamesWinsockError) {
  std::string port;
  {
    PeerServer gone("tcp-close", {"0"});
    port = gone.FirstLine();
  }
  ASSERT_FALSE(port.empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  std::string text = "Host=127.0.0.1;Port=" + port;
  EXPECT_EQ(TcpConnect(area, env, text.c_str(), SQL_NTS), 0);
  EXPECT_EQ(Messages(area), std::vector<std::string>{"HY000 " + CONNECT_ERROR + std::to_string(WSAECONNREFUSED)});
  TcpFreeEnv(nullptr, env);
}

// The port of the service "vorndex" (or any name given as "Port") comes
// from the services database, which the test fills.
class TcpServicesTest : public TcpTest {
 protected:
  void SetUp() override {
    // The sandbox is made first: its own files are not the test's to count.
    if (sandbox.Relocated()) {
      const char* before = std::getenv("VORNDEX_WINDIR");
      hadWindir = before != nullptr;
      if (hadWindir) savedWindir = before;
      PlatformSetEnvironment("VORNDEX_WINDIR", sandbox.Directory().c_str());
    }
    TcpTest::SetUp();
  }
  void TearDown() override {
    TcpTest::TearDown();
    if (sandbox.Relocated()) PlatformSetEnvironment("VORNDEX_WINDIR", hadWindir ? savedWindir.c_str() : nullptr);
  }
  ServicesSandbox sandbox;
  bool hadWindir = false;
  std::string savedWindir;
};

TEST_F(TcpServicesTest, DefaultServiceAndServiceNames) {
  PeerServer peer("tcp-echo", {"2"});
  ASSERT_FALSE(peer.FirstLine().empty());
  const std::string& port = peer.FirstLine();
  sandbox.Fill(("echo  7/tcp\nvorndex  " + port + "/tcp  vx-alias  # the server\nvx-named  " + port +
                "/tcp\nvorndex  1/udp\n")
                   .c_str());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  for (const char* text : {"Host=127.0.0.1", "Host=127.0.0.1;Port=vx-named"}) {
    SCOPED_TRACE(text);
    Renew();
    int32_t connection = TcpConnect(area, env, text, SQL_NTS);
    ASSERT_NE(connection, 0) << Joined(area);
    EchoOnce(connection, "svc");
    TcpDisconnect(area, connection);
  }
  // Without the entry the default service cannot be found.
  sandbox.Fill("echo  7/tcp\nvorndex  1/udp\n");
  Renew();
  EXPECT_EQ(TcpConnect(area, env, "Host=127.0.0.1", SQL_NTS), 0);
  std::vector<std::string> messages = Messages(area);
  ASSERT_EQ(messages.size(), 1u) << Joined(area);
  EXPECT_TRUE(IsWinsockError(messages[0], "(connect): ")) << messages[0];
  TcpFreeEnv(area, env);
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

TEST_F(TcpTest, ReceiveTimeoutLeavesConnectionUsable) {
  PeerServer peer("tcp-echo", {"1"});
  ASSERT_FALSE(peer.FirstLine().empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  std::string text = "Host=127.0.0.1;Port=" + peer.FirstLine() + ";ReceiveTimeout=2";
  int32_t connection = TcpConnect(area, env, text.c_str(), SQL_NTS);
  ASSERT_NE(connection, 0) << Joined(area);
  // The echo peer writes only what it was sent: nothing yet.
  char buffer[16];
  int32_t count = -5;
  EXPECT_EQ(TcpReceive(area, connection, buffer, sizeof buffer, &count), SQL_ERROR);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Messages(area), std::vector<std::string>{"HY000 " + TIMEOUT});
  Renew();
  EchoOnce(connection, "still there");
  EXPECT_TRUE(Messages(area).empty()) << Joined(area);
  TcpFreeEnv(area, env);
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

TEST_F(TcpTest, OrderlyEndOnEveryLaterReceive) {
  PeerServer peer("tcp-close", {"1"});
  ASSERT_FALSE(peer.FirstLine().empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  std::string text = "Host=127.0.0.1;Port=" + peer.FirstLine();
  int32_t connection = TcpConnect(area, env, text.c_str(), SQL_NTS);
  ASSERT_NE(connection, 0) << Joined(area);
  for (int call = 0; call < 3; ++call) {
    char buffer[16];
    int32_t count = -5;
    EXPECT_EQ(TcpReceive(area, connection, buffer, sizeof buffer, &count), SQL_NO_DATA) << call;
    EXPECT_EQ(count, 0);
  }
  EXPECT_TRUE(Messages(area).empty()) << Joined(area);
  TcpDisconnect(area, connection);
  TcpFreeEnv(area, env);
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

TEST_F(TcpTest, NoFreeHandleClosesTheNewSocket) {
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  int32_t open = PlatformOpenHandleCount();
  std::vector<int32_t> taken;
  for (int32_t handle; (handle = HandleAlloc(nullptr, &TcpHandleTable)) != 0;) taken.push_back(handle);
  EXPECT_EQ(taken.size(), static_cast<size_t>(HANDLE_COUNT - 1));
  EXPECT_EQ(TcpConnect(area, env, "Host=127.0.0.1;Port=1", SQL_NTS), 0);
  EXPECT_EQ(Messages(area), std::vector<std::string>{"HY000 " + EXHAUSTED});
  EXPECT_EQ(PlatformOpenHandleCount(), open);
  for (int32_t handle : taken) HandleFree(nullptr, &TcpHandleTable, handle);
  TcpFreeEnv(nullptr, env);
}

TEST_F(TcpTest, HandleChecks) {
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  char buffer[4];
  int32_t count = 77;
  EXPECT_EQ(TcpReceive(area, env, buffer, sizeof buffer, &count), SQL_ERROR);
  EXPECT_EQ(count, 77) << "a failed check leaves the count alone";
  EXPECT_EQ(TcpSend(area, 0, "x", 1), SQL_ERROR);
  EXPECT_EQ(TcpCloseListener(area, env), SQL_ERROR);
  EXPECT_EQ(TcpConnect(area, 501, "Host=127.0.0.1;Port=1", SQL_NTS), 0);
  EXPECT_EQ(Messages(area), (std::vector<std::string>{"HY000 " + KIND, "HY000 " + INVALID, "HY000 " + INVALID,
                                                      "HY000 " + KIND, "HY000 " + INVALID, "HY000 " + INVALID}));
  Renew();
  EXPECT_EQ(TcpFreeEnv(area, env), SQL_SUCCESS);
  // With no environment left, the table is gone.
  EXPECT_EQ(TcpConnect(area, env, "Host=127.0.0.1;Port=1", SQL_NTS), 0);
  EXPECT_EQ(Messages(area).size(), 2u) << Joined(area);
}

// A listener and a connection it accepted, set up as a serving side would:
// closing the listener closes both sockets and keeps the handles; freeing
// the environment frees them, while another environment keeps the table.
TEST_F(TcpTest, ListenerClosingAndEnvironmentRelease) {
  int32_t other = TcpInitEnv(area);
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(other, 0);
  ASSERT_NE(env, 0);
  PlatformModule module = PlatformLoadLibrary("WS2_32.DLL");
  ASSERT_NE(module, nullptr);
  auto makeSocket = reinterpret_cast<WinsockSocketFn>(PlatformGetProcAddress(module, "socket"));
  ASSERT_NE(makeSocket, nullptr);
  int32_t open = PlatformOpenHandleCount();
  int32_t listener = HandleAlloc(area, &TcpHandleTable);
  int32_t accepted = HandleAlloc(area, &TcpHandleTable);
  auto* listenerRecord = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, listener);
  auto* acceptedRecord = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, accepted);
  ASSERT_NE(listenerRecord, nullptr);
  ASSERT_NE(acceptedRecord, nullptr);
  *listenerRecord = TcpHandleRecord{HANDLE_LISTENER, static_cast<uint16_t>(env),
                                    makeSocket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0), 0, 0};
  *acceptedRecord = TcpHandleRecord{HANDLE_CONNECTION, static_cast<uint16_t>(listener),
                                    makeSocket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0), 0, 0};
  ASSERT_NE(listenerRecord->sock, WINSOCK_INVALID_SOCKET);
  ASSERT_NE(acceptedRecord->sock, WINSOCK_INVALID_SOCKET);

  EXPECT_EQ(TcpCloseListener(area, listener), SQL_SUCCESS);
  for (TcpHandleRecord* record : {listenerRecord, acceptedRecord}) {
    EXPECT_EQ(record->closed, 1);
    EXPECT_EQ(record->sock, WINSOCK_INVALID_SOCKET);
  }
  EXPECT_EQ(PlatformOpenHandleCount(), open);
  // A closed connection reads as ended and takes no sends.
  char buffer[4];
  int32_t count = -5;
  EXPECT_EQ(TcpReceive(area, accepted, buffer, sizeof buffer, &count), SQL_NO_DATA);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(TcpSend(area, accepted, "x", 1), SQL_NO_DATA);
  EXPECT_TRUE(Messages(area).empty()) << Joined(area);

  EXPECT_EQ(TcpFreeEnv(area, env), SQL_NO_DATA);
  EXPECT_EQ(HandleValid(area, &TcpHandleTable, listener), 0);
  EXPECT_EQ(HandleValid(area, &TcpHandleTable, accepted), 0);
  EXPECT_EQ(HandleValid(area, &TcpHandleTable, other), 1);
  PlatformFreeLibrary(module);
  TcpFreeEnv(area, other);
}

// A receive waiting without limit in one thread while another closes the
// connection (as a listener's close does, which keeps the handles) ends as
// the end of the data, not as an error.
TEST_F(TcpTest, CloseWakesAWaitingReceive) {
  PeerServer peer("tcp-echo", {"1"});
  ASSERT_FALSE(peer.FirstLine().empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  std::string text = "Host=127.0.0.1;Port=" + peer.FirstLine();
  int32_t connection = TcpConnect(area, env, text.c_str(), SQL_NTS);
  ASSERT_NE(connection, 0) << Joined(area);
  int32_t listener = HandleAlloc(area, &TcpHandleTable);
  auto* listenerRecord = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, listener);
  ASSERT_NE(listenerRecord, nullptr);
  *listenerRecord = TcpHandleRecord{HANDLE_LISTENER, static_cast<uint16_t>(env), WINSOCK_INVALID_SOCKET, 0, 0};
  HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, connection)->parent = static_cast<uint16_t>(listener);

  // The close comes from another thread; the receive waits on this one,
  // whose Winsock state the suite has set up.
  DiagArea* closeArea = DiagCreate(nullptr);
  ASSERT_NE(closeArea, nullptr);
  SqlReturn closed = SQL_ERROR;
  std::thread closer([&] { closed = TcpCloseListener(closeArea, listener); });
  char buffer[16];
  EXPECT_EQ(TcpReceive(area, connection, buffer, sizeof buffer, nullptr), SQL_NO_DATA);
  closer.join();
  EXPECT_EQ(closed, SQL_SUCCESS);
  EXPECT_TRUE(Messages(area).empty()) << Joined(area);
  DiagDestroy(closeArea);
  Renew();
  EXPECT_EQ(TcpFreeEnv(area, env), SQL_SUCCESS);
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

// Out of memory while the connection string is read: each failing request
// in turn gives 0 with "HY001" posted and leaves nothing open, never a
// connection to another target; past the last request, the connection.
TEST_F(TcpTest, OutOfMemoryWhileResolvingLeavesNothingOpen) {
  PeerServer peer("tcp-echo", {"1"});
  ASSERT_FALSE(peer.FirstLine().empty());
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  int32_t open = PlatformOpenHandleCount();
  std::string text = "Host=127.0.0.1;ServerName=elsewhere;Port=" + peer.FirstLine() + ";ReceiveTimeout=5";
  int32_t connection = 0;
  for (int nth = 1; nth < 50 && connection == 0; ++nth) {
    SCOPED_TRACE(nth);
    Renew();
    PlatformFailMemoryRequest(nth);
    connection = TcpConnect(area, env, text.c_str(), SQL_NTS);
    bool failed = PlatformFailedMemoryRequests() > 0;
    PlatformFailMemoryRequest(0);
    EXPECT_EQ(connection != 0, !failed) << Joined(area);
    if (connection == 0) {
      // Out of memory shows in the area as its mark and the error code.
      EXPECT_TRUE(failed);
      EXPECT_EQ(area->outOfMemory, -1) << Joined(area);
      EXPECT_EQ(DiagReturnCode(area), SQL_ERROR);
      EXPECT_EQ(PlatformOpenHandleCount(), open);
    }
  }
  ASSERT_NE(connection, 0);
  EchoOnce(connection, "whole");
  Renew();
  EXPECT_EQ(TcpFreeEnv(area, env), SQL_SUCCESS);
  EXPECT_EQ(peer.Finish().exitCode, 0);
}

// --- loading Winsock, through fake modules -----------------------------

// What the fake WSAStartup and WSACleanup saw, and how often the fake
// start-up refuses before it lets the real one start.
struct StartupLog {
  int calls = 0;
  int refusals = 0;
  uint16_t versions[4] = {};
  int cleanups = 0;
};
StartupLog startupLog;
WinsockStartupFn realStartup = nullptr;
WinsockCleanupFn realCleanup = nullptr;
WinsockSetLastErrorFn realSetLastError = nullptr;

// Winsock's "network subsystem not ready".
constexpr int WSASYSNOTREADY = 10091;
constexpr uint16_t FAKE_HIGH_VERSION = 0x0101;

int PLATFORM_WINSOCK_API FakeStartup(uint16_t version, WinsockData* data) {
  if (startupLog.calls < 4) startupLog.versions[startupLog.calls] = version;
  ++startupLog.calls;
  if (startupLog.refusals > 0) {
    --startupLog.refusals;
    data->wHighVersion = FAKE_HIGH_VERSION;
    realSetLastError(WSASYSNOTREADY);
    return WSASYSNOTREADY;
  }
  return realStartup(version, data);
}

int PLATFORM_WINSOCK_API FakeCleanup() {
  ++startupLog.cleanups;
  return realCleanup();
}

const char* const ENTRY_NAMES[] = {
    "WSAGetLastError", "WSASetLastError", "WSAStartup", "WSACleanup", "WSAStringToAddressA", "gethostbyname",
    "inet_addr",       "getservbyname",   "getservbyport", "socket", "bind",  "listen", "shutdown",
    "closesocket",     "accept",          "connect",    "recv",      "select", "send",  "setsockopt", "htons"};

// Fake libraries made of the real module's entry points, less the ones a
// case leaves out, with the start-up and clean-up counted.
class TcpLoadTest : public TcpTest {
 protected:
  void SetUp() override {
    TcpTest::SetUp();
    startupLog = StartupLog{};
    PlatformRecordMessageBoxes(&boxes);
  }
  void TearDown() override {
    PlatformInstallFakeModules(nullptr, 0);
    PlatformRecordMessageBoxes(nullptr);
    UnloadReal();
    TcpTest::TearDown();
  }
  // The real module, loaded for one case and given back after it: Windows
  // keeps some of what a start-up made until the library is unloaded.
  void LoadReal() {
    real = PlatformLoadLibrary("WS2_32.DLL");
    ASSERT_NE(real, nullptr);
    realStartup = reinterpret_cast<WinsockStartupFn>(PlatformGetProcAddress(real, "WSAStartup"));
    realCleanup = reinterpret_cast<WinsockCleanupFn>(PlatformGetProcAddress(real, "WSACleanup"));
    realSetLastError = reinterpret_cast<WinsockSetLastErrorFn>(PlatformGetProcAddress(real, "WSASetLastError"));
  }
  void UnloadReal() {
    if (real != nullptr) PlatformFreeLibrary(real);
    real = nullptr;
  }
  // The entries of a complete library without those named in `missing`.
  std::vector<PlatformFakeEntry> Entries(const std::vector<std::string>& missing) {
    std::vector<PlatformFakeEntry> entries;
    for (const char* name : ENTRY_NAMES) {
      bool left = false;
      for (const std::string& each : missing) left = left || each == name;
      if (left) continue;
      void* address = PlatformGetProcAddress(real, name);
      if (std::strcmp(name, "WSAStartup") == 0) address = reinterpret_cast<void*>(&FakeStartup);
      if (std::strcmp(name, "WSACleanup") == 0) address = reinterpret_cast<void*>(&FakeCleanup);
      entries.push_back({name, address});
    }
    entries.push_back({nullptr, nullptr});
    return entries;
  }

  PlatformModule real = nullptr;
  PlatformMessageBoxRecord boxes{};
};

struct LoadRow {
  const char* library;  // the one fake library there is
  std::vector<std::string> missing;
  int refusals;  // of WSAStartup
  bool loads;
};

TEST_F(TcpLoadTest, LibrariesEntryPointsAndStartup) {
  const LoadRow rows[] = {
      {"WS2_32.DLL", {}, 0, true},
      {"ws2_32.dll", {}, 0, true},
      {"WSOCK32.DLL", {}, 0, true},
      {"WSOCK32N.DLL", {}, 0, true},
      {"OTHER.DLL", {}, 0, false},
      {"WS2_32.DLL", {"recv"}, 0, false},
      {"WS2_32.DLL", {"WSACleanup"}, 0, false},
      {"WS2_32.DLL", {"htons"}, 0, false},
      {"WS2_32.DLL", {"gethostbyname"}, 0, true},
      {"WS2_32.DLL", {"WSAStringToAddressA"}, 0, true},
      {"WS2_32.DLL", {"gethostbyname", "WSAStringToAddressA"}, 0, false},
      {"WS2_32.DLL", {}, 1, true},
      {"WS2_32.DLL", {}, 2, false},
  };
  for (const LoadRow& row : rows) {
    std::string trace = std::string(row.library) + " refusals " + std::to_string(row.refusals) + " missing";
    for (const std::string& name : row.missing) trace += " " + name;
    SCOPED_TRACE(trace);
    LoadReal();
    std::vector<PlatformFakeEntry> entries = Entries(row.missing);
    PlatformFakeModule fake{row.library, entries.data(), 0, 0};
    PlatformInstallFakeModules(&fake, 1);
    startupLog = StartupLog{};
    startupLog.refusals = row.refusals;
    PlatformRecordMessageBoxes(&boxes);
    Renew();

    int32_t env = TcpInitEnv(area);
    EXPECT_EQ(env != 0, row.loads);
    EXPECT_TRUE(Messages(area).empty()) << Joined(area);
    bool known = row.library != std::string("OTHER.DLL");
    EXPECT_EQ(fake.loads, known ? 1 : 0);
    if (known && row.missing.empty()) {
      // Started with 0x03E8 first, then with what the refusal left.
      ASSERT_GE(startupLog.calls, 1);
      EXPECT_EQ(startupLog.versions[0], 0x03E8);
      EXPECT_EQ(startupLog.calls, row.refusals == 0 ? 1 : 2);
      if (row.refusals > 0) {
        EXPECT_EQ(startupLog.versions[1], FAKE_HIGH_VERSION);
      }
    }
    if (row.refusals >= 2) {
      EXPECT_EQ(boxes.shown, 1);
      EXPECT_STREQ(boxes.caption, "VORNDEX - INET Startup Error");
      EXPECT_EQ(boxes.text, std::to_string(WSASYSNOTREADY));
      EXPECT_EQ(boxes.style, PLATFORM_MB_OK);
      EXPECT_TRUE(boxes.ownerGiven);
    } else {
      EXPECT_EQ(boxes.shown, 0);
    }
    if (env != 0) {
      // A second environment takes the fast path: no second load or start.
      int32_t second = TcpInitEnv(area);
      EXPECT_NE(second, 0);
      EXPECT_EQ(fake.loads, 1);
      EXPECT_EQ(TcpFreeEnv(area, second), SQL_SUCCESS);
      EXPECT_EQ(startupLog.cleanups, 0);
      EXPECT_NE(TcpHandleTable.slots.load(), nullptr);
      EXPECT_EQ(TcpFreeEnv(area, env), SQL_SUCCESS);
      EXPECT_EQ(startupLog.cleanups, 1);
    }
    // Whatever happened, the library was given back.
    EXPECT_EQ(fake.frees, fake.loads);
    PlatformInstallFakeModules(nullptr, 0);
    UnloadReal();
  }
}

// Without gethostbyname only dotted addresses are reached; a name is a host
// that is not found.
TEST_F(TcpLoadTest, WithoutGetHostByNameNamesAreNotFound) {
  LoadReal();
  std::vector<PlatformFakeEntry> entries = Entries({"gethostbyname"});
  PlatformFakeModule fake{"WS2_32.DLL", entries.data(), 0, 0};
  PlatformInstallFakeModules(&fake, 1);
  int32_t env = TcpInitEnv(area);
  ASSERT_NE(env, 0);
  EXPECT_EQ(TcpConnect(area, env, "Host=localhost;Port=1", SQL_NTS), 0);
  EXPECT_EQ(Messages(area), std::vector<std::string>{"HY000 " + CONNECT_ERROR + std::to_string(WSAHOST_NOT_FOUND)});
  TcpFreeEnv(nullptr, env);
}

}  // namespace
