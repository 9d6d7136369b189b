/*
 * Runs the connection manager's own handle table, which holds environments, connections and
 * listeners. Each environment owns one environment of every transport, and each connection is
 * routed to a transport by its protocol. NetAllocEnv attaches the table and allocates an
 * environment. NetConnect picks a protocol from the connection string, reuses a pooled connection
 * with equal attributes when pooling is on, and counts uses. NetReleaseConnection, NetDisconnect,
 * NetCloseListener and NetFreeEnv undo this work, and the environment freed last detaches the
 * table. Each connection also has a ConnectionRecord in ConnectionRecords, indexed by handle,
 * holding its parsed attributes and the buffers that NetSend and NetReceive use to group bytes
 * into transport calls of up to NET_BUFFER_SIZE.
 */
#include "net/manager.h"

#include <atomic>
#include <cstring>

#include "net/attr.h"
#include "net/transports/local.h"
#include "net/transports/stdio.h"
#include "net/transports/tcp.h"
#include "platform/memory.h"
#include "runtime/strings.h"

// Constant-initialised with the contents size; HandleTableAttach fills in everything else.
HandleTable NetHandleTable{NET_HANDLE_CONTENTS_SIZE};
// Indexed directly by handle from 1 to HANDLE_COUNT, so entry 0 is never used. Records live
// outside the handle block, so they outlast it until DropOrphanedRecords clears them.
ConnectionRecord* ConnectionRecords[HANDLE_COUNT + 1] = {};

static_assert(HandleRecordFits<NetEnvSlot>(NET_HANDLE_CONTENTS_SIZE));
static_assert(HandleRecordFits<NetConnectionSlot>(NET_HANDLE_CONTENTS_SIZE));
static_assert(HandleRecordFits<NetListenerSlot>(NET_HANDLE_CONTENTS_SIZE));

