#include "platform/listen.h"

#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/win32/sockets.h"

struct PlatformListenerRec {
  SOCKET socket;
  std::atomic<bool> shut;
};

struct PlatformStreamRec {
  SOCKET socket = INVALID_SOCKET;  // INVALID_SOCKET for the standard handles and pipes
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  std::atomic<bool> shut{false};
  PlatformLocalServer local = nullptr;  // a local pipe connection's server; null otherwise
  PlatformHandle localHandle = PLATFORM_NO_HANDLE;
  HANDLE event = nullptr;               // for the overlapped reads and writes of a local pipe
  int32_t sendLimit = 0;                // seconds a write may wait for the peer; 0: no bound
};

namespace {

// Blocking calls wait in slices of this length, so that a shutdown from
// another thread is seen even where the system does not wake the waiter.
constexpr long kSliceMilliseconds = 250;

void SetLastFromWinsock(const WinsockApi* winsock) { SetLastError(static_cast<DWORD>(winsock->wsaGetLastError())); }

// The system's text for `code`, without its line end.
std::string SystemText(DWORD code) {
  char text[256];
  if (PlatformFormatMessage(code, text, sizeof text) == 0) return "error " + std::to_string(code);
  std::string result = text;
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) result.pop_back();
  return result;
}

// A dotted IPv4 address, for a Winsock without getaddrinfo.
bool ParseDotted(const char* address, in_addr* out) {
  unsigned parts[4];
  char tail = 0;
  if (std::sscanf(address, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
  for (unsigned part : parts)
    if (part > 255) return false;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&out->s_addr);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(parts[i]);
  return true;
}

// The socket address of the numeric IPv4 or IPv6 `address` (null or empty:
// 127.0.0.1) and `port`; false, with WSAEADDRNOTAVAIL set, for any other
// text. No name is looked up.
bool ParseAddress(const WinsockApi* winsock, const char* address, int32_t port, sockaddr_storage* out, int* length) {
  if (address == nullptr || address[0] == '\0') address = "127.0.0.1";
  *out = sockaddr_storage{};
  bool parsed = false;
  if (port >= 0 && port <= 65535 && winsock->getaddrinfo != nullptr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (winsock->getaddrinfo(address, nullptr, &hints, &found) == 0 && found != nullptr) {
      parsed = (found->ai_family == AF_INET || found->ai_family == AF_INET6) && found->ai_addrlen <= sizeof *out;
      if (parsed) {
        std::memcpy(out, found->ai_addr, found->ai_addrlen);
        *length = static_cast<int>(found->ai_addrlen);
      }
      winsock->freeaddrinfo(found);
    }
  } else if (port >= 0 && port <= 65535) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    parsed = ParseDotted(address, &v4->sin_addr);
    *length = sizeof *v4;
  }
  if (!parsed) {
    SetLastError(WSAEADDRNOTAVAIL);
    return false;
  }
  if (out->ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = WinsockSwap16(static_cast<u_short>(port));
  else
    reinterpret_cast<sockaddr_in*>(out)->sin_port = WinsockSwap16(static_cast<u_short>(port));
  return true;
}

// The numeric text of a socket address ("127.0.0.1", "::1"); empty for
// another family, or for IPv6 where Winsock has no getnameinfo.
std::string NumericText(const WinsockApi* winsock, const sockaddr_storage& where, int length) {
  if (where.ss_family != AF_INET && where.ss_family != AF_INET6) return "";
  char text[NI_MAXHOST] = "";
  if (winsock->getnameinfo != nullptr) {
    if (winsock->getnameinfo(reinterpret_cast<const sockaddr*>(&where), length, text, sizeof text, nullptr, 0,
                             NI_NUMERICHOST) != 0)
      return "";
    return text;
  }
  if (where.ss_family != AF_INET) return "";
  const auto* bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&where)->sin_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// The port of a socket address, in host order.
int32_t PortOf(const sockaddr_storage& where) {
  if (where.ss_family == AF_INET6) return WinsockSwap16(reinterpret_cast<const sockaddr_in6*>(&where)->sin6_port);
  if (where.ss_family == AF_INET) return WinsockSwap16(reinterpret_cast<const sockaddr_in*>(&where)->sin_port);
  return 0;
}

// Sockets are not handed to child processes: a child that inherited one
// would keep the connection open after we closed it.
SOCKET NewSocket(const WinsockApi* winsock, int family) {
  SOCKET s = winsock->socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

// Waits until `s` is readable (or, with `write`, takes more bytes): 1
// ready, 0 when `timeoutMs` passed (a negative one never passes), -1
// failed, -2 when `shut` was set.
int WaitReady(const WinsockApi* winsock, SOCKET s, bool write, const std::atomic<bool>* shut, long timeoutMs) {
  long waited = 0;
  for (;;) {
    if (shut->load()) return -2;
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    long slice = kSliceMilliseconds;
    if (timeoutMs >= 0 && timeoutMs - waited < slice) slice = timeoutMs - waited;
    timeval wait{slice / 1000, (slice % 1000) * 1000};
    int found = winsock->select(0, write ? nullptr : &ready, write ? &ready : nullptr, nullptr, &wait);
    if (found < 0) return -1;
    if (found > 0) return 1;
    waited += slice;
    if (timeoutMs >= 0 && waited >= timeoutMs) return 0;
  }
}

}  // namespace

int PlatformSocketsStart() { return WinsockGet() != nullptr ? 1 : 0; }

int PlatformTcpResolve(const char* host, std::vector<std::string>* addresses, std::string* problem) {
  addresses->clear();
  const WinsockApi* winsock = WinsockGet();
  if (winsock == nullptr) {
    if (problem != nullptr) *problem = "Winsock cannot be started: " + SystemText(GetLastError());
    return 0;
  }
  if (host == nullptr || host[0] == '\0') host = "127.0.0.1";
  if (winsock->getaddrinfo == nullptr) {
    sockaddr_storage where;
    int length = 0;
    if (!ParseAddress(winsock, host, 0, &where, &length)) {
      if (problem != nullptr) *problem = "this Winsock takes dotted IPv4 addresses only (it has no getaddrinfo)";
      SetLastError(WSAHOST_NOT_FOUND);
      return 0;
    }
    addresses->push_back(NumericText(winsock, where, length));
    return 1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int failed = winsock->getaddrinfo(host, nullptr, &hints, &found);
  if (failed != 0) {
    if (problem != nullptr) *problem = SystemText(static_cast<DWORD>(failed));
    SetLastError(static_cast<DWORD>(failed));
    return 0;
  }
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    if (each->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage where{};
    std::memcpy(&where, each->ai_addr, each->ai_addrlen);
    std::string text = NumericText(winsock, where, static_cast<int>(each->ai_addrlen));
    bool known = false;
    for (const std::string& address : *addresses) known = known || address == text;
    if (!text.empty() && !known) addresses->push_back(text);
  }
  winsock->freeaddrinfo(found);
  if (addresses->empty()) {
    if (problem != nullptr) *problem = "it has no IPv4 or IPv6 address";
    SetLastError(WSANO_DATA);
    return 0;
  }
  return 1;
}

PlatformListener PlatformTcpListen(const char* address, int32_t port) {
  const WinsockApi* winsock = WinsockGet();
  if (winsock == nullptr) return nullptr;
  sockaddr_storage where;
  int length = 0;
  if (!ParseAddress(winsock, address, port, &where, &length)) return nullptr;
  SOCKET s = NewSocket(winsock, where.ss_family);
  if (s == INVALID_SOCKET) {
    SetLastFromWinsock(winsock);
    return nullptr;
  }
  // Exclusive use: Windows would otherwise let a second server bind the
  // same port beside a live one. An IPv6 listener takes IPv6 clients only
  // (the default, said here all the same).
  BOOL on = TRUE;
  winsock->setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (where.ss_family == AF_INET6)
    winsock->setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  if (winsock->bind(s, reinterpret_cast<sockaddr*>(&where), length) != 0 || winsock->listen(s, 512) != 0) {
    SetLastFromWinsock(winsock);
    DWORD error = GetLastError();
    winsock->closesocket(s);
    SetLastError(error);
    return nullptr;
  }
  auto* listener = new (std::nothrow) PlatformListenerRec;
  if (listener == nullptr) {
    winsock->closesocket(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  listener->socket = s;
  listener->shut = false;
  return listener;
}

int32_t PlatformListenerPort(PlatformListener listener) {
  const WinsockApi* winsock = WinsockGet();
  if (listener == nullptr || winsock == nullptr) return 0;
  sockaddr_storage where{};
  int length = sizeof where;
  if (winsock->getsockname(listener->socket, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  return PortOf(where);
}

std::string PlatformListenerDescription(PlatformListener listener) {
  const WinsockApi* winsock = WinsockGet();
  if (listener == nullptr || winsock == nullptr) return "";
  sockaddr_storage where{};
  int length = sizeof where;
  if (winsock->getsockname(listener->socket, reinterpret_cast<sockaddr*>(&where), &length) != 0) return "";
  std::string address = NumericText(winsock, where, length);
  if (where.ss_family == AF_INET6) address = "[" + address + "]";
  return "tcp " + address + ":" + std::to_string(PortOf(where));
}

// Windows hands no listening sockets to the services it starts.
int PlatformInheritedListeners(PlatformHandedSockets* handed, std::string*) {
  *handed = PlatformHandedSockets{};
  return 1;
}

int PlatformHasSocketActivation() { return 0; }

int PlatformExecWithListeners(const char*, const char* const*, const std::vector<PlatformListener>&) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

namespace {

// The stream of a connected socket, requests and answers sent at once
// (TCP_NODELAY); null, with the socket closed, when memory is short. The
// socket never blocks: reads and writes wait in select, in slices, so that
// a shutdown and the send limit are seen.
PlatformStream SocketStream(const WinsockApi* winsock, SOCKET s) {
  BOOL on = TRUE;
  winsock->setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  u_long nonBlocking = 1;
  winsock->ioctlsocket(s, FIONBIO, &nonBlocking);
  auto* stream = new (std::nothrow) PlatformStreamRec;
  if (stream == nullptr) {
    winsock->closesocket(s);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  stream->socket = s;
  return stream;
}

}  // namespace

PlatformStream PlatformListenerAccept(PlatformListener listener, int* stopped) {
  if (stopped != nullptr) *stopped = 0;
  const WinsockApi* winsock = WinsockGet();
  if (listener == nullptr || winsock == nullptr) return nullptr;
  int ready = WaitReady(winsock, listener->socket, false, &listener->shut, -1);
  if (ready == -2) {
    if (stopped != nullptr) *stopped = 1;
    return nullptr;
  }
  if (ready < 0) {
    SetLastFromWinsock(winsock);
    return nullptr;
  }
  SOCKET s = winsock->accept(listener->socket, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    SetLastFromWinsock(winsock);
    return nullptr;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return SocketStream(winsock, s);
}

void PlatformListenerShutdown(PlatformListener listener) {
  if (listener != nullptr) listener->shut = true;
}

void PlatformListenerClose(PlatformListener listener) {
  const WinsockApi* winsock = WinsockGet();
  if (listener == nullptr) return;
  if (winsock != nullptr) winsock->closesocket(listener->socket);
  delete listener;
}

namespace {

// A connected stream to `to`, from `from` when it is not null.
PlatformStream DialAddress(const WinsockApi* winsock, const sockaddr_storage* from, int fromLength,
                           const sockaddr_storage& to, int toLength) {
  SOCKET s = NewSocket(winsock, to.ss_family);
  if (s == INVALID_SOCKET) {
    SetLastFromWinsock(winsock);
    return nullptr;
  }
  if ((from != nullptr && winsock->bind(s, reinterpret_cast<const sockaddr*>(from), fromLength) != 0) ||
      winsock->connect(s, reinterpret_cast<const sockaddr*>(&to), toLength) != 0) {
    SetLastFromWinsock(winsock);
    DWORD error = GetLastError();
    winsock->closesocket(s);
    SetLastError(error);
    return nullptr;
  }
  return SocketStream(winsock, s);
}

}  // namespace

PlatformStream PlatformTcpDial(const char* host, int32_t port) {
  const WinsockApi* winsock = WinsockGet();
  if (winsock == nullptr) return nullptr;
  sockaddr_storage to;
  int toLength = 0;
  if (!ParseAddress(winsock, host, port, &to, &toLength)) return nullptr;
  return DialAddress(winsock, nullptr, 0, to, toLength);
}

PlatformStream PlatformTcpDialFrom(const char* source, const char* host, int32_t port) {
  const WinsockApi* winsock = WinsockGet();
  if (winsock == nullptr) return nullptr;
  sockaddr_storage from, to;
  int fromLength = 0, toLength = 0;
  if (source == nullptr || source[0] == '\0' || !ParseAddress(winsock, source, 0, &from, &fromLength) ||
      !ParseAddress(winsock, host, port, &to, &toLength) || from.ss_family != to.ss_family) {
    SetLastError(WSAEADDRNOTAVAIL);
    return nullptr;
  }
  return DialAddress(winsock, &from, fromLength, to, toLength);
}

void PlatformStreamPeer(PlatformStream stream, PlatformPeer* peer) {
  *peer = PlatformPeer{};
  if (stream == nullptr) return;
  if (stream->localHandle != PLATFORM_NO_HANDLE) {
    peer->kind = PLATFORM_PEER_LOCAL;
    ULONG process = 0;
    if (GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(stream->localHandle), &process) && process != 0)
      peer->process = process;
    return;
  }
  const WinsockApi* winsock = WinsockGet();
  if (stream->socket == INVALID_SOCKET || winsock == nullptr) return;
  sockaddr_storage where{};
  int length = sizeof where;
  if (winsock->getpeername(stream->socket, reinterpret_cast<sockaddr*>(&where), &length) != 0) return;
  if (where.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&where);
    peer->kind = PLATFORM_PEER_TCP;
    peer->address[10] = peer->address[11] = 0xFF;
    std::memcpy(peer->address + 12, &v4->sin_addr, 4);
    peer->port = WinsockSwap16(v4->sin_port);
  } else if (where.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&where);
    peer->kind = PLATFORM_PEER_TCP;
    std::memcpy(peer->address, &v6->sin6_addr, 16);
    peer->port = WinsockSwap16(v6->sin6_port);
  }
}

PlatformStream PlatformStdioStream() {
  auto* stream = new (std::nothrow) PlatformStreamRec;
  if (stream == nullptr) return nullptr;
  stream->input = GetStdHandle(STD_INPUT_HANDLE);
  stream->output = GetStdHandle(STD_OUTPUT_HANDLE);
  return stream;
}

namespace {

// Waits in slices for the overlapped read or write on a local pipe to end,
// so that a shutdown or `timeoutMs` (negative: none; `*waited` counts the
// time already spent) cancels it. 1 when it ended by itself; otherwise it
// was cancelled, `*moved` holds the bytes it moved all the same, and the
// result is 0 for the time-out, -1 for the shutdown.
int WaitLocal(PlatformStream stream, HANDLE pipe, OVERLAPPED* overlapped, long timeoutMs, long* waited,
              DWORD* moved) {
  for (;;) {
    if (WaitForSingleObject(stream->event, kSliceMilliseconds) == WAIT_OBJECT_0) return 1;
    *waited += kSliceMilliseconds;
    bool timedOut = timeoutMs >= 0 && *waited >= timeoutMs;
    if (stream->shut.load() || timedOut) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, overlapped, moved, TRUE);
      return stream->shut.load() ? -1 : 0;
    }
  }
}

// One overlapped read of a local pipe, waited for in slices so that a
// shutdown or the time-out cancels it.
int32_t ReadLocal(PlatformStream stream, char* buffer, int32_t capacity, long timeoutMs) {
  HANDLE pipe = reinterpret_cast<HANDLE>(stream->localHandle);
  OVERLAPPED overlapped{};
  overlapped.hEvent = stream->event;
  ResetEvent(stream->event);
  DWORD got = 0;
  if (!ReadFile(pipe, buffer, static_cast<DWORD>(capacity), &got, &overlapped)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA)
        return PLATFORM_STREAM_END;
      return PLATFORM_STREAM_FAILED;
    }
    long waited = 0;
    int ended = WaitLocal(stream, pipe, &overlapped, timeoutMs, &waited, &got);
    if (ended != 1) {
      if (got > 0) return static_cast<int32_t>(got);
      if (ended == 0) {
        SetLastError(ERROR_TIMEOUT);
        return PLATFORM_STREAM_TIMEOUT;
      }
      return PLATFORM_STREAM_END;
    }
    if (!GetOverlappedResult(pipe, &overlapped, &got, TRUE)) {
      DWORD failure = GetLastError();
      if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED || failure == ERROR_NO_DATA ||
          failure == ERROR_OPERATION_ABORTED)
        return PLATFORM_STREAM_END;
      return PLATFORM_STREAM_FAILED;
    }
  }
  return got > 0 ? static_cast<int32_t>(got) : PLATFORM_STREAM_END;
}

}  // namespace

