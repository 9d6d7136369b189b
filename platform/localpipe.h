// Local pipes: byte streams between processes of one machine, reached by a
// name. A connection carries the bytes its two ends write and nothing else:
// this layer puts no byte of its own on it, on either host.
//
// Windows: named pipes. The client opens the name with CreateFileA
// (overlapped, read and write) and, while every instance is busy, waits for
// a free one with WaitNamedPipeA; a server instance is a CreateNamedPipeA
// handle (byte mode, the instance count as its limit) connected with
// ConnectNamedPipe. Every read and write is one overlapped ReadFile or
// WriteFile with a fresh manual-reset event, waited for without a limit.
// POSIX: a Unix-domain stream socket at the name, used unchanged as a path,
// so that any program that listens on such a socket serves our clients and
// any program that connects to one is served by our server. A listener
// whose queue of clients not yet accepted is full is the busy pipe: the
// client connects without blocking and, while the connect says so, sleeps
// and tries again; a client that waits makes no connection, so the server
// sees none. The server accepts every client at once, whatever the client
// sends or does not send; how many it serves at a time is its own business.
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

// Opens the client end of the pipe `name`. While every instance is busy it
// waits for a free one, at most `waitMilliseconds` (0: not at all). On
// Windows each WaitNamedPipeA waits that long, and a free instance that
// another client takes first starts another wait; on POSIX the wait has
// one deadline and sleeps between tries, a little longer each time.
// PLATFORM_NO_HANDLE on failure: ERROR_PIPE_BUSY when it was not to wait,
// ERROR_SEM_TIMEOUT when the wait ran out; a name that nothing serves fails
// at once (on POSIX: a missing path, a path that is not a socket, a socket
// that nobody listens on or one of another type: ERROR_FILE_NOT_FOUND).
PlatformHandle PlatformLocalOpen(const char* name, uint32_t waitMilliseconds);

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

// The permission bits of a local server's socket on POSIX unless given:
// read and write for everyone, so that who may connect is decided by the
// directories above the socket (and by the mode an administrator gives).
inline constexpr int32_t PLATFORM_LOCAL_MODE_DEFAULT = 0666;

// Holds `name` for a server of `instances` instances (1 or more); clients
// can open it from when this returns. POSIX: the socket file gets the
// permission bits `mode` (0 to 0777) whatever the umask, before any client
// can connect (bound under a umask of the thread's own, then checked, and
// changed where a default ACL of the directory gave it others; listening
// only after that). Windows: `mode` is not used; every instance refuses
// remote clients (PIPE_REJECT_REMOTE_CLIENTS) and gets one security
// descriptor, DACL only, made from the string
//   D:(D;;FA;;;NU)(D;;FA;;;AN)(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)
// full control (FILE_ALL_ACCESS) for SYSTEM and the Administrators; reading
// and writing but not making instances for Authenticated Users
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_APPEND_DATA, which
// is FILE_CREATE_PIPE_INSTANCE on a pipe); everything denied to NETWORK
// logons and ANONYMOUS LOGON (a process under a network logon counts among
// the Authenticated Users, so the deny is what keeps it out). Clients must
// then ask for no more than that: PlatformLocalOpen asks for GENERIC_READ
// and FILE_WRITE_DATA. Windows: at most `instances` clients
// are connected at once, one more finds the pipe busy until one is ended;
// another server holding the name refuses this one. POSIX: the socket is
// made at the path, and about `instances` clients may wait in its queue to
// be accepted (the listen backlog, cut to the system's limit); what stands
// at the path already is replaced only when it is a stream socket that
// refuses connections (left behind by a server that ended without removing
// it), which is found out without blocking; anything else there is left as
// it is. Null on failure; when the name is taken, the last error is
// ERROR_ACCESS_DENIED and `*problem` (may be null) says by what: "a regular
// file", "a directory", "a running server", ...
PlatformLocalServer PlatformLocalServerCreate(const char* name, int32_t instances, std::string* problem = nullptr,
                                              int32_t mode = PLATFORM_LOCAL_MODE_DEFAULT);

// A server over a Unix-domain socket that is listening already
// (`listening`, a socket handle as this layer keeps them: descriptor + 1),
// handed over by the service manager, which owns its path: closing the
// server leaves the path in place. POSIX only; null with the last error set
// (ERROR_NOT_SUPPORTED, 50, on Windows). The socket is the server's from
// then on, also on failure.
PlatformLocalServer PlatformLocalServerAdopt(PlatformHandle listening);

// Waits for the next client and returns the server end of its connection,
// to be read and written as above and given back with
// PlatformLocalServerEnd. It never waits on the client's bytes. On Windows,
// while all instances are connected it waits for one to be ended.
// PLATFORM_NO_HANDLE once the server is shut down or closed, or on failure
// (out of descriptors, say: the client then still waits to be accepted).
PlatformHandle PlatformLocalServerAccept(PlatformLocalServer server);

// Ends one connection of the server: what was written stays readable by the
// client, which then reads the end (ERROR_BROKEN_PIPE); on Windows the
// instance is free again. May be called after PlatformLocalServerClose. (On
// Windows the ended instance is closed and a new one made at once: a server
// of one instance has none for that moment, and a client opening the name
// just then finds no pipe.)
void PlatformLocalServerEnd(PlatformLocalServer server, PlatformHandle connection);

// Ends a server's connection at once: flushes it, disconnects the client
// (FlushFileBuffers, DisconnectNamedPipe, CloseHandle), whatever it has not
// read is dropped. For a pipe handle that no PlatformLocalServer manages.
void PlatformLocalDisconnect(PlatformHandle pipe);

// Stops accepting: an Accept waiting in another thread, and every Accept
// called later, returns PLATFORM_NO_HANDLE. The server stays until
// PlatformLocalServerClose, so a thread that accepts in a loop can be told
// to stop, and joined, before the server goes.
void PlatformLocalServerShutdown(PlatformLocalServer server);

// Stops accepting and gives up the name: an Accept waiting in another
// thread returns PLATFORM_NO_HANDLE. On POSIX the socket file is removed
// when it is still the one this server made (the same device and inode):
// a file put in its place meanwhile stays. Connections already accepted
// stay usable until ended. No Accept may be called after this
// (PlatformLocalServerShutdown first, when another thread accepts in a
// loop).
void PlatformLocalServerClose(PlatformLocalServer server);

// The access rules of the pipe that `pipe` (either end) belongs to, as a
// string (SDDL, DACL only), for the tests and an administrator's checks.
// Windows: GetSecurityInfo and ConvertSecurityDescriptorToStringSecurity-
// DescriptorA; empty on failure (the last error set). POSIX: the socket's
// permission bits take their place, so empty with ERROR_NOT_SUPPORTED.
std::string PlatformLocalSecurity(PlatformHandle pipe);

// ---- Names ----------------------------------------------------------------

// A pipe name of this process's own for `tag`, as clients pass it: on
// Windows \\.\pipe\vorndex-<process id>-<tag>, on POSIX a path in the
// temporary directory.
std::string PlatformLocalPipeName(const char* tag);

// 1 where a pipe's name is a path in the file system, where other files may
// stand (POSIX); 0 where pipes have names of their own (Windows).
int PlatformLocalNameIsPath();
