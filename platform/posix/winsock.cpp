// The built-in "WS2_32.DLL": BSD sockets under the Winsock contract
// (platform/winsock.h). Only what this system and its tests ask of Winsock
// is adapted: IPv4 stream and datagram sockets, blocking calls, the services
// database of the Windows directory, and host names through the resolver.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/channel_seam.h"
#include "platform/posix/winsock_module.h"
#include "platform/sysinfo.h"
#include "platform/winsock.h"

namespace {

// references counts module loads and gates entry lookup; startups counts successful WSAStartup
// calls and gates the socket calls through Started.
struct ModuleRec {
  std::atomic<int> references{0};
  std::atomic<int> startups{0};
};
ModuleRec module;

void SetError(int code) { PlatformSetLastError(static_cast<uint32_t>(code)); }

// errno as the Winsock error the same failure gives on Windows.
int WinsockErrorFromErrno(int code) {
  switch (code) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    // Any errno not listed becomes WSAEINVAL.
    default: return WSAEINVAL;
  }
}

// Reads errno, so it must run before anything else can change it; it returns WINSOCK_SOCKET_ERROR
// so an entry can return its result directly.
int FailErrno() {
  SetError(WinsockErrorFromErrno(errno));
  return WINSOCK_SOCKET_ERROR;
}

// Receives, sends and accepts under way per descriptor (the calls that a
// shutdown wakes). A close waits for them to return: closing the descriptor
// beneath a call in another thread would let the number be reused while
// that call still names it. A select is not waited for: on a socket that
// never connected a shutdown does not wake it.
std::mutex callsLock;
std::condition_variable callsEnded;
// Maps a descriptor to its count of live CallOn objects; a descriptor with no call under way has
// no entry at all.
std::unordered_map<int, int> callsUnderWay;

// Counts one blocking call on a descriptor for its own lifetime. The destructor erases the entry
// at zero, which is what WaitForCalls waits to see. It wakes every waiter because waiters for
// different descriptors share one condition variable.
class CallOn {
 public:
  explicit CallOn(int fd) : fd_(fd) {
    std::lock_guard<std::mutex> hold(callsLock);
    ++callsUnderWay[fd_];
  }
  ~CallOn() {
    std::lock_guard<std::mutex> hold(callsLock);
    auto found = callsUnderWay.find(fd_);
    if (--found->second == 0) callsUnderWay.erase(found);
    callsEnded.notify_all();
  }
  CallOn(const CallOn&) = delete;
  CallOn& operator=(const CallOn&) = delete;

 private:
  int fd_;
};

// Blocks the closing thread until no CallOn is live for fd; the predicate is checked again after
// each wake.
void WaitForCalls(int fd) {
  std::unique_lock<std::mutex> hold(callsLock);
  callsEnded.wait(hold, [fd] { return callsUnderWay.count(fd) == 0; });
}

// Every entry except error access, inet_addr and htons goes through this check. Those entries fail
// with WSANOTINITIALISED until WSAStartup has succeeded more times than WSACleanup.
bool Started() {
  if (module.startups.load() > 0) return true;
  SetError(WSANOTINITIALISED);
  return false;
}

// The descriptor of a socket, or -1 (WSAENOTSOCK set) for a value no
// descriptor has.
int Descriptor(WinsockSocket sock) {
  // A socket value is the descriptor number itself, and no value above INT_MAX can be a
  // descriptor.
  if (sock > static_cast<WinsockSocket>(INT_MAX)) {
    SetError(WSAENOTSOCK);
    return -1;
  }
  return static_cast<int>(sock);
}

// Port and address are copied without byte swapping because both structures hold them in network
// order. A length shorter than the Winsock structure is WSAEFAULT; a longer one is accepted.
bool ToSockAddr(const WinsockSockAddrIn* address, int length, sockaddr_in* out) {
  if (address == nullptr || length < static_cast<int>(sizeof(WinsockSockAddrIn))) {
    SetError(WSAEFAULT);
    return false;
  }
  if (address->sin_family != WINSOCK_AF_INET) {
    SetError(WSAEAFNOSUPPORT);
    return false;
  }
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = address->sin_port;
  out->sin_addr.s_addr = address->sin_addr;
  return true;
}

