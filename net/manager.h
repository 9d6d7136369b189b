// The connection manager: the one entry to the client/server connection
// machinery. An environment (NetAllocEnv) holds connections opened from
// connection strings (NetConnect); each connection runs over the transport
// that its "Protocol" names and carries a byte stream through two buffers of
// its own (NetSend, NetReceive). Connections of a pooling environment are
// handed out again to a caller that asks with an equal connection string,
// counting their uses.
//
// Environments, listeners and connections share one handle numbering in the
// manager's own table; every transport keeps its own handles beneath.
// Every operation takes the caller's area first (null records nothing); the
// area's flags are judged along the way, so callers pass one without an
// earlier error.
#pragma once
#include <cstdint>

#include "net/handles.h"
#include "runtime/diag.h"

// Protocol codes, as a connection's "Protocol" keyword selects them.
inline constexpr uint8_t PROTOCOL_LOCAL = 1;  // "Local": named pipes
inline constexpr uint8_t PROTOCOL_TCP = 2;    // "TCP"
inline constexpr uint8_t PROTOCOL_STDIO = 3;  // "DetachedServer": a child over stdin/stdout

inline constexpr const char* NET_KEY_PROTOCOL = "Protocol";
inline constexpr const char* NET_KEY_POOLING = "ConnectionPooling";
inline constexpr const char* NET_MSG_NO_PROTOCOL = "In der Verbindungs Zeichenkette ist kein Protokoll angegeben";

// Bytes per direction that a connection buffers.
inline constexpr int32_t NET_BUFFER_SIZE = 16192;

// The manager's slot contents, one record per kind; all begin with kind and
// parent.
struct NetEnvSlot {
  uint8_t kind;  // HANDLE_ENV
  uint16_t parent;
  int32_t localEnv;  // each transport's environment; 0 when its set-up gave none
  int32_t tcpEnv;
  int32_t stdioEnv;
  uint8_t pooling;  // 1: NetConnect may hand out an open connection again
};

struct NetConnectionSlot {
  uint8_t kind;       // HANDLE_CONNECTION
  uint16_t parent;    // the environment (0 once that environment is gone)
  uint8_t protocol;   // PROTOCOL_*
  int32_t transportHandle;  // the same connection in the transport's table
  uint32_t useCount;  // NetConnect hand-outs not yet given back
  // 1 once the transport connection beneath was closed with its environment
  // while callers still held this handle: the transport handle is stale and
  // never reaches the transport again.
  uint8_t transportGone;
};

struct NetListenerSlot {
  uint8_t kind;  // HANDLE_LISTENER
  uint16_t parent;
  uint8_t protocol;
  int32_t transportHandle;
};

extern HandleTable NetHandleTable;

// Per-connection state beside the slot: the parsed connection string that
// pooling compares, and the two buffers. Process memory; belongs to its
// handle and is freed with it.
struct ConnectionRecord {
  Heap heap;             // holds `attributes`; null for a record made by NetSend or NetReceive
  NodeList* attributes;  // the parsed connection string; null when `heap` is
  char* receiveBuffer;   // NET_BUFFER_SIZE bytes, made by the first NetReceive
  char* sendBuffer;      // NET_BUFFER_SIZE bytes, made by the first NetSend
  int32_t receivePos;    // bytes of the receive buffer handed out
  int32_t receiveFill;   // bytes held in the receive buffer
  int32_t sendFill;      // bytes waiting to be sent
  uint8_t needRefill;    // 1: the next NetReceive reads from the transport first
  uint8_t endOfData;     // 1 once the transport reported an error or the end; for good
};

// Indexed by the manager's connection handle; entry 0 is never used.
extern ConnectionRecord* ConnectionRecords[HANDLE_COUNT + 1];

// A new environment: one environment in each transport (Local, TCP, StdIO),
// pooling from "ConnectionPooling" of `options` ("Yes" or absent: on; any
// other value: off). 0 when the table, a heap or a transport set-up that
// posts an error fails; nothing of the environment is left then.
int32_t NetAllocEnv(DiagArea* area, const char* options, int32_t length);
// Closes the environment's listeners, gives up one use of each of its
// connections, frees its transport environments and its handle. A
// connection that other callers still hold keeps its handle and use count,
// but its transport connection is closed with the transport environment:
// from then on it reports the end of its data and refuses to send, and
// NetDisconnect frees it without reaching any transport.
SqlReturn NetFreeEnv(DiagArea* area, int32_t environment);
// A connection for the connection string: an open one of the environment
// handed out again when the environment pools and an equal string (by
// AttrListEqual) opened it, else a new one over the transport that
// "Protocol" names. `useCount` (may be null) receives the connection's uses
// after this call: 1 for a new connection. 0 on failure, with the reason
// posted.
int32_t NetConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length,
                   uint32_t* useCount);
// Gives up one use; the last closes the transport connection and frees the
// handle with its buffers.
SqlReturn NetDisconnect(DiagArea* area, int32_t connection);
// Buffers `length` bytes; a length of 0 or less flushes the buffer to the
// transport in one write (also when empty). A full buffer is flushed on the
// way, so a message longer than the buffer reaches the transport in pieces
// of NET_BUFFER_SIZE bytes. A failed write drops what was buffered; a
// buffer refused by memory drops the bytes with "HY001" posted.
SqlReturn NetSend(DiagArea* area, int32_t connection, const char* bytes, int32_t length);
// Delivers exactly the next `length` bytes into `destination` (null: read
// and dropped). Once the stream has ended or failed nothing more is read and
// the code is 100 (SQL_NO_DATA) or negative; the bytes delivered before
// stay in the destination, uncounted.
SqlReturn NetReceive(DiagArea* area, int32_t connection, char* destination, int32_t length);

// Internal steps, exposed for tests.
// 1 and the code of the first "Protocol" attribute naming a known protocol;
// else 0 with the missing-protocol message posted.
int NetSelectProtocol(DiagArea* area, const char* connectionString, int32_t length, uint8_t* protocol);
// The lowest connection of `environment` opened with a string equal to
// `attributes`, or 0.
int32_t NetFindPooled(DiagArea* area, int32_t environment, NodeList* attributes);
void NetReleaseConnection(DiagArea* area, int32_t connection);
void NetCloseListener(DiagArea* area, int32_t listener);
void NetFreeRecord(int32_t handle);

// Counts of the calls the manager made into the transports, for tests that
// check how the buffering splits and joins a stream.
struct NetTransportCalls {
  int32_t sends;
  int32_t receives;
  int32_t lastSendLength;
};
NetTransportCalls NetTransportCallCounts();