namespace {

// PARSE_HEAP_SIZE serves the options parse in NetAllocEnv and each connection record's attribute
// heap; SELECT_HEAP_SIZE serves the throw-away parse that finds the protocol.
constexpr uint32_t PARSE_HEAP_SIZE = 1024;
constexpr uint32_t SELECT_HEAP_SIZE = 2048;
// Successful transport reads in a row that deliver nothing before the
// stream counts as ended: a transport that keeps answering with no bytes
// must not hold a receive for ever.
constexpr int32_t EMPTY_READS_MAX = 64;

// Read only through NetTransportCallCounts. Relaxed order is enough because each counter is read
// on its own and orders nothing else.
std::atomic<int32_t> sendCalls{0};
std::atomic<int32_t> receiveCalls{0};
std::atomic<int32_t> lastSendLength{0};

// Only negative codes count as failure; success with info and SQL_NO_DATA do not.
bool Failed(const DiagArea* area) { return DiagReturnCode(area) < 0; }

template <class Slot>
Slot* SlotOf(DiagArea* area, int32_t handle) {
  return static_cast<Slot*>(HandleSlot(area, &NetHandleTable, handle));
}

// The transport environment of `env` that serves `protocol`.
int32_t TransportEnv(const NetEnvSlot* env, uint8_t protocol) {
  // An unknown protocol gives 0, meaning no transport environment.
  switch (protocol) {
    case PROTOCOL_LOCAL:
      return env->localEnv;
    case PROTOCOL_TCP:
      return env->tcpEnv;
    case PROTOCOL_STDIO:
      return env->stdioEnv;
    default:
      return 0;
  }
}

int32_t TransportConnect(DiagArea* area, uint8_t protocol, int32_t environment, const char* text, int32_t length) {
  // An unknown protocol returns 0 without posting, and NetConnect treats 0 as a failed connect.
  switch (protocol) {
    case PROTOCOL_LOCAL:
      return LocalConnect(area, environment, text, length);
    case PROTOCOL_TCP:
      return TcpConnect(area, environment, text, length);
    case PROTOCOL_STDIO:
      return StdioConnect(area, environment, text, length);
    default:
      return 0;
  }
}

void TransportSend(DiagArea* area, uint8_t protocol, int32_t connection, const char* bytes, int32_t count) {
  // Counted before dispatch, so a send for an unknown protocol is counted as well.
  sendCalls.fetch_add(1, std::memory_order_relaxed);
  lastSendLength.store(count, std::memory_order_relaxed);
  switch (protocol) {
    case PROTOCOL_LOCAL:
      LocalSend(area, connection, bytes, count);
      break;
    case PROTOCOL_TCP:
      TcpSend(area, connection, bytes, count);
      break;
    case PROTOCOL_STDIO:
      StdioSend(area, connection, bytes, count);
      break;
    default:
      break;
  }
}

void TransportReceive(DiagArea* area, uint8_t protocol, int32_t connection, char* buffer, int32_t capacity,
                      int32_t* count) {
  receiveCalls.fetch_add(1, std::memory_order_relaxed);
  switch (protocol) {
    case PROTOCOL_LOCAL:
      LocalReceive(area, connection, buffer, capacity, count);
      break;
    case PROTOCOL_TCP:
      TcpReceive(area, connection, buffer, capacity, count);
      break;
    case PROTOCOL_STDIO:
      StdioReceive(area, connection, buffer, capacity, count);
      break;
    default:
      *count = 0;
      DiagSetReturnCode(area, SQL_NO_DATA);
      break;
  }
}

void TransportDisconnect(DiagArea* area, uint8_t protocol, int32_t connection) {
  switch (protocol) {
    case PROTOCOL_LOCAL:
      LocalDisconnect(area, connection);
      break;
    case PROTOCOL_TCP:
      TcpDisconnect(area, connection);
      break;
    case PROTOCOL_STDIO:
      StdioDisconnect(area, connection);
      break;
    default:
      break;
  }
}

void TransportCloseListener(DiagArea* area, uint8_t protocol, int32_t listener) {
  switch (protocol) {
    case PROTOCOL_LOCAL:
      LocalCloseListener(area, listener);
      break;
    case PROTOCOL_TCP:
      TcpCloseListener(area, listener);
      break;
    case PROTOCOL_STDIO:
      StdioCloseListener(area, listener);
      break;
    default:
      break;
  }
}

// Frees each nonzero transport environment, in the order Local, TCP, StdIO.
void FreeTransportEnvs(DiagArea* area, const NetEnvSlot* env) {
  if (env->localEnv != 0) LocalFreeEnv(area, env->localEnv);
  if (env->tcpEnv != 0) TcpFreeEnv(area, env->tcpEnv);
  if (env->stdioEnv != 0) StdioFreeEnv(area, env->stdioEnv);
}

ConnectionRecord* NewRecord() {
  auto* record = static_cast<ConnectionRecord*>(PlatformGlobalAlloc(sizeof(ConnectionRecord)));
  if (record == nullptr) return nullptr;
  // All-zero fields mean no heap, no attributes, no buffers and empty fills. Setting needRefill to
  // 1 makes the first receive go to the transport.
  std::memset(record, 0, sizeof *record);
  record->needRefill = 1;
  return record;
}

// The record of a connection, made (without a parsed string) when missing.
ConnectionRecord* RecordOf(int32_t connection) {
  // Made on the first send or receive of a connection that has no record. A null from NewRecord is
  // stored as it is, so the next call tries again.
  if (ConnectionRecords[connection] == nullptr) ConnectionRecords[connection] = NewRecord();
  return ConnectionRecords[connection];
}

void DropRecord(ConnectionRecord* record) {
  if (record->heap != nullptr) DiagDestroyHeap(record->heap);
  PlatformGlobalFree(record->receiveBuffer);
  PlatformGlobalFree(record->sendBuffer);
  PlatformGlobalFree(record);
}

// Frees every record left over from a table that no longer exists: the
// handles they belonged to went with it.
void DropOrphanedRecords() {
  // NetFreeRecord skips empty entries, so with few records this costs little more than the scan.
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) NetFreeRecord(handle);
}