void FromSockAddr(const sockaddr_in& in, WinsockSockAddrIn* address, int* length) {
  // A missing or short output is left untouched with no error set, so callers that must report
  // WSAEFAULT check the length first.
  if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(WinsockSockAddrIn))) return;
  *address = WinsockSockAddrIn{};
  address->sin_family = WINSOCK_AF_INET;
  address->sin_port = in.sin_port;
  address->sin_addr = in.sin_addr.s_addr;
  *length = sizeof(WinsockSockAddrIn);
}

// Monotonic milliseconds, so select timeouts do not move when the wall clock is changed.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// --- the entry points --------------------------------------------------

int GetLastErrorEntry() { return static_cast<int>(PlatformGetLastError()); }

void SetLastErrorEntry(int error) { SetError(error); }

// Fills data even when it fails, and returns the error rather than setting it. Only a success
// counts a startup.
int StartupEntry(uint16_t version, WinsockData* data) {
  if (data == nullptr) return WSAEFAULT;
  *data = WinsockData{};
  data->wHighVersion = WINSOCK_VERSION_2_2;
  std::snprintf(data->szDescription, sizeof data->szDescription, "WinSock 2.0");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  // The major number is the low byte and the minor the high byte. So 0x0202 is 2.2, 0x0101 is kept
  // as 1.1, 0x0303 is lowered to 2.2, and any major of 0 is refused.
  unsigned major = version & 0xFFu, minor = version >> 8;
  if (major < 1) {
    data->wVersion = WINSOCK_VERSION_2_2;
    return WSAVERNOTSUPPORTED;
  }
  // A request above the highest version gets the highest.
  data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? WINSOCK_VERSION_2_2 : version;
  module.startups.fetch_add(1);
  return 0;
}

int CleanupEntry() {
  int startups = module.startups.load();
  // Decrements only while the count is positive. A failed compare_exchange_weak reloads startups
  // and retries, so concurrent cleanups never drive the count below zero. The loop ends holding
  // the value seen before the decrement.
  while (startups > 0 && !module.startups.compare_exchange_weak(startups, startups - 1)) {
  }
  if (startups <= 0) {
    SetError(WSANOTINITIALISED);
    return WINSOCK_SOCKET_ERROR;
  }
  return 0;
}

int StringToAddressEntry(char* text, int family, void*, void* address, int* addressLength) {
  if (!Started()) return WINSOCK_SOCKET_ERROR;
  if (text == nullptr || address == nullptr || addressLength == nullptr) {
    SetError(WSAEFAULT);
    return WINSOCK_SOCKET_ERROR;
  }
  if (family != WINSOCK_AF_INET) {
    SetError(WSAEINVAL);
    return WINSOCK_SOCKET_ERROR;
  }
  // A short buffer fails, and the size needed is written back so the caller can retry.
  if (*addressLength < static_cast<int>(sizeof(WinsockSockAddrIn))) {
    *addressLength = sizeof(WinsockSockAddrIn);
    SetError(WSAEFAULT);
    return WINSOCK_SOCKET_ERROR;
  }
  in_addr parsed{};
  // Only IPv4 text is parsed and no port is read, so sin_port stays 0.
  if (inet_aton(text, &parsed) == 0) {
    SetError(WSAEINVAL);
    return WINSOCK_SOCKET_ERROR;
  }
  WinsockSockAddrIn result{};
  result.sin_family = WINSOCK_AF_INET;
  result.sin_addr = parsed.s_addr;
  std::memcpy(address, &result, sizeof result);
  *addressLength = sizeof result;
  return 0;
}