int32_t PlatformStreamRead(PlatformStream stream, char* buffer, int32_t capacity, int32_t timeoutSeconds) {
  if (stream == nullptr || buffer == nullptr || capacity <= 0) return PLATFORM_STREAM_FAILED;
  long timeoutMs = timeoutSeconds > 0 ? timeoutSeconds * 1000L : -1;
  if (stream->localHandle != PLATFORM_NO_HANDLE) return ReadLocal(stream, buffer, capacity, timeoutMs);
  if (stream->socket == INVALID_SOCKET) {
    // The standard input: a pipe is watched for data so that the time-out
    // holds; anything else is read as it is.
    // An anonymous pipe cannot be waited on, so it is looked at, at first
    // every millisecond (the next request of a client usually follows its
    // last answer at once), then less often, up to every 50 ms.
    DWORD available = 0;
    long waited = 0;
    DWORD pause = 1;
    while (timeoutMs >= 0 && PeekNamedPipe(stream->input, nullptr, 0, nullptr, &available, nullptr) &&
           available == 0) {
      if (waited >= timeoutMs) {
        SetLastError(ERROR_TIMEOUT);
        return PLATFORM_STREAM_TIMEOUT;
      }
      Sleep(pause);
      waited += static_cast<long>(pause);
      if (pause < 50) pause = pause * 2 < 50 ? pause * 2 : 50;
    }
    DWORD got = 0;
    if (!ReadFile(stream->input, buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return PLATFORM_STREAM_END;
      return PLATFORM_STREAM_FAILED;
    }
    return got > 0 ? static_cast<int32_t>(got) : PLATFORM_STREAM_END;
  }
  const WinsockApi* winsock = WinsockGet();
  if (winsock == nullptr) return PLATFORM_STREAM_FAILED;
  int got;
  int error;
  do {
    int ready = WaitReady(winsock, stream->socket, false, &stream->shut, timeoutMs);
    if (ready == -2) return PLATFORM_STREAM_END;
    if (ready == 0) {
      SetLastError(ERROR_TIMEOUT);
      return PLATFORM_STREAM_TIMEOUT;
    }
    if (ready < 0) {
      SetLastFromWinsock(winsock);
      return PLATFORM_STREAM_FAILED;
    }
    got = winsock->recv(stream->socket, buffer, capacity, 0);
    if (got > 0) return got;
    if (got == 0) return PLATFORM_STREAM_END;
    error = winsock->wsaGetLastError();
  } while (error == WSAEWOULDBLOCK);
  if (error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN) return PLATFORM_STREAM_END;
  SetLastError(static_cast<DWORD>(error));
  return PLATFORM_STREAM_FAILED;
}

namespace {

// One overlapped write of a local pipe, waited for in slices so that a
// shutdown or the send limit (`timeoutMs`, negative: none) cancels it.
int WriteLocal(PlatformStream stream, const char* bytes, int32_t count, long timeoutMs) {
  HANDLE pipe = reinterpret_cast<HANDLE>(stream->localHandle);
  long waited = 0;
  while (count > 0) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = stream->event;
    ResetEvent(stream->event);
    DWORD put = 0;
    if (!WriteFile(pipe, bytes, static_cast<DWORD>(count), &put, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return 0;
      int ended = WaitLocal(stream, pipe, &overlapped, timeoutMs, &waited, &put);
      if (ended != 1) {
        SetLastError(ended == 0 ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED);
        return 0;
      }
      if (!GetOverlappedResult(pipe, &overlapped, &put, TRUE)) return 0;
    }
    bytes += put;
    count -= static_cast<int32_t>(put);
  }
  return 1;
}

}  // namespace

int PlatformStreamWrite(PlatformStream stream, const char* bytes, int32_t count) {
  if (stream == nullptr || count < 0) return 0;
  long timeoutMs = stream->sendLimit > 0 ? stream->sendLimit * 1000L : -1;
  if (stream->localHandle != PLATFORM_NO_HANDLE) return WriteLocal(stream, bytes, count, timeoutMs);
  const auto start = std::chrono::steady_clock::now();
  while (count > 0) {
    if (stream->socket == INVALID_SOCKET) {
      // An anonymous pipe cannot be waited on for room: this write is not
      // bounded.
      DWORD put = 0;
      if (!WriteFile(stream->output, bytes, static_cast<DWORD>(count), &put, nullptr)) return 0;
      bytes += put;
      count -= static_cast<int32_t>(put);
      continue;
    }
    const WinsockApi* winsock = WinsockGet();
    if (winsock == nullptr) return 0;
    int put = winsock->send(stream->socket, bytes, count, 0);
    if (put < 0) {
      if (winsock->wsaGetLastError() != WSAEWOULDBLOCK) {
        SetLastFromWinsock(winsock);
        return 0;
      }
      long slice = kSliceMilliseconds;
      if (timeoutMs >= 0) {
        long spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        if (spent >= timeoutMs) {
          SetLastError(ERROR_TIMEOUT);
          return 0;
        }
        if (timeoutMs - spent < slice) slice = timeoutMs - spent;
      }
      // One slice at most, then the send is tried again: a connection the
      // peer reset need not show as writable (Wine reports it as readable
      // only), and the send is what tells.
      int ready = WaitReady(winsock, stream->socket, true, &stream->shut, slice);
      if (ready >= 0) continue;
      if (ready == -2) SetLastError(WSAESHUTDOWN);
      else SetLastFromWinsock(winsock);
      return 0;
    }
    bytes += put;
    count -= put;
  }
  return 1;
}

void PlatformStreamSetSendLimit(PlatformStream stream, int32_t seconds) {
  if (stream != nullptr) stream->sendLimit = seconds > 0 ? seconds : 0;
}

void PlatformStreamShutdown(PlatformStream stream) {
  if (stream == nullptr) return;
  stream->shut = true;
  const WinsockApi* winsock = WinsockGet();
  if (stream->socket != INVALID_SOCKET && winsock != nullptr) winsock->shutdown(stream->socket, SD_BOTH);
}

void PlatformStreamClose(PlatformStream stream) {
  if (stream == nullptr) return;
  const WinsockApi* winsock = WinsockGet();
  if (stream->localHandle != PLATFORM_NO_HANDLE) {
    PlatformLocalServerEnd(stream->local, stream->localHandle);
    CloseHandle(stream->event);
  } else if (stream->socket != INVALID_SOCKET && winsock != nullptr) {
    winsock->closesocket(stream->socket);
  }
  delete stream;
}

std::string PlatformLocalListenName(const char* name) {
  std::string full = name != nullptr ? name : "";
  if (full.rfind("\\\\", 0) != 0) full = "\\\\.\\pipe\\" + full;
  return full;
}

PlatformLocalServer PlatformLocalListen(const char* name, int32_t instances, int32_t mode, std::string* shown,
                                        std::string* problem) {
  std::string full = PlatformLocalListenName(name);
  if (shown != nullptr) *shown = full;
  // A named pipe has at most 254 instances below PIPE_UNLIMITED_INSTANCES.
  return PlatformLocalServerCreate(full.c_str(), instances < 254 ? instances : 254, problem, mode);
}

PlatformStream PlatformLocalStream(PlatformLocalServer server, PlatformHandle connection) {
  if (connection == PLATFORM_NO_HANDLE) return nullptr;
  auto* stream = new (std::nothrow) PlatformStreamRec;
  HANDLE event = stream != nullptr ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (stream == nullptr || event == nullptr) {
    delete stream;
    PlatformLocalServerEnd(server, connection);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  stream->local = server;
  stream->localHandle = connection;
  stream->event = event;
  return stream;
}

namespace {
HANDLE StopEvent() {
  static HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleEvent(DWORD kind) {
  if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT || kind == CTRL_CLOSE_EVENT) {
    SetEvent(StopEvent());
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void PlatformStopInstall() {
  StopEvent();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int32_t PlatformStopWait() {
  WaitForSingleObject(StopEvent(), INFINITE);
  return PLATFORM_WAKE_STOP;
}

void PlatformStopRequest() { SetEvent(StopEvent()); }

int64_t PlatformRaiseOpenFileLimit(int64_t wanted, int64_t* hard) {
  // Handles have no per-process limit a program sets; the C runtime's
  // table of streams has one, raised here as far as it goes.
  constexpr int64_t kRuntimeMost = 2048;
  if (hard != nullptr) *hard = kRuntimeMost;
  int64_t target = wanted < kRuntimeMost ? wanted : kRuntimeMost;
  int now = _getmaxstdio();
  if (now >= target) return now;
  int raised = _setmaxstdio(static_cast<int>(target));
  return raised > 0 ? raised : now;
}

bool PlatformOpenFileLimitHoldsConnections() { return false; }
