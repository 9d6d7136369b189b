// The connection manager over the StdIO transport, against the scripted
// peer: handle numbering, pooling, the buffering of sends and receives, the
// end of a stream, and a connection that outlives its environment.
#include "net/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/transports/stdio.h"
#include "runtime/diag.h"
#include "tests/support/script_peer.h"
#include "tests/support/support.h"

namespace {

using Texts = std::vector<std::string>;

Texts Messages(DiagArea* area) {
  Texts out;
  for (auto* r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr)); r != nullptr;
       r = static_cast<DiagRecord*>(ListPosition(area->records, LIST_NEXT, nullptr)))
    out.emplace_back(r->message);
  return out;
}

const std::string INVALID = "Ung\xFC" "ltiges Handle";
const std::string KIND = "Ung\xFC" "ltiger Handle Typ";
const std::string NO_PROTOCOL = "In der Verbindungs Zeichenkette ist kein Protokoll angegeben";

NetConnectionSlot* Slot(int32_t connection) {
  return static_cast<NetConnectionSlot*>(HandleSlot(nullptr, &NetHandleTable, connection));
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Every test leaves the manager's table absent and no record behind.
class Manager : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NetHandleTable.slots.load(), nullptr);
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
  }
  void TearDown() override {
    DiagDestroy(area);
    EXPECT_EQ(NetHandleTable.slots.load(), nullptr);
    EXPECT_EQ(StdioHandleTable.slots.load(), nullptr);
    for (int32_t handle = 0; handle <= HANDLE_COUNT; ++handle) EXPECT_EQ(ConnectionRecords[handle], nullptr) << handle;
  }
  // A connection string for a peer playing `script`.
  std::string Peer(const PeerScript& script) {
    std::string path = dir.File(("script" + std::to_string(++scripts)).c_str());
    EXPECT_TRUE(script.Save(path));
    return ScriptPeerConnection(path);
  }
  Texts Posted() {
    Texts texts = Messages(area);
    DiagClear(area);
    return texts;
  }

  TempDir dir;
  int scripts = 0;
  DiagArea* area = nullptr;
};

TEST_F(Manager, EnvironmentsAndConnectionsShareOneNumbering) {
  int32_t env = NetAllocEnv(area, nullptr, 0);
  EXPECT_EQ(env, 1);
  uint32_t uses = 0;
  int32_t connection = NetConnect(area, env, Peer(PeerScript().Drain()).c_str(), SQL_NTS, &uses);
  EXPECT_EQ(connection, 2);
  EXPECT_EQ(uses, 1u);
  EXPECT_EQ(NetAllocEnv(area, nullptr, 0), 3);
  // A connection is no environment.
  EXPECT_EQ(NetConnect(area, connection, Peer(PeerScript()).c_str(), SQL_NTS, nullptr), 0);
  EXPECT_EQ(Posted(), Texts{KIND});
  EXPECT_EQ(NetFreeEnv(area, 3), SQL_SUCCESS);
  EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
}