// Results of the database calls live per thread until its next such call,
// as Winsock keeps them.
struct HostResult {
  WinsockHostEnt entry;
  std::string name;
  std::vector<uint32_t> addresses;
  // Pointers into addresses, ending with null as h_addr_list requires.
  std::vector<char*> addressList;
  char* noAliases[1];
};
// Each thread has its own result, which its next gethostbyname overwrites.
thread_local HostResult hostResult;

WinsockHostEnt* GetHostByNameEntry(const char* name) {
  if (!Started()) return nullptr;
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Restricting the lookup to SOCK_STREAM keeps one result per address instead of one per socket
  // type.
  int rc = getaddrinfo(name, nullptr, &hints, &found);
  // Resolver failures become the Winsock host errors; any failure not listed is WSANO_RECOVERY.
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME: SetError(WSAHOST_NOT_FOUND); break;
      case EAI_AGAIN: SetError(WSATRY_AGAIN); break;
#ifdef EAI_NODATA
      case EAI_NODATA: SetError(WSANO_DATA); break;
#endif
      case EAI_ADDRFAMILY: SetError(WSANO_DATA); break;
      default: SetError(WSANO_RECOVERY); break;
    }
    return nullptr;
  }
  HostResult& result = hostResult;
  result.name = name;
  result.addresses.clear();
  // Only IPv4 entries are kept, in resolver order, as 32-bit values in network order.
  for (addrinfo* each = found; each != nullptr; each = each->ai_next)
    if (each->ai_family == AF_INET)
      result.addresses.push_back(reinterpret_cast<const sockaddr_in*>(each->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  if (result.addresses.empty()) {
    SetError(WSANO_DATA);
    return nullptr;
  }
  // The pointer list is built only once addresses is complete, since a push_back that grows
  // addresses would move the values the pointers name.
  result.addressList.clear();
  for (uint32_t& address : result.addresses) result.addressList.push_back(reinterpret_cast<char*>(&address));
  result.addressList.push_back(nullptr);
  result.noAliases[0] = nullptr;
  result.entry.h_name = result.name.data();
  result.entry.h_aliases = result.noAliases;
  result.entry.h_addrtype = WINSOCK_AF_INET;
  // 4 is the size of one IPv4 address in each h_addr_list slot.
  result.entry.h_length = 4;
  result.entry.h_addr_list = result.addressList.data();
  return &result.entry;
}

uint32_t InetAddrEntry(const char* text) {
  // Needs no startup. Null or unparsable text gives WINSOCK_INADDR_NONE, and a parsed address is
  // returned in network order.
  if (text == nullptr) return WINSOCK_INADDR_NONE;
  in_addr parsed{};
  if (inet_aton(text, &parsed) == 0) return WINSOCK_INADDR_NONE;
  return parsed.s_addr;
}

struct ServiceResult {
  WinsockServEnt entry;
  std::string name;
  std::string protocol;
  std::vector<std::string> aliases;
  std::vector<char*> aliasList;
};
thread_local ServiceResult serviceResult;

// Looks through "services" in the Windows directory, line by line: a name,
// "port/protocol", aliases, and a comment from "#". The first line that
// `matches` fills the thread's result.
template <class Match>
WinsockServEnt* FindService(const char* protocol, Match matches) {
  char directory[4096];
  // The directory fits only when the returned length is below the buffer size. A buffer that is
  // too small returns the size needed instead, at least 4097 here, and that is treated as no file.
  uint32_t length = PlatformGetWindowsDirectory(directory, sizeof directory);
  FILE* file = nullptr;
  if (length > 0 && length < sizeof directory) {
    std::string path = std::string(directory) + "/services";
    // The "e" in the mode asks the C library to open the file close-on-exec.
    file = std::fopen(path.c_str(), "re");
  }
  if (file == nullptr) {
    SetError(WSANO_DATA);
    return nullptr;
  }
  std::string line;
  char chunk[512];
  bool found = false;
  ServiceResult& result = serviceResult;
  while (!found && std::fgets(chunk, sizeof chunk, file) != nullptr) {
    // Each read takes at most 511 bytes, so a long line is gathered across chunks until its
    // newline or the end of the file.
    line += chunk;
    if (line.back() != '\n' && !std::feof(file)) continue;
    // Everything from the first # on is a comment. A line with no # is kept whole, since find then
    // returns npos.
    std::string text = line.substr(0, line.find('#'));
    line.clear();
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
      size_t end = text.find_first_of(" \t\r\n", at);
      if (end == std::string::npos) end = text.size();
      words.push_back(text.substr(at, end - at));
      at = end;
    }
    // A line needs a name and a port/protocol word. Blank lines, comment-only lines and malformed
    // entries are skipped instead of ending the search.
    if (words.size() < 2) continue;
    size_t slash = words[1].find('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::string portText = words[1].substr(0, slash);
    // The port must be digits only, at most five of them, and at most 65535. So "http 80/tcp"
    // passes while "x 70000/tcp" and "x 8a/tcp" are skipped; slash == 0 has already excluded an
    // empty port.
    if (portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5) continue;
    long port = std::strtol(portText.c_str(), nullptr, 10);
    if (port > 65535) continue;
    std::string entryProtocol = words[1].substr(slash + 1);
    // A null protocol matches an entry of any protocol.
    if (protocol != nullptr && entryProtocol != protocol) continue;
    if (!matches(words, static_cast<int>(port))) continue;
    result.name = words[0];
    result.protocol = entryProtocol;
    // The words after port/protocol are aliases. For "echo 7/tcp ping" the result is name echo,
    // protocol tcp, aliases {ping} and s_port htons(7).
    result.aliases.assign(words.begin() + 2, words.end());
    result.aliasList.clear();
    // Pointers are taken only after aliases is assigned, so they stay valid until this thread's
    // next lookup; the list ends with null.
    for (std::string& alias : result.aliases) result.aliasList.push_back(alias.data());
    result.aliasList.push_back(nullptr);
    result.entry = WinsockServEnt{};
    result.entry.s_name = result.name.data();
    result.entry.s_aliases = result.aliasList.data();
    result.entry.s_proto = result.protocol.data();
    result.entry.s_port = static_cast<int16_t>(htons(static_cast<uint16_t>(port)));
    found = true;
  }
  std::fclose(file);
  // A file with no matching line gives WSANO_DATA, as a missing file does.
  if (!found) {
    SetError(WSANO_DATA);
    return nullptr;
  }
  return &result.entry;
}

WinsockServEnt* GetServByNameEntry(const char* name, const char* protocol) {
  if (!Started()) return nullptr;
  if (name == nullptr) {
    SetError(WSAEFAULT);
    return nullptr;
  }
  // The name may be the service name or any alias; index 1, the port/protocol word, is never
  // compared.
  return FindService(protocol, [name](const std::vector<std::string>& words, int) {
    for (size_t i = 0; i < words.size(); ++i)
      if (i != 1 && words[i] == name) return true;
    return false;
  });
}

WinsockServEnt* GetServByPortEntry(int port, const char* protocol) {
  if (!Started()) return nullptr;
  // The port arrives in network order and is turned to host order to compare with the parsed
  // number, so htons(80) matches an entry for 80.
  int wanted = ntohs(static_cast<uint16_t>(port));
  return FindService(protocol, [wanted](const std::vector<std::string>&, int entryPort) { return entryPort == wanted; });
}

WinsockSocket SocketEntry(int family, int type, int protocol) {
  if (!Started()) return WINSOCK_INVALID_SOCKET;
  if (PlatformChannelSeamRefuses()) {
    SetError(WSAENETDOWN);
    return WINSOCK_INVALID_SOCKET;
  }
  if (family != WINSOCK_AF_INET) {
    SetError(WSAEAFNOSUPPORT);
    return WINSOCK_INVALID_SOCKET;
  }
  int systemType;
  switch (type) {
    case WINSOCK_SOCK_STREAM: systemType = SOCK_STREAM; break;
    case 2: systemType = SOCK_DGRAM; break;  // SOCK_DGRAM
    default: SetError(WSAESOCKTNOSUPPORT); return WINSOCK_INVALID_SOCKET;
  }
  // SOCK_CLOEXEC keeps the socket out of programs this process executes; protocol is passed
  // through unchanged.
  int fd = socket(AF_INET, systemType | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno();
    return WINSOCK_INVALID_SOCKET;
  }
  return static_cast<WinsockSocket>(fd);
}

int BindEntry(WinsockSocket sock, const WinsockSockAddrIn* address, int length) {
  sockaddr_in in;
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0 || !ToSockAddr(address, length, &in)) return WINSOCK_SOCKET_ERROR;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return FailErrno();
  return 0;
}