// A record or buffer refused by memory: bytes dropped or not delivered are a
// failure the caller must see, or it would wait for an answer to a request
// that never left.
SqlReturn NoMemory(DiagArea* area) {
  DiagPost(area, DIAG_STATE_OUT_OF_MEMORY, 0, SQL_ERROR, DIAG_MSG_OUT_OF_MEMORY);
  return DiagReturnCode(area);
}

}  // namespace

NetTransportCalls NetTransportCallCounts() {
  return {sendCalls.load(std::memory_order_relaxed), receiveCalls.load(std::memory_order_relaxed),
          lastSendLength.load(std::memory_order_relaxed)};
}

void NetFreeRecord(int32_t handle) {
  // Out-of-range handles and empty entries are ignored, and the entry is cleared after freeing, so
  // a second call does nothing.
  if (handle < 1 || handle > HANDLE_COUNT || ConnectionRecords[handle] == nullptr) return;
  DropRecord(ConnectionRecords[handle]);
  ConnectionRecords[handle] = nullptr;
}

int NetSelectProtocol(DiagArea* area, const char* connectionString, int32_t length, uint8_t* protocol) {
  // A scratch heap holds the parse and is destroyed before the result is judged, whether or not a
  // protocol was found.
  Heap heap = DiagCreateHeap(area, SELECT_HEAP_SIZE);
  if (heap == nullptr) return 0;
  NodeList* list = DiagListCreate(area, heap);
  AttrListParse(area, heap, list, connectionString, length);
  uint8_t code = 0;
  if (list != nullptr) {
    // Stops at the first protocol attribute whose value is recognised; an unrecognised value is
    // skipped and the scan goes on. For an unknown value followed by "TCP", the result is
    // PROTOCOL_TCP. The comparison is case-sensitive.
    for (auto* a = static_cast<Attribute*>(ListPosition(list, LIST_FIRST, nullptr)); a != nullptr && code == 0;
         a = static_cast<Attribute*>(ListPosition(list, LIST_NEXT, nullptr))) {
      if (a->key == nullptr || a->value == nullptr || std::strcmp(a->key, NET_KEY_PROTOCOL) != 0) continue;
      if (std::strcmp(a->value, "Local") == 0)
        code = PROTOCOL_LOCAL;
      else if (std::strcmp(a->value, "TCP") == 0)
        code = PROTOCOL_TCP;
      else if (std::strcmp(a->value, "DetachedServer") == 0)
        code = PROTOCOL_STDIO;
    }
  }
  DiagDestroyHeap(heap);
  // With no protocol attribute, or none with a recognised value, NET_MSG_NO_PROTOCOL is posted and
  // `*protocol` is left untouched.
  if (code == 0) {
    DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, NET_MSG_NO_PROTOCOL);
    return 0;
  }
  *protocol = code;
  return 1;
}

