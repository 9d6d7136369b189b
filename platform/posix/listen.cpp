/*
 * Gives the program byte streams over sockets and stdio behind opaque listener and stream records.
 * It covers TCP listeners and dials, listeners inherited through socket activation or handed to an
 * exec'd program, stdio, and connections from the local server layer. Failures are reported with
 * Windows or Winsock codes through PlatformSetLastError. PlatformSocketsStart runs once before
 * socket work, so a write to a closed peer fails with an error instead of a signal.
 * PlatformStopInstall blocks the stop signals, and PlatformStopWait then collects them
 * synchronously.
 */
#include "platform/listen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/error.h"

// Owns one listening descriptor; PlatformListenerClose closes it and frees the record.
struct PlatformListenerRec {
  int fd;
};

// input and output differ only for the stdio stream (0 and 1); socket streams use one descriptor
// for both. socket chooses recv/send over read/write and decides whether Close closes the
// descriptor.
struct PlatformStreamRec {
  int input;
  int output;
  bool socket;
  PlatformLocalServer local;     // a local pipe connection's server; null otherwise
  // PLATFORM_NO_HANDLE unless the stream came from PlatformLocalStream. When set, Close hands the
  // connection back to the local server instead of closing the descriptor.
  PlatformHandle localHandle;
  // Sockets: the receive time-out in force on the socket (SO_RCVTIMEO), in
  // seconds; 0 while none is set. A read with the same limit then waits
  // in recv itself, without a poll before each read.
  int32_t receiveTimeout = 0;
  int32_t sendLimit = 0;         // seconds a write may wait for the peer to take its bytes; 0: no bound
};

