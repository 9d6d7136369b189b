// The Local transport: a connection is the client end of a local pipe
// (a named pipe on Windows, a Unix-domain stream socket on POSIX) whose name
// the connection string's "Path" gives, used unchanged. Bytes cross as
// given, one write per send and one read per receive, with no framing and
// no byte of the transport's own (a server that listens on a plain
// Unix-domain socket is served the protocol from the first byte), and no
// time limit on either.
//
// Every operation takes the caller's area first (null records nothing);
// those that return SqlReturn return the area's whole return code. Failures
// of the system post "HY000" with "Lokaler Verbindungsfehler ", the call
// label ("(connect): ", "(recv): ", "(send): ") and the system's text.
//
// Closing paths (disconnect, closing a listener, freeing an environment)
// take the process-wide Local lock, always before the handle table's mutex.
// A connection being closed is marked first, so that a read or write that
// fails on it in another thread meanwhile is not reported as an error.
#pragma once
#include <cstdint>

#include "net/handles.h"
#include "runtime/diag.h"

// The transport's own handle table and the size of its slots' contents.
inline constexpr uint32_t LOCAL_HANDLE_CONTENTS_SIZE = 32;
extern HandleTable LocalHandleTable;

// A new environment handle, or 0.
int32_t LocalInitEnv(DiagArea* area);
// Closes every listener and connection of the environment, then frees it;
// the last environment frees the table and the Local lock.
SqlReturn LocalFreeEnv(DiagArea* area, int32_t environment);
// A new connection handle on the pipe named by the last "Path" (at most
// 1023 characters; a longer one is cut with "01004"), or 0 with the reason
// posted and nothing left open. While all the server's instances are busy
// it waits up to 5 seconds for a free one (on Windows as often as one is
// taken first; on POSIX, where a listener's full queue is the busy pipe,
// 5 seconds in all).
int32_t LocalConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length);
// Closes the pipe and frees the handle.
SqlReturn LocalDisconnect(DiagArea* area, int32_t connection);
// Writes the bytes in one call.
SqlReturn LocalSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count);
// Reads what one call delivers, at most `capacity` bytes. 100 with a count
// of 0 at the end of the data (the server has closed) and on a connection
// being closed; `count` (may be null) receives the number of bytes.
SqlReturn LocalReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count);
// Ends every connection of the listener and its own pipe; the handle stays
// allocated until its environment is freed. The transport never makes one.
SqlReturn LocalCloseListener(DiagArea* area, int32_t listener);