int32_t NetAllocEnv(DiagArea* area, const char* options, int32_t length) {
  // A transport's failure is judged by what it posts; without a caller's
  // area the judging needs one of its own.
  DiagArea* own = area == nullptr ? DiagCreate(nullptr) : nullptr;
  DiagArea* work = area != nullptr ? area : own;
  if (work == nullptr) return 0;

  int32_t handle = 0;
  Heap heap = DiagCreateHeap(work, PARSE_HEAP_SIZE);
  NodeList* list = heap != nullptr ? DiagListCreate(work, heap) : nullptr;
  // If the heap or the list cannot be made, the table is never attached and 0 is returned.
  if (list != nullptr && HandleTableAttach(work, &NetHandleTable)) {
    // A table made afresh starts with no records; any left from an earlier
    // table belonged to handles that went with it.
    handle = HandleAlloc(work, &NetHandleTable);
    NetEnvSlot* env = handle != 0 ? SlotOf<NetEnvSlot>(work, handle) : nullptr;
    // If no slot is obtained, the handle and the attachment just taken are both given back, so the
    // attach count matches the live environments.
    if (env == nullptr) {
      if (handle != 0) HandleFree(work, &NetHandleTable, handle);
      handle = 0;
      HandleTableDetach(work, &NetHandleTable);
    } else {
      env->kind = HANDLE_ENV;
      env->parent = 0;
      // The transport inits are not checked one by one; whatever they post lands in `work` and is
      // judged by Failed below.
      env->localEnv = LocalInitEnv(work);
      env->tcpEnv = TcpInitEnv(work);
      env->stdioEnv = StdioInitEnv(work);
      // Pooling stays on unless the options give the pooling key a value other than "Yes". Each
      // later pooling attribute overrides the one before, so the last one decides.
      env->pooling = 1;
      AttrListParse(work, heap, list, options, length);
      for (auto* a = static_cast<Attribute*>(ListPosition(list, LIST_FIRST, nullptr)); a != nullptr;
           a = static_cast<Attribute*>(ListPosition(list, LIST_NEXT, nullptr))) {
        if (a->key != nullptr && a->value != nullptr && std::strcmp(a->key, NET_KEY_POOLING) == 0)
          env->pooling = std::strcmp(a->value, "Yes") == 0 ? 1 : 0;
      }
      // Any error in `work` undoes the environment in reverse: first its transport environments,
      // then its handle, then its attachment.
      if (Failed(work)) {
        FreeTransportEnvs(work, env);
        HandleFree(work, &NetHandleTable, handle);
        HandleTableDetach(work, &NetHandleTable);
        // When that detach was the last one, the table and all its handles are gone, so the
        // leftover records go as well.
        if (NetHandleTable.slots.load() == nullptr) DropOrphanedRecords();
        handle = 0;
      }
    }
  }
  if (heap != nullptr) DiagDestroyHeap(heap);
  DiagDestroy(own);
  return handle;
}

int32_t NetFindPooled(DiagArea* area, int32_t environment, NodeList* attributes) {
  (void)area;
  // A null attribute list never matches.
  if (attributes == nullptr) return 0;
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    // Uses a null area so that free slots pass the scan silently.
    auto* slot = static_cast<NetConnectionSlot*>(HandleSlot(nullptr, &NetHandleTable, handle));
    if (slot == nullptr || slot->kind != HANDLE_CONNECTION || slot->parent != environment) continue;
    ConnectionRecord* record = ConnectionRecords[handle];
    // The first connection in handle order with equal attributes wins. Records made by RecordOf
    // carry no attributes and never match.
    if (record != nullptr && record->attributes != nullptr && AttrListEqual(record->attributes, attributes) == 1)
      return handle;
  }
  return 0;
}