namespace {

// The Windows code that the same failure gives there.
uint32_t CodeForErrno(int error) {
  // Any errno not listed becomes 87.
  switch (error) {
    case EADDRINUSE: return 10048;       // WSAEADDRINUSE
    case EADDRNOTAVAIL: return 10049;    // WSAEADDRNOTAVAIL
    case ECONNREFUSED: return 10061;     // WSAECONNREFUSED
    case ECONNRESET: return 10054;       // WSAECONNRESET
    case EMFILE: case ENFILE: return 10024;  // WSAEMFILE
    case ENOMEM: case ENOBUFS: return PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return PLATFORM_ERROR_NO_DATA;
    case EACCES: case EPERM: return PLATFORM_ERROR_ACCESS_DENIED;
    case ETIMEDOUT: return 10060;        // WSAETIMEDOUT
    case EAFNOSUPPORT: return 10047;     // WSAEAFNOSUPPORT
    default: return 87;                  // ERROR_INVALID_PARAMETER
  }
}

// Reads errno itself, so it must run straight after the failing call, before anything such as
// close can change errno.
void SetLastFromErrno() { PlatformSetLastError(CodeForErrno(errno)); }

// The socket address of the numeric IPv4 or IPv6 `address` (null or empty:
// 127.0.0.1) and `port`; false, with 10049 (WSAEADDRNOTAVAIL) set, for any
// other text. No name is looked up.
bool ParseAddress(const char* address, int32_t port, sockaddr_storage* out, socklen_t* length) {
  // Only numeric text is accepted (AI_NUMERICHOST): "::1" with 8080 gives an AF_INET6 address,
  // while "localhost" fails. The port is checked against 0..65535 before getaddrinfo sees it.
  if (address == nullptr || address[0] == '\0') address = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (port < 0 || port > 65535 || getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) {
    PlatformSetLastError(10049);
    return false;
  }
  // Only the first result is taken. The length check keeps the copy within sockaddr_storage.
  bool usable = found->ai_addrlen <= sizeof *out && (found->ai_family == AF_INET || found->ai_family == AF_INET6);
  if (usable) {
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
  }
  freeaddrinfo(found);
  if (!usable) PlatformSetLastError(10049);
  return usable;
}

// The numeric text of a socket address ("127.0.0.1", "::1"); empty for
// another family.
std::string NumericText(const sockaddr* where, socklen_t length) {
  // Any getnameinfo failure also gives empty text.
  char text[NI_MAXHOST] = "";
  if ((where->sa_family != AF_INET && where->sa_family != AF_INET6) ||
      getnameinfo(where, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return text;
}

}  // namespace

int PlatformTcpResolve(const char* host, std::vector<std::string>* addresses, std::string* problem) {
  addresses->clear();
  if (host == nullptr || host[0] == '\0') host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int failed = getaddrinfo(host, nullptr, &hints, &found);
  if (failed != 0) {
    // EAI_SYSTEM means the cause is in errno, so strerror words it; other codes have their own
    // gai_strerror text.
    if (problem != nullptr) *problem = failed == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(failed);
    PlatformSetLastError(failed == EAI_AGAIN ? 11002 : 11001);  // WSATRY_AGAIN, WSAHOST_NOT_FOUND
    return 0;
  }
  // Unlike ParseAddress, this looks names up. Each distinct numeric address is kept once, in
  // getaddrinfo's order, and entries of other families are dropped.
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    std::string text = NumericText(each->ai_addr, each->ai_addrlen);
    bool known = false;
    for (const std::string& address : *addresses) known = known || address == text;
    if (!text.empty() && !known) addresses->push_back(text);
  }
  freeaddrinfo(found);
  if (addresses->empty()) {
    if (problem != nullptr) *problem = "it has no IPv4 or IPv6 address";
    PlatformSetLastError(11004);  // WSANO_DATA
    return 0;
  }
  return 1;
}

int PlatformSocketsStart() {
  // A function-local static runs its initializer once even when several threads call. SIGPIPE is
  // thus ignored once for the process, and a send or write to a closed peer then fails with EPIPE.
  static const bool started = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  return started ? 1 : 0;
}

PlatformListener PlatformTcpListen(const char* address, int32_t port) {
  PlatformSocketsStart();
  sockaddr_storage where{};
  socklen_t length = 0;
  if (!ParseAddress(address, port, &where, &length)) return nullptr;
  int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastFromErrno();
    return nullptr;
  }
  // SO_REUSEADDR on Linux still refuses a port that a live socket listens
  // on; it only lets a restarted server past connections in TIME_WAIT.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An IPv6 listener takes IPv6 only, so "::" does not also claim the IPv4 port. Failure to set
  // this fails the listen.
  if (where.ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    SetLastFromErrno();
    close(fd);
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || listen(fd, 512) != 0) {
    SetLastFromErrno();
    close(fd);
    return nullptr;
  }
  // On allocation failure the descriptor is closed and null is returned with NOT_ENOUGH_MEMORY
  // set.
  auto* listener = new (std::nothrow) PlatformListenerRec{fd};
  if (listener == nullptr) {
    close(fd);
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
  }
  return listener;
}