int ListenEntry(WinsockSocket sock, int backlog) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  // A backlog above SOMAXCONN is lowered to it.
  if (listen(fd, backlog > SOMAXCONN ? SOMAXCONN : backlog) != 0) return FailErrno();
  return 0;
}

int ShutdownEntry(WinsockSocket sock, int how) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  int systemHow;
  switch (how) {
    case WINSOCK_SD_RECEIVE: systemHow = SHUT_RD; break;
    case WINSOCK_SD_SEND: systemHow = SHUT_WR; break;
    case WINSOCK_SD_BOTH: systemHow = SHUT_RDWR; break;
    default: SetError(WSAEINVAL); return WINSOCK_SOCKET_ERROR;
  }
  if (shutdown(fd, systemHow) != 0) return FailErrno();
  return 0;
}

int CloseSocketEntry(WinsockSocket sock) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  // A close on Windows wakes every call waiting on the socket in another
  // thread; a close here would not, so the connection is shut down first
  // (not connected: nothing to shut down). The descriptor is gone whatever
  // close reports, EINTR included.
  shutdown(fd, SHUT_RDWR);
  // The order matters: waiting before the shutdown could block forever behind a recv that nothing
  // wakes.
  WaitForCalls(fd);
  if (close(fd) != 0 && errno != EINTR) return FailErrno();
  return 0;
}