int32_t NetConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length,
                   uint32_t* useCount) {
  auto* env = SlotOf<NetEnvSlot>(area, environment);
  if (env == nullptr) return 0;
  // SlotOf has already posted for a bad handle; this check posts HANDLE_MSG_KIND for a valid
  // handle of another kind.
  if (!HandleCheckKind(area, &NetHandleTable, environment, HANDLE_ENV)) return 0;
  uint8_t protocol = 0;
  if (!NetSelectProtocol(area, connectionString, length, &protocol)) return 0;

  // Built before the pooling check because its parsed attribute list is what NetFindPooled
  // compares.
  ConnectionRecord* record = NewRecord();
  if (record == nullptr) {
    NoMemory(area);
    return 0;
  }
  record->heap = DiagCreateHeap(area, PARSE_HEAP_SIZE);
  record->attributes = record->heap != nullptr ? DiagListCreate(area, record->heap) : nullptr;
  if (record->attributes == nullptr) {
    DropRecord(record);
    return 0;
  }
  AttrListParse(area, record->heap, record->attributes, connectionString, length);

  // With pooling off, every connect allocates a new handle, even for identical strings.
  int32_t connection = env->pooling == 1 ? NetFindPooled(area, environment, record->attributes) : 0;
  if (connection != 0) {
    // On a pooled hit the existing record stays; the new one was needed only for the comparison.
    DropRecord(record);
  } else {
    connection = HandleAlloc(area, &NetHandleTable);
    auto* slot = connection != 0 ? SlotOf<NetConnectionSlot>(area, connection) : nullptr;
    if (slot == nullptr) {
      if (connection != 0) HandleFree(area, &NetHandleTable, connection);
      DropRecord(record);
      return 0;
    }
    slot->kind = HANDLE_CONNECTION;
    // Fits in 16 bits because handles stop at 500.
    slot->parent = static_cast<uint16_t>(environment);
    slot->protocol = protocol;
    slot->useCount = 0;
    // The transport receives the raw connection string, not the parsed attributes.
    slot->transportHandle =
        TransportConnect(area, protocol, TransportEnv(env, protocol), connectionString, length);
    // A failed transport connect gives back both the handle and the record, leaving no trace in
    // the table.
    if (slot->transportHandle == 0) {
      HandleFree(area, &NetHandleTable, connection);
      DropRecord(record);
      return 0;
    }
    NetFreeRecord(connection);  // nothing should be there; never leak what is
    ConnectionRecords[connection] = record;
  }
  // Looked up again because the pooled branch never obtained a slot.
  auto* slot = SlotOf<NetConnectionSlot>(area, connection);
  // Every successful connect, new or pooled, adds one use. Under pooling, two connects with equal
  // strings return the same handle with useCount 2, and it takes two releases to close the
  // transport connection.
  ++slot->useCount;
  if (useCount != nullptr) *useCount = slot->useCount;
  return connection;
}

void NetReleaseConnection(DiagArea* area, int32_t connection) {
  auto* slot = SlotOf<NetConnectionSlot>(area, connection);
  if (slot == nullptr) return;
  // Only the last use tears down: the transport connection (unless NetFreeEnv marked it gone),
  // then the record, then the handle.
  if (--slot->useCount != 0) return;
  if (slot->transportGone == 0) TransportDisconnect(area, slot->protocol, slot->transportHandle);
  NetFreeRecord(connection);
  HandleFree(area, &NetHandleTable, connection);
}

SqlReturn NetDisconnect(DiagArea* area, int32_t connection) {
  // Only connection handles are released; any other kind is refused with HANDLE_MSG_KIND posted.
  if (HandleCheckKind(area, &NetHandleTable, connection, HANDLE_CONNECTION)) NetReleaseConnection(area, connection);
  return DiagReturnCode(area);
}

void NetCloseListener(DiagArea* area, int32_t listener) {
  auto* slot = SlotOf<NetListenerSlot>(area, listener);
  if (slot == nullptr) return;
  // Each connection whose parent is this listener gets one release, which closes its transport
  // connection only if that was its last use.
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    auto* child = static_cast<NetConnectionSlot*>(HandleSlot(nullptr, &NetHandleTable, handle));
    if (child != nullptr && child->kind == HANDLE_CONNECTION && child->parent == listener)
      NetReleaseConnection(area, handle);
  }
  // The transport listener closes only after its connections have been released.
  TransportCloseListener(area, slot->protocol, slot->transportHandle);
  HandleFree(area, &NetHandleTable, listener);
}