// Reads the bound port back from the socket, which tells a caller the port the kernel chose when
// port 0 was asked for. Any failure, or a family that is neither IPv4 nor IPv6, gives 0.
int32_t PlatformListenerPort(PlatformListener listener) {
  if (listener == nullptr) return 0;
  sockaddr_storage where{};
  socklen_t length = sizeof where;
  if (getsockname(listener->fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  if (where.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&where)->sin_port);
  if (where.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
  return 0;
}

std::string PlatformListenerDescription(PlatformListener listener) {
  if (listener == nullptr) return "";
  sockaddr_storage where{};
  socklen_t length = sizeof where;
  if (getsockname(listener->fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return "";
  switch (where.ss_family) {
    case AF_INET:
      return "tcp " + NumericText(reinterpret_cast<sockaddr*>(&where), length) + ":" +
             std::to_string(PlatformListenerPort(listener));
    case AF_INET6:
      return "tcp [" + NumericText(reinterpret_cast<sockaddr*>(&where), length) + "]:" +
             std::to_string(PlatformListenerPort(listener));
    case AF_UNIX: {
      const auto* local = reinterpret_cast<const sockaddr_un*>(&where);
      // The length covers only the used part of sun_path. An abstract name "\0srv" gives
      // pathLength 4 and strnlen 0, and so "local @srv"; a path name stops at its NUL.
      size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(local->sun_path, strnlen(local->sun_path, pathLength));
      // An abstract name starts with a NUL; it is shown with "@" as ss does.
      if (path.empty() && pathLength > 1) path = "@" + std::string(local->sun_path + 1, pathLength - 1);
      return "local " + path;
    }
    default:
      return "socket family " + std::to_string(where.ss_family);
  }
}

namespace {

constexpr int kFirstHandedDescriptor = 3;  // after the standard streams

// Why `fd` cannot be served; empty when it is a listening stream socket.
std::string UnusableReason(int fd) {
  // Checks two things in order: that it is a stream socket, then that listen was called on it
  // (SO_ACCEPTCONN).
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0)
    return errno == ENOTSOCK ? "is not a socket" : std::string("cannot be examined: ") + std::strerror(errno);
  if (type != SOCK_STREAM) return "is not a stream socket";
  size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
    return "is not listening (a unit with Accept=yes hands over connections, not a listener)";
  return "";
}

}  // namespace

int PlatformInheritedListeners(PlatformHandedSockets* handed, std::string* problem) {
  *handed = PlatformHandedSockets{};
  // Socket activation hands listeners over as descriptors 3, 4, …. LISTEN_FDS gives their count
  // and LISTEN_PID the process they are meant for; they count only when LISTEN_PID names this
  // process.
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  long count = 0;
  bool ours = false;
  if (pidText != nullptr && countText != nullptr) {
    char* end = nullptr;
    long pid = std::strtol(pidText, &end, 10);
    ours = *pidText != '\0' && *end == '\0' && pid == static_cast<long>(getpid());
    count = std::strtol(countText, &end, 10);
    // A count that is empty, has trailing text, or is negative or above 4096 is treated as 0.
    if (*countText == '\0' || *end != '\0' || count < 0 || count > 4096) count = 0;
  }
  // The variables are removed whether or not they were meant for this process, so programs started
  // later do not take them as their own.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // Not meant for this process: success with nothing handed.
  if (!ours) return 1;
  PlatformSocketsStart();
  const int last = kFirstHandedDescriptor + static_cast<int>(count);
  // Every descriptor is marked close-on-exec and checked before any is adopted. One bad descriptor
  // fails the whole set, with every handed descriptor closed and `handed` left empty.
  for (int fd = kFirstHandedDescriptor; fd < last; ++fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::string reason = UnusableReason(fd);
    if (!reason.empty()) {
      for (int other = kFirstHandedDescriptor; other < last; ++other) close(other);
      if (problem != nullptr) *problem = "handed descriptor " + std::to_string(fd) + " " + reason;
      PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  // From here on every descriptor belongs to a record or is closed.
  for (int fd = kFirstHandedDescriptor; fd < last; ++fd) {
    auto* listener = new (std::nothrow) PlatformListenerRec{fd};
    std::string description = listener != nullptr ? PlatformListenerDescription(listener) : "";
    // Unix-domain listeners, whose description starts with "local ", go to the local pipe layer
    // with their name; the others become TCP listener records.
    if (description.rfind("local ", 0) == 0) {
      delete listener;
      // The local pipe layer keeps a socket as descriptor + 1.
      PlatformLocalServer server = PlatformLocalServerAdopt(static_cast<PlatformHandle>(fd) + 1);
      if (server != nullptr) {
        handed->local.push_back(server);
        handed->localNames.push_back(description.substr(6));
      }
    } else if (listener != nullptr) {
      handed->tcp.push_back(listener);
    } else {
      // Reached only when the record could not be allocated.
      close(fd);
    }
  }
  return 1;
}

int PlatformHasSocketActivation() { return 1; }

int PlatformExecWithListeners(const char* program, const char* const* arguments,
                              const std::vector<PlatformListener>& listeners) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // First out of the way of 3, 4, ... (a listener may sit there already),
  // then into place without close-on-exec.
  std::vector<int> moved;
  for (PlatformListener listener : listeners) {
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 3 + count, so every copy sits
    // above the target slots. Listeners on 4 and 3, for example, are copied to 5 and 6 before
    // either target is overwritten.
    int fd = fcntl(listener->fd, F_DUPFD_CLOEXEC, kFirstHandedDescriptor + static_cast<int>(listeners.size()));
    if (fd < 0) {
      SetLastFromErrno();
      for (int m : moved) close(m);
      return 0;
    }
    moved.push_back(fd);
  }
  for (size_t i = 0; i < moved.size(); ++i) {
    int target = kFirstHandedDescriptor + static_cast<int>(i);
    // dup2 does not give the target the close-on-exec flag, so only slots 3 … 3+count−1 survive
    // the exec; each copy is closed once it is in place.
    if (dup2(moved[i], target) < 0) {
      SetLastFromErrno();
      return 0;
    }
    close(moved[i]);
  }
  setenv("LISTEN_FDS", std::to_string(listeners.size()).c_str(), 1);
  // execvp keeps the process id, so LISTEN_PID names the program about to run.
  setenv("LISTEN_PID", std::to_string(static_cast<long>(getpid())).c_str(), 1);
  unsetenv("LISTEN_FDNAMES");
  // Returns only when the exec failed.
  execvp(program, const_cast<char* const*>(arguments));
  SetLastFromErrno();
  return 0;
}

PlatformStream PlatformListenerAccept(PlatformListener listener, int* stopped) {
  if (stopped != nullptr) *stopped = 0;
  if (listener == nullptr) return nullptr;
  for (;;) {
    // SOCK_CLOEXEC keeps accepted connections out of programs exec'd later.
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int on = 1;
      // Nagle's delay is turned off on each accepted stream; the result of setsockopt is not
      // checked.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* stream = new (std::nothrow) PlatformStreamRec{fd, fd, true, nullptr, PLATFORM_NO_HANDLE};
      if (stream == nullptr) {
        close(fd);
        PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
      }
      return stream;
    }
    // EINTR and ECONNABORTED (a client gone before it was taken) keep the loop accepting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // A listener shut down from another thread reports EINVAL.
    if (errno == EINVAL && stopped != nullptr) *stopped = 1;
    SetLastFromErrno();
    return nullptr;
  }
}

void PlatformListenerShutdown(PlatformListener listener) {
  // Shutdown rather than close wakes a thread blocked in PlatformListenerAccept and leaves the
  // descriptor valid until PlatformListenerClose.
  if (listener != nullptr) shutdown(listener->fd, SHUT_RDWR);
}

void PlatformListenerClose(PlatformListener listener) {
  if (listener == nullptr) return;
  close(listener->fd);
  delete listener;
}

namespace {

// A connected stream to `to`, from `from` when it is not null.
PlatformStream DialAddress(const sockaddr_storage* from, socklen_t fromLength, const sockaddr_storage& to,
                           socklen_t toLength) {
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastFromErrno();
    return nullptr;
  }
  // A given source address is bound before connect, so the connection leaves from it. connect
  // blocks until it succeeds or fails.
  if ((from != nullptr && bind(fd, reinterpret_cast<const sockaddr*>(from), fromLength) != 0) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) != 0) {
    SetLastFromErrno();
    close(fd);
    return nullptr;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto* stream = new (std::nothrow) PlatformStreamRec{fd, fd, true, nullptr, PLATFORM_NO_HANDLE};
  if (stream == nullptr) close(fd);
  return stream;
}

}  // namespace

PlatformStream PlatformTcpDial(const char* host, int32_t port) {
  PlatformSocketsStart();
  sockaddr_storage to{};
  socklen_t toLength = 0;
  if (!ParseAddress(host, port, &to, &toLength)) return nullptr;
  return DialAddress(nullptr, 0, to, toLength);
}

PlatformStream PlatformTcpDialFrom(const char* source, const char* host, int32_t port) {
  PlatformSocketsStart();
  sockaddr_storage from{}, to{};
  socklen_t fromLength = 0, toLength = 0;
  // The source is parsed with port 0, so the kernel picks the local port. A source of a different
  // family from the target is refused. Every failure here ends as 10049, replacing whatever
  // ParseAddress set.
  if (source == nullptr || source[0] == '\0' || !ParseAddress(source, 0, &from, &fromLength) ||
      !ParseAddress(host, port, &to, &toLength) || from.ss_family != to.ss_family) {
    PlatformSetLastError(10049);
    return nullptr;
  }
  return DialAddress(&from, fromLength, to, toLength);
}

void PlatformStreamPeer(PlatformStream stream, PlatformPeer* peer) {
  *peer = PlatformPeer{};
  if (stream == nullptr || !stream->socket) return;
  sockaddr_storage where{};
  socklen_t length = sizeof where;
  if (getpeername(stream->input, reinterpret_cast<sockaddr*>(&where), &length) != 0) return;
  switch (where.ss_family) {
    case AF_INET: {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&where);
      peer->kind = PLATFORM_PEER_TCP;
      // An IPv4 peer is stored in IPv4-mapped IPv6 form, ::ffff:a.b.c.d. Bytes 10 and 11 are 0xFF,
      // the address fills 12–15, and the rest stays zero from the cleared record.
      peer->address[10] = peer->address[11] = 0xFF;
      std::memcpy(peer->address + 12, &v4->sin_addr, 4);
      peer->port = ntohs(v4->sin_port);
      break;
    }
    case AF_INET6: {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&where);
      peer->kind = PLATFORM_PEER_TCP;
      std::memcpy(peer->address, &v6->sin6_addr, 16);
      peer->port = ntohs(v6->sin6_port);
      break;
    }
    case AF_UNIX: {
      peer->kind = PLATFORM_PEER_LOCAL;
      ucred credentials{};
      socklen_t size = sizeof credentials;
      // SO_PEERCRED gives the connecting process's user and pid; a pid of 0 or less is stored as
      // -1.
      if (getsockopt(stream->input, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        peer->user = credentials.uid;
        peer->process = credentials.pid > 0 ? credentials.pid : -1;
      }
      break;
    }
    default:
      break;
  }
}

PlatformStream PlatformStdioStream() {
  PlatformSocketsStart();
  // Reads fd 0 and writes fd 1 as a non-socket stream. Close frees the record but never closes
  // these descriptors.
  return new (std::nothrow) PlatformStreamRec{0, 1, false, nullptr, PLATFORM_NO_HANDLE};
}

int32_t PlatformStreamRead(PlatformStream stream, char* buffer, int32_t capacity, int32_t timeoutSeconds) {
  if (stream == nullptr || buffer == nullptr || capacity <= 0) return PLATFORM_STREAM_FAILED;
  int32_t limit = timeoutSeconds > 0 ? timeoutSeconds : 0;
  // SO_RCVTIMEO is changed only when the limit differs from the one in force, so a run of reads
  // with one limit costs one setsockopt. A limit of 0 clears it, and recv then waits without end.
  if (stream->socket && limit != stream->receiveTimeout) {
    timeval wait{limit, 0};
    if (setsockopt(stream->input, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0) stream->receiveTimeout = limit;
  }
  // If setsockopt failed, receiveTimeout keeps its old value and the limits differ, so the read
  // falls back to a poll before recv.
  bool timedBySocket = stream->socket && limit == stream->receiveTimeout;
  for (;;) {
    if (timeoutSeconds > 0 && !timedBySocket) {
      pollfd waiting{stream->input, POLLIN, 0};
      // A limit of 5 seconds becomes a 5000 ms poll; no input in that time returns TIMEOUT without
      // reading.
      int ready = poll(&waiting, 1, timeoutSeconds * 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        SetLastFromErrno();
        return PLATFORM_STREAM_FAILED;
      }
      if (ready == 0) {
        PlatformSetLastError(1460);  // ERROR_TIMEOUT
        return PLATFORM_STREAM_TIMEOUT;
      }
    }
    ssize_t got = stream->socket ? recv(stream->input, buffer, static_cast<size_t>(capacity), 0)
                                 : read(stream->input, buffer, static_cast<size_t>(capacity));
    if (got > 0) return static_cast<int32_t>(got);
    if (got == 0) return PLATFORM_STREAM_END;
    if (errno == EINTR) continue;
    // A reset by the peer counts as the end of the stream, as an orderly close does.
    if (errno == ECONNRESET) return PLATFORM_STREAM_END;
    // With SO_RCVTIMEO set, recv reports an expired wait as EAGAIN or EWOULDBLOCK.
    if (timedBySocket && limit > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      PlatformSetLastError(1460);  // ERROR_TIMEOUT
      return PLATFORM_STREAM_TIMEOUT;
    }
    SetLastFromErrno();
    return PLATFORM_STREAM_FAILED;
  }
}

namespace {

// Waits until `fd` takes more bytes or `deadline` passes: 1 ready (or
// failed: the write that follows tells), 0 timed out, -1 failed.
int WaitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so a retry after EINTR does not stretch the wait
    // past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd waiting{fd, POLLOUT, 0};
    // Waits longer than INT_MAX ms are clamped to what poll takes.
    int ready = poll(&waiting, 1, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count()));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

int PlatformStreamWrite(PlatformStream stream, const char* bytes, int32_t count) {
  if (stream == nullptr || count < 0) return 0;
  // The deadline covers the whole write, not each piece: with sendLimit 10, all bytes must be
  // taken within 10 seconds of the call.
  const bool bounded = stream->sendLimit > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stream->sendLimit);
  while (count > 0) {
    // A bounded write never blocks in the system: a socket is sent to
    // without waiting, and a pipe, which has no such flag, takes a piece of
    // at most PIPE_BUF bytes whole once poll says there is room.
    size_t piece = static_cast<size_t>(count);
    if (bounded && !stream->socket) {
      int ready = WaitWritable(stream->output, deadline);
      if (ready <= 0) {
        if (ready == 0) PlatformSetLastError(PLATFORM_ERROR_TIMEOUT);
        else SetLastFromErrno();
        return 0;
      }
      if (piece > PIPE_BUF) piece = PIPE_BUF;
    }
    ssize_t put = stream->socket
                      ? send(stream->output, bytes, piece, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0))
                      : write(stream->output, bytes, piece);
    if (put < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer under a limit waits for room until the deadline, then the send is
      // retried.
      if (bounded && stream->socket && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int ready = WaitWritable(stream->output, deadline);
        if (ready > 0) continue;
        if (ready == 0) PlatformSetLastError(PLATFORM_ERROR_TIMEOUT);
        else SetLastFromErrno();
        return 0;
      }
      SetLastFromErrno();
      return 0;
    }
    // A short write advances past what was taken, and the loop sends the rest.
    bytes += put;
    count -= static_cast<int32_t>(put);
  }
  return 1;
}