WinsockSocket AcceptEntry(WinsockSocket sock, WinsockSockAddrIn* address, int* length) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_INVALID_SOCKET;
  // The peer address is optional. When it is asked for, its length must fit the Winsock structure
  // before the call, since FromSockAddr would otherwise skip it silently.
  if (address != nullptr && (length == nullptr || *length < static_cast<int>(sizeof(WinsockSockAddrIn)))) {
    SetError(WSAEFAULT);
    return WINSOCK_INVALID_SOCKET;
  }
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  int accepted;
  // The call is counted only after the argument checks, so a refused call never enters the map.
  CallOn call(fd);
  do {
    // Retried on EINTR; accept4 marks the new socket close-on-exec in the same call.
    accepted = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) {
    FailErrno();
    return WINSOCK_INVALID_SOCKET;
  }
  FromSockAddr(peer, address, length);
  return static_cast<WinsockSocket>(accepted);
}

int ConnectEntry(WinsockSocket sock, const WinsockSockAddrIn* address, int length) {
  sockaddr_in in;
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0 || !ToSockAddr(address, length, &in)) return WINSOCK_SOCKET_ERROR;
  if (PlatformChannelSeamRefuses()) {
    SetError(WSAENETDOWN);
    return WINSOCK_SOCKET_ERROR;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0) return 0;
  if (errno != EINTR) return FailErrno();
  // An interrupted connect goes on by itself: wait for its outcome.
  pollfd wait{fd, POLLOUT, 0};
  // poll is repeated on EINTR. The socket turns writable once the connection completes or fails.
  while (poll(&wait, 1, -1) < 0)
    if (errno != EINTR) return FailErrno();
  int error = 0;
  socklen_t errorLength = sizeof error;
  // SO_ERROR holds the connection's result: 0 is success, and anything else is an errno mapped as
  // for any failed call.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) return FailErrno();
  if (error != 0) {
    SetError(WinsockErrorFromErrno(error));
    return WINSOCK_SOCKET_ERROR;
  }
  return 0;
}