SqlReturn NetFreeEnv(DiagArea* area, int32_t environment) {
  auto* env = SlotOf<NetEnvSlot>(area, environment);
  if (env == nullptr) return DiagReturnCode(area);
  if (!HandleCheckKind(area, &NetHandleTable, environment, HANDLE_ENV)) return DiagReturnCode(area);
  // One pass over all handles finds the environment's listeners and connections by `parent`.
  // Connections whose parent is a listener are released inside NetCloseListener.
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    auto* header = static_cast<HandleHeader*>(HandleSlot(nullptr, &NetHandleTable, handle));
    if (header == nullptr || header->parent != environment) continue;
    if (header->kind == HANDLE_LISTENER) {
      NetCloseListener(area, handle);
    } else if (header->kind == HANDLE_CONNECTION) {
      NetReleaseConnection(area, handle);
      // A connection handed out more than once outlives its environment with
      // the uses left, but its transport connection closes with the
      // transport environment below: its handle there is stale from now on
      // and may soon name another connection.
      auto* slot = static_cast<NetConnectionSlot*>(HandleSlot(nullptr, &NetHandleTable, handle));
      if (slot != nullptr && slot->kind == HANDLE_CONNECTION) {
        slot->transportGone = 1;
        slot->transportHandle = 0;
        // With `parent` cleared, a later NetFindPooled for a new environment that reuses this
        // environment's handle number cannot match this connection.
        slot->parent = 0;
      }
    }
  }
  // The transport environments are freed only after every child has been released or marked gone,
  // so the disconnects above still reach live transport environments.
  FreeTransportEnvs(area, env);
  HandleFree(area, &NetHandleTable, environment);
  HandleTableDetach(area, &NetHandleTable);
  // The last environment took the table, and every handle, with it.
  if (NetHandleTable.slots.load() == nullptr) DropOrphanedRecords();
  return DiagReturnCode(area);
}

SqlReturn NetSend(DiagArea* area, int32_t connection, const char* bytes, int32_t length) {
  auto* slot = static_cast<NetConnectionSlot*>(HandleSlotOfKind(area, &NetHandleTable, connection, HANDLE_CONNECTION));
  if (slot == nullptr) return DiagReturnCode(area);
  ConnectionRecord* record = RecordOf(connection);
  if (record == nullptr) return NoMemory(area);
  if (record->sendBuffer == nullptr) {
    record->sendBuffer = static_cast<char*>(PlatformGlobalAlloc(NET_BUFFER_SIZE));
    if (record->sendBuffer == nullptr) {
      record->sendFill = 0;
      return NoMemory(area);
    }
  }
  if (bytes == nullptr && length > 0) length = 0;  // nothing to take: a flush
  while (true) {
    int32_t space = NET_BUFFER_SIZE - record->sendFill;
    // A call with no bytes, or the flush below, sends whatever is buffered (even zero bytes) and
    // empties the buffer. When the transport went with its environment, it posts
    // HANDLE_MSG_INVALID instead and drops the buffered bytes.
    if (length <= 0) {
      if (slot->transportGone != 0)
        DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, HANDLE_MSG_INVALID);
      else
        TransportSend(area, slot->protocol, slot->transportHandle, record->sendBuffer, record->sendFill);
      record->sendFill = 0;
      return DiagReturnCode(area);
    }
    // Bytes that fit stay in the buffer; nothing reaches the transport until the buffer fills or a
    // flush is requested.
    if (length <= space) {
      std::memcpy(record->sendBuffer + record->sendFill, bytes, static_cast<size_t>(length));
      record->sendFill += length;
      return DiagReturnCode(area);
    }
    // Fill the buffer, send it, and go on with the rest.
    std::memcpy(record->sendBuffer + record->sendFill, bytes, static_cast<size_t>(space));
    record->sendFill = NET_BUFFER_SIZE;
    // The flush is this same function called with null and 0. Starting from an empty buffer of
    // size N, 2N + 5 bytes go out as two full buffers, and 5 bytes stay buffered.
    NetSend(area, connection, nullptr, 0);
    bytes += space;
    length -= space;
  }
}

