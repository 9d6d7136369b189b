// The server's side of the byte streams: TCP listeners and the connections
// they accept, the process's own standard input and output as one stream,
// the stop signal, and the open-files limit.
//
// A stream is used by one thread at a time, except PlatformStreamShutdown,
// which any thread may call to wake the stream's reader.
// Windows: Winsock is loaded at run time from "WS2_32.DLL" (LoadLibraryA and
// GetProcAddress), so that no image imports it; the standard handles are
// read and written as raw bytes. POSIX: BSD sockets; SIGPIPE is ignored.
// Failures set the thread's last error (PlatformGetLastError) to the code
// Windows would give.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/localpipe.h"

struct PlatformListenerRec;
using PlatformListener = PlatformListenerRec*;
struct PlatformStreamRec;
using PlatformStream = PlatformStreamRec*;

// Starts the socket library once per process. 1 when it is usable.
int PlatformSocketsStart();

// The addresses that `host` stands for, for listeners: a numeric IPv4 or
// IPv6 address (without brackets) stands for itself, a name for every IPv4
// and IPv6 address the resolver gives it for stream sockets, in the
// resolver's order and each once; null or empty is 127.0.0.1. Each goes to
// `addresses` as a numeric text in the system's own spelling ("127.0.0.1",
// "::1"). 1 with at least one address; 0 when there is none, with the last
// error set (11001, WSAHOST_NOT_FOUND, for a name the resolver does not
// know) and `*problem` saying why in the resolver's words.
// Windows: getaddrinfo and getnameinfo of the Winsock loaded at run time;
// where it has none, only dotted IPv4 addresses. POSIX: getaddrinfo.
int PlatformTcpResolve(const char* host, std::vector<std::string>* addresses, std::string* problem);

// A TCP listener on `address` (a numeric IPv4 or IPv6 address, as
// PlatformTcpResolve gives them; null or empty means 127.0.0.1) and `port`
// (0 picks a free one), with address reuse so that a restarted server binds
// again at once, but never beside a live listener of the same port. An IPv6
// listener takes IPv6 clients only (IPV6_V6ONLY), so that an IPv4 listener
// may share its port. Null on failure (the port in use: last error 10048,
// WSAEADDRINUSE; an address this host does not have: 10049,
// WSAEADDRNOTAVAIL; a family it lacks: 10047, WSAEAFNOSUPPORT).
PlatformListener PlatformTcpListen(const char* address, int32_t port);
// The port the listener is bound to (the real one after port 0).
int32_t PlatformListenerPort(PlatformListener listener);
// "tcp ADDRESS:PORT" ("tcp [ADDRESS]:PORT" for IPv6) or "local PATH" for a
// Unix-domain socket: what the server prints for the listener.
std::string PlatformListenerDescription(PlatformListener listener);

// Socket activation: the listening sockets that the system's service
// manager opened for this process and handed over as descriptors 3, 4, ...
// (LISTEN_FDS counting them, LISTEN_PID naming this process; a LISTEN_PID
// of another process means the variables were inherited by mistake and
// nothing is taken). Each is made close-on-exec; the variables are removed
// so that no child takes the sockets for its own. A TCP socket becomes a
// listener in `handed->tcp`; a Unix-domain one a local server
// (PlatformLocalServerAdopt) in `handed->local`, with its path in
// `handed->localNames`, served as a --local name is: the protocol's bytes
// from the first one on.
// 1 with what was handed over (nothing when no sockets were); 0 when a
// handed descriptor is not a listening stream socket, with `*problem`
// saying which (every handed descriptor is then closed).
// Windows has no such hand-over: 1 and nothing.
struct PlatformHandedSockets {
  std::vector<PlatformListener> tcp;
  std::vector<PlatformLocalServer> local;
  std::vector<std::string> localNames;
};
int PlatformInheritedListeners(PlatformHandedSockets* handed, std::string* problem);
// 1 where PlatformInheritedListeners can find sockets (POSIX), else 0.
int PlatformHasSocketActivation();
// The service manager's side, for a supervisor and the tests: replaces
// this process's image by `program` (arguments[0] its own name, ended by a
// null pointer), handing it `listeners` as descriptors 3, 4, ... with
// LISTEN_FDS and LISTEN_PID set. Returns only on failure (0, last error
// set; ERROR_NOT_SUPPORTED, 50, on Windows).
int PlatformExecWithListeners(const char* program, const char* const* arguments,
                              const std::vector<PlatformListener>& listeners);

// Waits for the next connection. Null when accepting failed or the listener
// was shut down; `*stopped` (may be null) is set to 1 in the latter case.
PlatformStream PlatformListenerAccept(PlatformListener listener, int* stopped);
// Makes a thread blocked in PlatformListenerAccept return; the listener
// must still be closed afterwards.
void PlatformListenerShutdown(PlatformListener listener);
void PlatformListenerClose(PlatformListener listener);

// A client connection to `host` (a numeric IPv4 or IPv6 address) and
// `port`, for tests and benchmarks. Null on failure.
PlatformStream PlatformTcpDial(const char* host, int32_t port);
// The same from the local address `source` (an IPv4 or IPv6 literal; its
// port picked by the system), to `host`, an IPv4 or IPv6 literal: a test's
// client that comes from another loopback address (127.0.0.2) or over
// IPv6 (::1). Null on failure.
PlatformStream PlatformTcpDialFrom(const char* source, const char* host, int32_t port);

