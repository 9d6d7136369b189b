// Local pipes: byte streams between processes of one machine, reached by a
// name, with a server that offers a fixed number of instances.
//
// Windows: named pipes. The client opens the name with CreateFileA
// (overlapped, read and write); a server instance is a CreateNamedPipeA
// handle (byte mode, the instance count as its limit) connected with
// ConnectNamedPipe. Every read and write is one overlapped ReadFile or
// WriteFile with a fresh manual-reset event, waited for without a limit.
// POSIX: a Unix-domain stream socket at the name, used unchanged as a path.
// The server's acceptor answers each new connection at once, so that a
// client beyond the instance count is told the instances are busy, and a
// waiting client is told when one becomes free, as on Windows.
//
// Both hosts report the same outcomes with Windows error codes (the calling
// thread's last error): ERROR_FILE_NOT_FOUND when no server holds the name,
// ERROR_PIPE_BUSY when all its instances are busy, ERROR_SEM_TIMEOUT when a
// wait for a free instance runs out, ERROR_BROKEN_PIPE when the other end
// has closed and everything it sent has been read.
#pragma once
#include <cstdint>
#include <string>

#include "platform/syshandle.h"

// ---- Client end -----------------------------------------------------------

// Opens the client end of the pipe `name`. PLATFORM_NO_HANDLE on failure.
PlatformHandle PlatformLocalOpen(const char* name);

// Waits up to `milliseconds` until an instance of `name` is free
// (WaitNamedPipeA). 1 when one is; 0 when the wait ran out
// (ERROR_SEM_TIMEOUT) or there is no such pipe. A free instance may be taken
// by another client before this one opens it.
int PlatformLocalWait(const char* name, uint32_t milliseconds);

// ---- Either end -----------------------------------------------------------

// One read of at most `capacity` bytes; waits until at least one byte is
// there. 1 with `*got` > 0 (a capacity of 0 reads nothing and gives 1 with
// 0); 0 on failure with `*got` 0: ERROR_BROKEN_PIPE once the other end has
// closed and all it sent has been read.
int PlatformLocalRead(PlatformHandle pipe, void* buffer, int32_t capacity, int32_t* got);

// One write of all `count` bytes. 1 when written; 0 on failure (the other
// end has closed: ERROR_BROKEN_PIPE or ERROR_NO_DATA). The process is never
// stopped by a failed write.
int PlatformLocalWrite(PlatformHandle pipe, const void* bytes, int32_t count);

// Closes one end (CloseHandle). A read or write blocked on it in another
// thread ends with a failure. PLATFORM_NO_HANDLE is ignored.
void PlatformLocalClose(PlatformHandle pipe);

// ---- Server end -----------------------------------------------------------

struct PlatformLocalServerRec;
using PlatformLocalServer = PlatformLocalServerRec*;

// Holds `name` for a server of `instances` instances (1 or more); clients
// can open it from when this returns. Null on failure (ERROR_ACCESS_DENIED
// when another server holds the name).
PlatformLocalServer PlatformLocalServerCreate(const char* name, int32_t instances);

// A server of `instances` instances over a Unix-domain socket that is
// listening already (`listening`, a socket handle as this layer keeps them:
// descriptor + 1), handed over by the service manager, which owns its path:
// closing the server leaves the path in place. POSIX only; null with the
// last error set (ERROR_NOT_SUPPORTED, 50, on Windows). The socket is the
// server's from then on, also on failure.
PlatformLocalServer PlatformLocalServerAdopt(PlatformHandle listening, int32_t instances);

// Waits for a client on a free instance and returns the server end of its
// connection, to be read and written as above and given back with
// PlatformLocalServerEnd. While all instances are connected it waits for one
// to be ended. PLATFORM_NO_HANDLE once the server is closed, or on failure.
PlatformHandle PlatformLocalServerAccept(PlatformLocalServer server);

// Ends one connection of the server: what was written stays readable by the
// client, which then reads the end (ERROR_BROKEN_PIPE); the instance is
// free again. May be called after PlatformLocalServerClose. (On Windows the
// ended instance is closed and a new one made at once: a server of one
// instance has none for that moment, and a client opening the name just
// then finds no pipe.)
void PlatformLocalServerEnd(PlatformLocalServer server, PlatformHandle connection);

// Ends a server instance at once: flushes it, disconnects the client
// (FlushFileBuffers, DisconnectNamedPipe, CloseHandle), whatever it has not
// read is dropped. For a pipe handle that no PlatformLocalServer manages.
void PlatformLocalDisconnect(PlatformHandle pipe);

// Stops accepting: an Accept waiting in another thread, and every Accept
// called later, returns PLATFORM_NO_HANDLE. The server stays until
// PlatformLocalServerClose, so a thread that accepts in a loop can be told
// to stop, and joined, before the server goes.
void PlatformLocalServerShutdown(PlatformLocalServer server);

// Stops accepting and gives up the name: an Accept waiting in another
// thread returns PLATFORM_NO_HANDLE. Connections already accepted stay
// usable until ended; the server's memory goes with the last of them, so no
// Accept may be called after this (PlatformLocalServerShutdown first, when
// another thread accepts in a loop).
void PlatformLocalServerClose(PlatformLocalServer server);

// ---- Names ----------------------------------------------------------------

// A pipe name of this process's own for `tag`, as clients pass it: on
// Windows \\.\pipe\vorndex-<process id>-<tag>, on POSIX a path in the
// temporary directory.
std::string PlatformLocalPipeName(const char* tag);