SqlReturn NetReceive(DiagArea* area, int32_t connection, char* destination, int32_t length) {
  // The request layer reads its answers one byte at a time: the handle is
  // looked up once, and a byte at hand is taken without more ado.
  auto* slot = static_cast<NetConnectionSlot*>(HandleSlotOfKind(area, &NetHandleTable, connection, HANDLE_CONNECTION));
  // A length of zero or less reads nothing and returns the area's current code.
  if (slot == nullptr || length <= 0) return DiagReturnCode(area);
  ConnectionRecord* record = RecordOf(connection);
  if (record == nullptr) return NoMemory(area);
  // The fast path needs an unread byte in a buffer already filled from a live transport; anything
  // else, including the very first read, takes the long path.
  if (length == 1 && record->needRefill == 0 && record->endOfData == 0 && slot->transportGone == 0 &&
      record->receivePos < record->receiveFill) {
    if (destination != nullptr) *destination = record->receiveBuffer[record->receivePos];
    // Taking the last buffered byte marks the buffer for refill, so the next call reads from the
    // transport.
    if (++record->receivePos == record->receiveFill) record->needRefill = 1;
    return DiagReturnCode(area);
  }
  if (record->receiveBuffer == nullptr) {
    record->receiveBuffer = static_cast<char*>(PlatformGlobalAlloc(NET_BUFFER_SIZE));
    if (record->receiveBuffer == nullptr) return NoMemory(area);
  }
  // Once its transport is gone, the connection reads as ended, even while bytes are still
  // buffered.
  if (slot->transportGone != 0) record->endOfData = 1;

  int32_t emptyReads = 0;
  while (length > 0) {
    if (record->endOfData == 1) {
      DiagSetReturnCode(area, SQL_NO_DATA);
      return DiagReturnCode(area);
    }
    if (record->needRefill == 1) {
      record->receivePos = 0;
      record->receiveFill = 0;
      // The single read is judged by what it alone reports, whatever the
      // caller's area held before and also when the caller passed none. An
      // area that holds no error and no end yet shows either by itself, so
      // an area of its own (a heap made and destroyed) is only needed for
      // the others; a request's answer costs no allocation.
      SqlReturn before = DiagReturnCode(area);
      bool direct = area != nullptr && before >= 0 && before != SQL_NO_DATA;
      DiagArea* read = direct ? area : DiagCreate(area);
      if (read == nullptr) return DiagReturnCode(area);
      int32_t count = 0;
      TransportReceive(read, slot->protocol, slot->transportHandle, record->receiveBuffer, NET_BUFFER_SIZE, &count);
      SqlReturn code = DiagReturnCode(read);
      if (!direct) {
        DiagForward(read, area);
        DiagDestroy(read);
      }
      // Any error, SQL_NO_DATA, a count outside 0 to NET_BUFFER_SIZE, or the 64th empty read in a
      // row sets endOfData, which nothing in this file clears again.
      if (code < 0 || code == SQL_NO_DATA || count < 0 || count > NET_BUFFER_SIZE ||
          (count == 0 && ++emptyReads >= EMPTY_READS_MAX)) {
        record->endOfData = 1;
        // An error already in the area is kept; otherwise the end is reported as SQL_NO_DATA.
        if (DiagReturnCode(area) >= 0) DiagSetReturnCode(area, SQL_NO_DATA);
        return DiagReturnCode(area);
      }
      // Only a read that delivers bytes resets the run. An empty read leaves receiveFill at 0, so
      // the check at the bottom sets needRefill again and the loop reads once more.
      if (count > 0) emptyReads = 0;
      record->needRefill = 0;
      record->receiveFill = count;
    }
    int32_t available = record->receiveFill - record->receivePos;
    // Takes what the buffer holds, up to what is still wanted: with 10 bytes buffered and 25 asked
    // for, 10 are copied now and 15 after the next refill.
    int32_t taken = available < length ? available : length;
    // A null destination skips the bytes without copying them.
    if (destination != nullptr && taken > 0) {
      std::memcpy(destination, record->receiveBuffer + record->receivePos, static_cast<size_t>(taken));
      destination += taken;
    }
    record->receivePos += taken;
    length -= taken;
    if (record->receivePos == record->receiveFill) record->needRefill = 1;
  }
  return DiagReturnCode(area);
}