// Only the Winsock bits 0x1, 0x2 and 0x8 are turned into MSG_OOB, MSG_PEEK and MSG_WAITALL; other
// bits are dropped.
int SystemFlags(int flags) {
  int system = 0;
  if (flags & 0x1) system |= MSG_OOB;
  if (flags & 0x2) system |= MSG_PEEK;
  if (flags & 0x8) system |= MSG_WAITALL;
  return system;
}

int RecvEntry(WinsockSocket sock, char* buffer, int length, int flags) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  // A zero length with a null buffer is allowed.
  if (length < 0 || (buffer == nullptr && length > 0)) {
    SetError(WSAEFAULT);
    return WINSOCK_SOCKET_ERROR;
  }
  if (PlatformChannelSeamRefuses()) {
    SetError(WSAENETDOWN);
    return WINSOCK_SOCKET_ERROR;
  }
  ssize_t got;
  CallOn call(fd);
  do {
    got = recv(fd, buffer, static_cast<size_t>(length), SystemFlags(flags));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return FailErrno();
  // A return of 0 is the peer's orderly close, as with Winsock.
  return static_cast<int>(got);
}

int SendEntry(WinsockSocket sock, const char* bytes, int length, int flags) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  if (length < 0 || (bytes == nullptr && length > 0)) {
    SetError(WSAEFAULT);
    return WINSOCK_SOCKET_ERROR;
  }
  if (PlatformChannelSeamRefuses()) {
    SetError(WSAENETDOWN);
    return WINSOCK_SOCKET_ERROR;
  }
  // A peer gone is an error of the call, never a signal.
  ssize_t sent;
  CallOn call(fd);
  do {
    // The count sent may be less than length, and it is returned as it is.
    sent = send(fd, bytes, static_cast<size_t>(length), SystemFlags(flags) | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return FailErrno();
  return static_cast<int>(sent);
}

// The first argument is ignored. Each set member becomes one pollfd, and setOf records which set
// it came from. So a socket in two sets is polled twice and can be reported in both.
int SelectEntry(int, WinsockFdSet* readSet, WinsockFdSet* writeSet, WinsockFdSet* errorSet,
                const WinsockTimeval* timeout) {
  if (!Started()) return WINSOCK_SOCKET_ERROR;
  if (PlatformChannelSeamRefuses()) {
    SetError(WSAENETDOWN);
    return WINSOCK_SOCKET_ERROR;
  }
  WinsockFdSet* sets[3] = {readSet, writeSet, errorSet};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  std::vector<pollfd> polled;
  std::vector<int> setOf;
  for (int s = 0; s < 3; ++s) {
    if (sets[s] == nullptr) continue;
    // An fd_count above WINSOCK_FD_SETSIZE fails before any set is changed.
    if (sets[s]->fd_count > static_cast<uint32_t>(WINSOCK_FD_SETSIZE)) {
      SetError(WSAEINVAL);
      return WINSOCK_SOCKET_ERROR;
    }
    for (uint32_t i = 0; i < sets[s]->fd_count; ++i) {
      int fd = Descriptor(sets[s]->fd_array[i]);
      if (fd < 0) return WINSOCK_SOCKET_ERROR;
      polled.push_back(pollfd{fd, events[s], 0});
      setOf.push_back(s);
    }
  }
  // Winsock refuses a wait on nothing.
  if (polled.empty()) {
    SetError(WSAEINVAL);
    return WINSOCK_SOCKET_ERROR;
  }
  int64_t limit = -1;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      SetError(WSAEINVAL);
      return WINSOCK_SOCKET_ERROR;
    }
    // Microseconds round up to whole milliseconds: 1 s and 1 µs waits 1001 ms, while 0 and 0 polls
    // once without waiting.
    limit = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  int64_t deadline = limit >= 0 ? NowMs() + limit : -1;
  int ready;
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      // After an EINTR the wait is worked out again from the deadline, so interruptions do not
      // lengthen the total. A remaining time above INT_MAX is clamped for poll.
      int64_t left = deadline - NowMs();
      wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    ready = poll(polled.data(), polled.size(), wait);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready < 0) return FailErrno();
  // A descriptor that is not open fails the whole call with WSAENOTSOCK and leaves the caller's
  // sets as they were given.
  for (const pollfd& each : polled)
    if (each.revents & POLLNVAL) {
      SetError(WSAENOTSOCK);
      return WINSOCK_SOCKET_ERROR;
    }
  // Each set is emptied, then refilled with only its ready members in their original order.
  // Entries come only from that same set, so fd_count never exceeds its old value.
  for (int s = 0; s < 3; ++s)
    if (sets[s] != nullptr) sets[s]->fd_count = 0;
  int count = 0;
  for (size_t i = 0; i < polled.size(); ++i) {
    short revents = polled[i].revents;
    // A socket the peer closed or reset reads as readable, as on Windows,
    // where the recv that follows reports it (POLLIN, POLLERR); a hang-up
    // alone is a socket never connected, which Windows does not wake.
    bool isReady = setOf[i] == 0   ? (revents & (POLLIN | POLLERR)) != 0
                   : setOf[i] == 1 ? (revents & (POLLOUT | POLLHUP)) != 0
                                   : (revents & (POLLPRI | POLLERR)) != 0;
    if (!isReady) continue;
    WinsockFdSet* set = sets[setOf[i]];
    set->fd_array[set->fd_count++] = static_cast<WinsockSocket>(polled[i].fd);
    ++count;
  }
  // The count is of set memberships, not of distinct sockets.
  return count;
}

