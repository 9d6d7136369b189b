// The TCP transport: the seven operations the connection manager calls.
// Every operation takes the caller's area first (null records nothing);
// those that return SqlReturn return the area's whole return code.
//
// Winsock is not linked: the first environment loads it at run time
// (platform/module.h) and starts it; the last one freed cleans it up and
// unloads it again.
#pragma once
#include <cstdint>

#include "net/handles.h"
#include "platform/winsock.h"
#include "runtime/diag.h"

// The TCP layer's handle table (environments, listeners, connections) and
// the size of its slots' contents.
inline constexpr uint32_t TCP_HANDLE_CONTENTS_SIZE = 32;
extern HandleTable TcpHandleTable;

// A slot's contents: an environment, a listener or a connection.
struct TcpHandleRecord {
  uint8_t kind;     // HANDLE_ENV, HANDLE_LISTENER or HANDLE_CONNECTION
  uint16_t parent;  // 0 for an environment; else the environment, or the
                    // listener that accepted the connection
  // Taken out (left WINSOCK_INVALID_SOCKET) by whoever closes it, so that
  // only one closer closes it; read and written through atomic_ref, as other
  // threads may be in a call on it.
  WinsockSocket sock;
  int32_t receiveTimeout;  // seconds; 0 or less: no limit
  int32_t closed;          // 1 once the handle is being closed
};

// A new environment handle, or 0. A Winsock that cannot be loaded posts
// nothing; one that refuses to start shows the start-up error box.
int32_t TcpInitEnv(DiagArea* area);
// Closes every listener and connection of the environment, then frees it.
SqlReturn TcpFreeEnv(DiagArea* area, int32_t environment);
// A new connection handle from the connection string, or 0 with the reason
// posted and nothing left open.
int32_t TcpConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length);
// Closes the socket and frees the handle; a second call fails the handle
// check.
SqlReturn TcpDisconnect(DiagArea* area, int32_t connection);
// Writes the bytes in one call.
SqlReturn TcpSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count);
// Reads what one call delivers, at most `capacity` bytes; 100 at the end of
// the data. `count` (may be null) receives the number of bytes.
SqlReturn TcpReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count);
SqlReturn TcpCloseListener(DiagArea* area, int32_t listener);