void PlatformStreamSetSendLimit(PlatformStream stream, int32_t seconds) {
  // Zero or negative values are stored as 0, meaning unbounded.
  if (stream != nullptr) stream->sendLimit = seconds > 0 ? seconds : 0;
}

void PlatformStreamShutdown(PlatformStream stream) {
  if (stream == nullptr) return;
  if (stream->socket) {
    // Shutdown wakes a reader blocked on the socket, while the descriptor stays open until Close.
    shutdown(stream->input, SHUT_RDWR);
  } else {
    // A pipe cannot be shut down; closing our end of the input would let
    // the descriptor number be reused under a blocked reader, so the
    // reader is left to the process's end.
  }
}

void PlatformStreamClose(PlatformStream stream) {
  if (stream == nullptr) return;
  // A local connection goes back to its server, which owns the descriptor. A plain socket is
  // closed here, and stdio descriptors are left open.
  if (stream->localHandle != PLATFORM_NO_HANDLE)
    PlatformLocalServerEnd(stream->local, stream->localHandle);
  else if (stream->socket)
    close(stream->input);
  delete stream;
}

std::string PlatformLocalListenName(const char* name) { return name != nullptr ? name : ""; }

PlatformLocalServer PlatformLocalListen(const char* name, int32_t instances, int32_t mode, std::string* shown,
                                        std::string* problem) {
  PlatformSocketsStart();
  // The name shown is the name given, unchanged.
  if (shown != nullptr) *shown = name != nullptr ? name : "";
  return PlatformLocalServerCreate(name, instances, problem, mode);
}