TEST_F(Manager, ProtocolSelection) {
  struct Row {
    const char* text;
    uint8_t protocol;  // 0: none
  };
  const Row rows[] = {
      {"Protocol=TCP;Host=a", PROTOCOL_TCP},
      {"Protocol=Local", PROTOCOL_LOCAL},
      {"Protocol=DetachedServer", PROTOCOL_STDIO},
      {"Protocol=Foo;Protocol=TCP", PROTOCOL_TCP},  // a value naming nothing is passed over
      {"Protocol=tcp", 0},
      {"protocol=TCP", 0},
      {"Protocol= TCP", 0},
      {"Host=a", 0},
      {"", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    uint8_t protocol = 0;
    EXPECT_EQ(NetSelectProtocol(area, row.text, SQL_NTS, &protocol), row.protocol != 0 ? 1 : 0);
    EXPECT_EQ(protocol, row.protocol);
    EXPECT_EQ(Posted(), row.protocol != 0 ? Texts{} : Texts{NO_PROTOCOL});
  }
}

TEST_F(Manager, Pooling) {
  struct Row {
    const char* name;
    const char* options;  // the environment's
    std::string first;
    std::string second;
    bool pooled;
  };
  std::string peer = Peer(PeerScript().Drain());
  std::string command = peer.substr(peer.find("Command="));
  const Row rows[] = {
      {"same string", nullptr, peer, peer, true},
      {"other order", nullptr, peer, command + ";Protocol=DetachedServer", true},
      {"trailing blanks", nullptr, peer + ";X=1", peer + ";X=1   ", true},
      {"key in another case", nullptr, peer + ";X=1", peer + ";x=1", false},
      {"value in another case", nullptr, peer + ";X=a", peer + ";X=A", false},
      {"pooling off", "ConnectionPooling=No", peer, peer, false},
      {"pooling on", "ConnectionPooling=Yes", peer, peer, true},
      {"last pooling key counts", "ConnectionPooling=No;ConnectionPooling=Yes", peer, peer, true},
      {"pooling key of a connection only compares", nullptr, peer + ";ConnectionPooling=No",
       peer + ";ConnectionPooling=No", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t env = NetAllocEnv(area, row.options, SQL_NTS);
    ASSERT_NE(env, 0);
    uint32_t firstUses = 0, secondUses = 0;
    int32_t first = NetConnect(area, env, row.first.c_str(), SQL_NTS, &firstUses);
    int32_t second = NetConnect(area, env, row.second.c_str(), SQL_NTS, &secondUses);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_EQ(firstUses, 1u);
    if (row.pooled) {
      EXPECT_EQ(second, first);
      EXPECT_EQ(secondUses, 2u);
      // One disconnect leaves it open, the second closes it.
      EXPECT_EQ(NetDisconnect(area, first), SQL_SUCCESS);
      EXPECT_NE(Slot(first), nullptr);
      EXPECT_EQ(NetDisconnect(area, first), SQL_SUCCESS);
      EXPECT_EQ(Slot(first), nullptr);
    } else {
      EXPECT_NE(second, first);
      EXPECT_EQ(secondUses, 1u);
    }
    EXPECT_EQ(Posted(), Texts{});
    EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
  }
}

// A send of between two and three buffers, then a flush: three transport
// writes of 16192, 16192 and the rest; the echo comes back whole in reads
// of at most a buffer each.
TEST_F(Manager, SendsAreCutIntoBuffersAndReceivesJoinReads) {
  const size_t size = 2 * NET_BUFFER_SIZE + 7000;
  std::string bytes = Pattern(size);
  int32_t env = NetAllocEnv(area, nullptr, 0);
  int32_t connection = NetConnect(area, env, Peer(PeerScript().Echo(size)).c_str(), SQL_NTS, nullptr);
  ASSERT_NE(connection, 0);

  NetTransportCalls before = NetTransportCallCounts();
  EXPECT_EQ(NetSend(area, connection, bytes.data(), static_cast<int32_t>(size)), SQL_SUCCESS);
  NetTransportCalls sent = NetTransportCallCounts();
  EXPECT_EQ(sent.sends - before.sends, 2);
  EXPECT_EQ(sent.lastSendLength, NET_BUFFER_SIZE);
  EXPECT_EQ(NetSend(area, connection, nullptr, 0), SQL_SUCCESS);
  NetTransportCalls flushed = NetTransportCallCounts();
  EXPECT_EQ(flushed.sends - before.sends, 3);
  EXPECT_EQ(flushed.lastSendLength, 7000);

  // A flush of nothing still calls the transport.
  EXPECT_EQ(NetSend(area, connection, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(NetTransportCallCounts().sends - before.sends, 4);
  EXPECT_EQ(NetTransportCallCounts().lastSendLength, 0);

  // A receive of 0 bytes reads nothing.
  EXPECT_EQ(NetReceive(area, connection, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(NetTransportCallCounts().receives, before.receives);

  std::string back(size, '\0');
  EXPECT_EQ(NetReceive(area, connection, back.data(), 10), SQL_SUCCESS);
  EXPECT_EQ(NetReceive(area, connection, nullptr, 90), SQL_SUCCESS);  // dropped
  EXPECT_EQ(NetReceive(area, connection, back.data() + 100, static_cast<int32_t>(size - 100)), SQL_SUCCESS);
  EXPECT_EQ(back.substr(0, 10), bytes.substr(0, 10));
  EXPECT_EQ(back.substr(100), bytes.substr(100));
  EXPECT_GE(NetTransportCallCounts().receives - before.receives, 3);
  EXPECT_EQ(Posted(), Texts{});
  EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
}

// The peer writes 10 bytes and ends: a longer read delivers them and ends
// the stream, for good, without calling the transport again; sending still
// reaches the transport.
TEST_F(Manager, EndOfStreamIsForGood) {
  int32_t env = NetAllocEnv(area, nullptr, 0);
  int32_t connection = NetConnect(area, env, Peer(PeerScript().Write("0123456789")).c_str(), SQL_NTS, nullptr);
  ASSERT_NE(connection, 0);
  char got[20] = {};
  SqlReturn code = NetReceive(area, connection, got, sizeof got);
  EXPECT_TRUE(code < 0 || code == SQL_NO_DATA) << code;
  EXPECT_EQ(std::string(got, 10), "0123456789");
  DiagClear(area);

  NetTransportCalls before = NetTransportCallCounts();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NetReceive(area, connection, got, 1), SQL_NO_DATA);
    EXPECT_EQ(Posted(), Texts{});
  }
  // Also without an area to judge by.
  EXPECT_EQ(NetReceive(nullptr, connection, got, 1), SQL_SUCCESS);
  EXPECT_EQ(NetTransportCallCounts().receives, before.receives);
  NetSend(area, connection, "x", 1);
  NetSend(area, connection, nullptr, 0);
  EXPECT_EQ(NetTransportCallCounts().sends, before.sends + 1);
  DiagClear(area);
  EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
}

// Each transport read is judged by what it alone reports, whatever the
// caller's area held before (a clean area takes the read's posts directly,
// any other goes through an area of the read's own): the bytes arrive one
// at a time as the request layer takes them, and the end of the stream
// ends it for good also behind a warning, a need-data code or an error.
TEST_F(Manager, EndIsSeenWhateverTheAreaHeldBefore) {
  struct Row {
    const char* name;
    void (*prepare)(DiagArea* area);
  };
  const Row rows[] = {
      {"clean", [](DiagArea*) {}},
      {"warning", [](DiagArea* a) { DiagPost(a, "01004", 0, SQL_SUCCESS_WITH_INFO, "Daten wurden abgeschnitten "); }},
      {"need data", [](DiagArea* a) { DiagSetReturnCode(a, SQL_NEED_DATA); }},
      {"error", [](DiagArea* a) { DiagPost(a, "HY000", 0, SQL_ERROR, "earlier"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t env = NetAllocEnv(area, nullptr, 0);
    int32_t connection = NetConnect(area, env, Peer(PeerScript().Write("ab")).c_str(), SQL_NTS, nullptr);
    ASSERT_NE(connection, 0);
    DiagClear(area);
    row.prepare(area);
    SqlReturn held = DiagReturnCode(area);
    char got[2] = {};
    NetReceive(area, connection, &got[0], 1);
    NetReceive(area, connection, &got[1], 1);
    EXPECT_EQ(std::string(got, 2), "ab");
    EXPECT_EQ(DiagReturnCode(area), held);
    SqlReturn code = NetReceive(area, connection, got, 1);
    EXPECT_TRUE(code < 0 || code == SQL_NO_DATA) << code;
    // Ended for good: a clean area now gets 100 without a transport read.
    DiagClear(area);
    NetTransportCalls before = NetTransportCallCounts();
    EXPECT_EQ(NetReceive(area, connection, got, 1), SQL_NO_DATA);
    EXPECT_EQ(NetTransportCallCounts().receives, before.receives);
    DiagClear(area);
    EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
  }
}

// Without an area the end of the stream must still end a receive.
TEST_F(Manager, EndOfStreamEndsAReceiveWithoutAnArea) {
  int32_t env = NetAllocEnv(nullptr, nullptr, 0);
  int32_t connection = NetConnect(nullptr, env, Peer(PeerScript().Write("ab")).c_str(), SQL_NTS, nullptr);
  ASSERT_NE(connection, 0);
  char got[8] = {};
  NetReceive(nullptr, connection, got, sizeof got);
  EXPECT_EQ(std::string(got, 2), "ab");
  NetFreeEnv(nullptr, env);
}

// A connection handed out twice keeps its handle and one use when its
// environment goes, but its transport connection is closed: the stale
// transport handle must never reach the transport again, where by now it
// names another environment's connection.
TEST_F(Manager, ConnectionOutlivingItsEnvironment) {
  int32_t keeper = NetAllocEnv(area, nullptr, 0);  // keeps the tables alive
  int32_t env = NetAllocEnv(area, nullptr, 0);
  std::string shared = Peer(PeerScript().Drain());
  int32_t connection = NetConnect(area, env, shared.c_str(), SQL_NTS, nullptr);
  ASSERT_EQ(NetConnect(area, env, shared.c_str(), SQL_NTS, nullptr), connection);
  int32_t staleTransport = Slot(connection)->transportHandle;
  NetSend(area, connection, "abc", 3);  // gives the connection its buffers
  char nothing;
  ASSERT_NE(ConnectionRecords[connection], nullptr);

  EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
  ASSERT_NE(Slot(connection), nullptr);
  EXPECT_EQ(Slot(connection)->useCount, 1u);

  // Another environment's connection now holds the transport handle (the
  // transport hands out its lowest free handle, so the second of two).
  const size_t size = 100;
  int32_t other = 0;
  for (int i = 0; i < 2 && other == 0; ++i) {
    int32_t opened = NetConnect(area, keeper, Peer(PeerScript().Echo(size)).c_str(), SQL_NTS, nullptr);
    ASSERT_NE(opened, 0);
    if (Slot(opened)->transportHandle == staleTransport) other = opened;
  }
  ASSERT_NE(other, 0);

  NetTransportCalls before = NetTransportCallCounts();
  EXPECT_EQ(NetReceive(area, connection, &nothing, 1), SQL_NO_DATA);
  EXPECT_EQ(NetSend(area, connection, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(Posted(), Texts{INVALID});
  EXPECT_EQ(NetTransportCallCounts().sends, before.sends);
  EXPECT_EQ(NetTransportCallCounts().receives, before.receives);
  EXPECT_EQ(NetDisconnect(area, connection), SQL_SUCCESS);
  EXPECT_EQ(Slot(connection), nullptr);
  EXPECT_EQ(ConnectionRecords[connection], nullptr);

  // The other connection was left alone.
  std::string bytes = Pattern(size), back(size, '\0');
  NetSend(area, other, bytes.data(), static_cast<int32_t>(size));
  NetSend(area, other, nullptr, 0);
  EXPECT_EQ(NetReceive(area, other, back.data(), static_cast<int32_t>(size)), SQL_SUCCESS);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(Posted(), Texts{});
  EXPECT_EQ(NetFreeEnv(area, keeper), SQL_SUCCESS);
}

// When the last environment goes with a connection still held, the table
// goes with every handle, and the connection's record and buffers with it.
TEST_F(Manager, LastEnvironmentTakesHeldConnectionsRecords) {
  int32_t env = NetAllocEnv(area, nullptr, 0);
  std::string shared = Peer(PeerScript().Drain());
  int32_t connection = NetConnect(area, env, shared.c_str(), SQL_NTS, nullptr);
  ASSERT_EQ(NetConnect(area, env, shared.c_str(), SQL_NTS, nullptr), connection);
  NetSend(area, connection, "abc", 3);
  EXPECT_EQ(NetFreeEnv(area, env), SQL_SUCCESS);
  EXPECT_EQ(ConnectionRecords[connection], nullptr);
}

}  // namespace