// Who is at the other end of a stream the server accepted.
inline constexpr int32_t PLATFORM_PEER_UNKNOWN = 0;  // standard input and output, or not told
inline constexpr int32_t PLATFORM_PEER_TCP = 1;      // `address` and `port`
inline constexpr int32_t PLATFORM_PEER_LOCAL = 2;    // `user` and `process`, as far as the host tells them
struct PlatformPeer {
  int32_t kind = PLATFORM_PEER_UNKNOWN;
  uint8_t address[16] = {};  // TCP: an IPv6 address in network order; an IPv4 client as ::ffff:a.b.c.d
  int32_t port = 0;
  int64_t user = -1;         // local: the client's user id (POSIX: SO_PEERCRED); -1 when not told
  int64_t process = -1;      // local: the client's process id (POSIX: SO_PEERCRED; Windows:
                             // GetNamedPipeClientProcessId); -1 when not told
};
// Fills `*peer` for `stream`; a kind the host cannot tell stays
// PLATFORM_PEER_UNKNOWN, a value it cannot tell -1.
void PlatformStreamPeer(PlatformStream stream, PlatformPeer* peer);

// The name that clients open to reach a server listening as NAME
// (PlatformLocalListen, vorndexd --local NAME): on Windows NAME when it
// starts with two backslashes, else \\.\pipe\NAME; on POSIX NAME itself.
std::string PlatformLocalListenName(const char* name);

// A local pipe server for a --local NAME: on Windows the named pipe
// PlatformLocalListenName(NAME); on POSIX a Unix-domain socket at the path
// NAME. `instances` is cut to what the host allows (254 named-pipe
// instances on Windows). The name clients open goes to `*shown`. Null on
// failure; when the name is taken the last error is ERROR_ACCESS_DENIED and
// `*problem` says by what (PlatformLocalServerCreate: on POSIX only a socket
// left behind by a server that ended is replaced).
// `mode` is the socket's permission bits on POSIX (PlatformLocalServerCreate).
PlatformLocalServer PlatformLocalListen(const char* name, int32_t instances, int32_t mode, std::string* shown,
                                        std::string* problem);
// A stream over one connection that PlatformLocalServerAccept gave; closing
// the stream ends the connection (PlatformLocalServerEnd).
PlatformStream PlatformLocalStream(PlatformLocalServer server, PlatformHandle connection);

// The process's standard input and output as one stream, in binary mode.
// Closing it closes neither.
PlatformStream PlatformStdioStream();

inline constexpr int32_t PLATFORM_STREAM_END = 0;
inline constexpr int32_t PLATFORM_STREAM_FAILED = -1;
inline constexpr int32_t PLATFORM_STREAM_TIMEOUT = -2;

// Reads what is there, at most `capacity` bytes, waiting at most
// `timeoutSeconds` for the first byte (0 or less: no limit). The byte count,
// or PLATFORM_STREAM_END when the peer ended the stream (or it was shut
// down), PLATFORM_STREAM_FAILED, or PLATFORM_STREAM_TIMEOUT.
int32_t PlatformStreamRead(PlatformStream stream, char* buffer, int32_t capacity, int32_t timeoutSeconds);
// Writes all `count` bytes. 1 when they were all handed to the system; 0
// on failure, and when the send limit ran out first (last error
// ERROR_TIMEOUT, 1460): the stream is then in an unknown state and only fit
// to be closed.
int PlatformStreamWrite(PlatformStream stream, const char* bytes, int32_t count);
// Bounds each later PlatformStreamWrite: one whose bytes the peer does not
// take within `seconds` (0: no bound, as at first) fails. Sockets and
// Windows named pipes are waited on for room without blocking in the
// write; POSIX pipes (the standard output) are written in pieces of at most
// PIPE_BUF bytes once the system says there is room, so that no piece
// blocks; a Windows anonymous pipe cannot be waited on, and its writes stay
// unbounded.
void PlatformStreamSetSendLimit(PlatformStream stream, int32_t seconds);
// Ends both directions: a reader blocked in another thread returns
// PLATFORM_STREAM_END, and the peer sees the end.
void PlatformStreamShutdown(PlatformStream stream);
// Closes the connection and frees the record. Null is ignored.
void PlatformStreamClose(PlatformStream stream);

// Routes Ctrl+C, SIGINT and SIGTERM, and on POSIX SIGHUP and SIGUSR1, to
// PlatformStopWait. Call it before any thread is started (POSIX blocks the
// signals in every thread so that only the waiting thread takes them).
void PlatformStopInstall();
// What woke PlatformStopWait.
inline constexpr int32_t PLATFORM_WAKE_STOP = 1;    // a stop was signalled or requested
inline constexpr int32_t PLATFORM_WAKE_REOPEN = 2;  // SIGHUP: reopen the log (POSIX only)
// Blocks until a stop was signalled or requested, or SIGHUP came. SIGUSR1
// is taken and ignored: it ends nothing.
int32_t PlatformStopWait();
// Makes PlatformStopWait return, as a signal would.
void PlatformStopRequest();

// Raises this process's limit of open descriptors towards `wanted`, as far
// as the hard limit allows. Returns the limit now in force, and the hard
// limit in `*hard` (may be null); -1 for "no limit" (Windows has none that
// a process sets).
int64_t PlatformRaiseOpenFileLimit(int64_t wanted, int64_t* hard);
// True when connections count against that limit with the files (POSIX:
// sockets are descriptors); false when it bounds the files alone (Windows:
// the C runtime's streams, while sockets and pipes are handles).
bool PlatformOpenFileLimitHoldsConnections();