PlatformStream PlatformLocalStream(PlatformLocalServer server, PlatformHandle connection) {
  if (connection == PLATFORM_NO_HANDLE) return nullptr;
  // The local pipe layer keeps a Unix-domain socket's descriptor + 1 in a
  // handle; the stream reads and writes it as any socket.
  int fd = static_cast<int>(connection - 1);
  // The stream keeps server and handle so that Close ends the connection through the local server.
  // If allocation fails, the connection is ended here.
  auto* stream = new (std::nothrow) PlatformStreamRec{fd, fd, true, server, connection};
  if (stream == nullptr) {
    PlatformLocalServerEnd(server, connection);
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
  }
  return stream;
}

namespace {
// SIGUSR1 is in the set, so it is blocked too. PlatformStopWait consumes it and waits again
// without returning.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}
}  // namespace

void PlatformStopInstall() {
  PlatformSocketsStart();
  sigset_t set = StopSignals();
  // Blocks the signals in the calling thread only. Threads it creates afterwards inherit the mask,
  // so calling this before starting threads leaves sigwait as the sole taker of these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int32_t PlatformStopWait() {
  sigset_t set = StopSignals();
  for (;;) {
    int taken = 0;
    // A failed sigwait is retried.
    if (sigwait(&set, &taken) != 0) continue;
    if (taken == SIGHUP) return PLATFORM_WAKE_REOPEN;
    if (taken == SIGINT || taken == SIGTERM) return PLATFORM_WAKE_STOP;
  }
}

// Sends SIGTERM to this process, which PlatformStopWait reports as STOP.
void PlatformStopRequest() { kill(getpid(), SIGTERM); }

int64_t PlatformRaiseOpenFileLimit(int64_t wanted, int64_t* hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    if (hard != nullptr) *hard = -1;
    return -1;
  }
  auto asNumber = [](rlim_t value) { return value == RLIM_INFINITY ? int64_t{-1} : static_cast<int64_t>(value); };
  if (hard != nullptr) *hard = asNumber(limit.rlim_max);
  // The wanted value is capped at the hard limit. With soft 1024, hard 4096 and wanted 65536,
  // target becomes 4096, and a successful setrlimit returns 4096.
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  // An unlimited or already high enough soft limit is left alone and returned, with -1 standing
  // for unlimited.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return asNumber(limit.rlim_cur);
  rlimit raised = limit;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return asNumber(target);
  // When setrlimit refuses, the unchanged soft limit is returned.
  return asNumber(limit.rlim_cur);
}

bool PlatformOpenFileLimitHoldsConnections() { return true; }