int SetSockOptEntry(WinsockSocket sock, int level, int name, const char* value, int length) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  if (value == nullptr) {
    SetError(WSAEFAULT);
    return WINSOCK_SOCKET_ERROR;
  }
  int rc;
  // The Winsock linger structure is copied field by field into the system's, and any nonzero
  // l_onoff turns lingering on.
  if (level == WINSOCK_SOL_SOCKET && name == WINSOCK_SO_LINGER) {
    if (length < static_cast<int>(sizeof(WinsockLinger))) {
      SetError(WSAEFAULT);
      return WINSOCK_SOCKET_ERROR;
    }
    WinsockLinger given;
    // memcpy reads the option because value is a char pointer that promises no alignment.
    std::memcpy(&given, value, sizeof given);
    linger option{given.l_onoff != 0 ? 1 : 0, given.l_linger};
    rc = setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  } else if ((level == WINSOCK_SOL_SOCKET && name == WINSOCK_SO_REUSEADDR) ||
             (level == WINSOCK_IPPROTO_TCP && name == WINSOCK_TCP_NODELAY)) {
    if (length < static_cast<int>(sizeof(int))) {
      SetError(WSAEFAULT);
      return WINSOCK_SOCKET_ERROR;
    }
    int option;
    std::memcpy(&option, value, sizeof option);
    // Any nonzero value turns the option on.
    option = option != 0 ? 1 : 0;
    rc = level == WINSOCK_SOL_SOCKET ? setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &option, sizeof option)
                                     : setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &option, sizeof option);
  } else {
    // An unknown option at a known level is WSAENOPROTOOPT; an unknown level is WSAEINVAL.
    SetError(level == WINSOCK_SOL_SOCKET || level == WINSOCK_IPPROTO_TCP ? WSAENOPROTOOPT : WSAEINVAL);
    return WINSOCK_SOCKET_ERROR;
  }
  if (rc != 0) return FailErrno();
  return 0;
}

