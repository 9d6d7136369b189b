// The TCP transport: the seven operations the connection manager calls.
// Every operation takes the caller's area first (null records nothing);
// those that return SqlReturn return the area's whole return code.
#pragma once
#include <cstdint>

#include "runtime/diag.h"

// A new environment handle, or 0.
int32_t TcpInitEnv(DiagArea* area);
// Closes every listener and connection of the environment, then frees it.
SqlReturn TcpFreeEnv(DiagArea* area, int32_t environment);
// A new connection handle from the connection string, or 0 with the reason
// posted and nothing left open.
int32_t TcpConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length);
SqlReturn TcpDisconnect(DiagArea* area, int32_t connection);
// Writes the bytes in one call.
SqlReturn TcpSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count);
// Reads what one call delivers, at most `capacity` bytes; 100 at the end of
// the data. `count` (may be null) receives the number of bytes.
SqlReturn TcpReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count);
SqlReturn TcpCloseListener(DiagArea* area, int32_t listener);