uint16_t HtonsEntry(uint16_t value) { return htons(value); }

int GetSockNameEntry(WinsockSocket sock, WinsockSockAddrIn* address, int* length) {
  int fd;
  if (!Started() || (fd = Descriptor(sock)) < 0) return WINSOCK_SOCKET_ERROR;
  if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(WinsockSockAddrIn))) {
    SetError(WSAEFAULT);
    return WINSOCK_SOCKET_ERROR;
  }
  sockaddr_in own{};
  socklen_t ownLength = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return FailErrno();
  FromSockAddr(own, address, length);
  return 0;
}

struct Entry {
  const char* name;
  void* address;
};

// The explicit template argument makes each entry function convert to its declared Winsock
// function type. A signature that does not match then fails to compile before the pointer is
// stored as void*.
template <class Function>
void* Address(Function function) {
  return reinterpret_cast<void*>(function);
}

// WinsockModuleEntry matches these names exactly, with case.
const Entry ENTRIES[] = {
    {"WSAGetLastError", Address<WinsockGetLastErrorFn>(GetLastErrorEntry)},
    {"WSASetLastError", Address<WinsockSetLastErrorFn>(SetLastErrorEntry)},
    {"WSAStartup", Address<WinsockStartupFn>(StartupEntry)},
    {"WSACleanup", Address<WinsockCleanupFn>(CleanupEntry)},
    {"WSAStringToAddressA", Address<WinsockStringToAddressFn>(StringToAddressEntry)},
    {"gethostbyname", Address<WinsockGetHostByNameFn>(GetHostByNameEntry)},
    {"inet_addr", Address<WinsockInetAddrFn>(InetAddrEntry)},
    {"getservbyname", Address<WinsockGetServByNameFn>(GetServByNameEntry)},
    {"getservbyport", Address<WinsockGetServByPortFn>(GetServByPortEntry)},
    {"socket", Address<WinsockSocketFn>(SocketEntry)},
    {"bind", Address<WinsockBindFn>(BindEntry)},
    {"listen", Address<WinsockListenFn>(ListenEntry)},
    {"shutdown", Address<WinsockShutdownFn>(ShutdownEntry)},
    {"closesocket", Address<WinsockCloseSocketFn>(CloseSocketEntry)},
    {"accept", Address<WinsockAcceptFn>(AcceptEntry)},
    {"connect", Address<WinsockConnectFn>(ConnectEntry)},
    {"recv", Address<WinsockRecvFn>(RecvEntry)},
    {"select", Address<WinsockSelectFn>(SelectEntry)},
    {"send", Address<WinsockSendFn>(SendEntry)},
    {"setsockopt", Address<WinsockSetSockOptFn>(SetSockOptEntry)},
    {"htons", Address<WinsockHtonsFn>(HtonsEntry)},
    {"getsockname", Address<WinsockGetSockNameFn>(GetSockNameEntry)},
};

}  // namespace

PlatformModule WinsockModuleLoad() {
  // Each load adds a reference, and every load returns the same handle.
  module.references.fetch_add(1);
  return WinsockModuleHandle();
}

PlatformModule WinsockModuleHandle() { return reinterpret_cast<PlatformModule>(&module); }

void* WinsockModuleEntry(const char* name) {
  // Lookups fail before the module is loaded and after its last reference is freed; the search
  // runs through ENTRIES in order.
  if (name == nullptr || module.references.load() <= 0) return nullptr;
  for (const Entry& entry : ENTRIES)
    if (std::strcmp(entry.name, name) == 0) return entry.address;
  return nullptr;
}

int WinsockModuleFree() {
  int references = module.references.load();
  // Same positive-only decrement as CleanupEntry; a free with no reference held fails with
  // PLATFORM_ERROR_INVALID_HANDLE.
  while (references > 0 && !module.references.compare_exchange_weak(references, references - 1)) {
  }
  if (references <= 0) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

bool PlatformChannelSeamCoversSockets() { return true; }
