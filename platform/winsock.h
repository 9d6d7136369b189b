// The Winsock contract, as the TCP transport sees it through entry points
// looked up by name at run time (platform/module.h): the records, constants,
// error numbers and function types of the 21 entry points, laid out as
// Winsock lays them out on this build's pointer size.
//
// Windows: the real WS2_32.DLL (or one of its older names) supplies them.
// POSIX: a module built into the platform layer under the name "WS2_32.DLL"
// adapts BSD sockets to the same contract: a socket is a descriptor widened
// to WinsockSocket, errors are Winsock's numbers through the thread's last
// error (WSAGetLastError and GetLastError are the same value, as on
// Windows), select takes the fd_set layout below, and the services database
// is the file "services" in the Windows directory (/etc, or VORNDEX_WINDIR),
// the file the registration tool writes on this host.
//
// The names carry a prefix of their own so that they never meet the
// system's spellings of the same things inside the platform layer.
#pragma once
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define PLATFORM_WINSOCK_API __attribute__((stdcall))
#else
#define PLATFORM_WINSOCK_API
#endif

// SOCKET: an unsigned integer of pointer size.
using WinsockSocket = uintptr_t;

inline constexpr WinsockSocket WINSOCK_INVALID_SOCKET = ~static_cast<WinsockSocket>(0);
inline constexpr int WINSOCK_SOCKET_ERROR = -1;
inline constexpr int WINSOCK_FD_SETSIZE = 64;
inline constexpr int WINSOCK_AF_INET = 2;
inline constexpr int WINSOCK_SOCK_STREAM = 1;
inline constexpr int WINSOCK_IPPROTO_TCP = 6;
inline constexpr int WINSOCK_SOL_SOCKET = 0xFFFF;
inline constexpr int WINSOCK_SO_REUSEADDR = 0x0004;
inline constexpr int WINSOCK_SO_LINGER = 0x0080;
inline constexpr int WINSOCK_TCP_NODELAY = 0x0001;
inline constexpr int WINSOCK_SD_RECEIVE = 0;
inline constexpr int WINSOCK_SD_SEND = 1;
inline constexpr int WINSOCK_SD_BOTH = 2;
inline constexpr int WINSOCK_SOMAXCONN = 0x7FFFFFFF;
inline constexpr uint32_t WINSOCK_INADDR_ANY = 0;
inline constexpr uint32_t WINSOCK_INADDR_NONE = 0xFFFFFFFFu;
inline constexpr uint16_t WINSOCK_VERSION_2_2 = 0x0202;

// Winsock's error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

inline constexpr int WINSOCK_DESCRIPTION_LEN = 256;
inline constexpr int WINSOCK_SYS_STATUS_LEN = 128;

// WSADATA, servent: the 64-bit layout moves the pointer-sized fields.
#if UINTPTR_MAX > 0xFFFFFFFFu
struct WinsockData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WINSOCK_DESCRIPTION_LEN + 1];
  char szSystemStatus[WINSOCK_SYS_STATUS_LEN + 1];
};
struct WinsockServEnt {
  char* s_name;
  char** s_aliases;
  char* s_proto;
  int16_t s_port;  // network byte order
};
#else
struct WinsockData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[WINSOCK_DESCRIPTION_LEN + 1];
  char szSystemStatus[WINSOCK_SYS_STATUS_LEN + 1];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};
struct WinsockServEnt {
  char* s_name;
  char** s_aliases;
  int16_t s_port;  // network byte order
  char* s_proto;
};
#endif

struct WinsockHostEnt {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;  // addresses in network byte order, null-terminated
};

// sockaddr_in: 16 bytes.
struct WinsockSockAddrIn {
  int16_t sin_family;
  uint16_t sin_port;  // network byte order
  uint32_t sin_addr;  // network byte order
  char sin_zero[8];
};
static_assert(sizeof(WinsockSockAddrIn) == 16);

struct WinsockFdSet {
  uint32_t fd_count;
  WinsockSocket fd_array[WINSOCK_FD_SETSIZE];
};

// timeval: two 32-bit longs on Windows.
struct WinsockTimeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

// linger: two 16-bit fields, 4 bytes.
struct WinsockLinger {
  uint16_t l_onoff;
  uint16_t l_linger;
};
static_assert(sizeof(WinsockLinger) == 4);

// The entry points, with Winsock's signatures (the address arguments as the
// 16-byte sockaddr_in, the only family this system speaks).
using WinsockGetLastErrorFn = int(PLATFORM_WINSOCK_API*)();
using WinsockSetLastErrorFn = void(PLATFORM_WINSOCK_API*)(int error);
using WinsockStartupFn = int(PLATFORM_WINSOCK_API*)(uint16_t version, WinsockData* data);
using WinsockCleanupFn = int(PLATFORM_WINSOCK_API*)();
using WinsockStringToAddressFn = int(PLATFORM_WINSOCK_API*)(char* text, int family, void* protocolInfo,
                                                            void* address, int* addressLength);
using WinsockGetHostByNameFn = WinsockHostEnt*(PLATFORM_WINSOCK_API*)(const char* name);
using WinsockInetAddrFn = uint32_t(PLATFORM_WINSOCK_API*)(const char* text);
using WinsockGetServByNameFn = WinsockServEnt*(PLATFORM_WINSOCK_API*)(const char* name, const char* protocol);
using WinsockGetServByPortFn = WinsockServEnt*(PLATFORM_WINSOCK_API*)(int port, const char* protocol);
using WinsockSocketFn = WinsockSocket(PLATFORM_WINSOCK_API*)(int family, int type, int protocol);
using WinsockBindFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, const WinsockSockAddrIn* address, int length);
using WinsockListenFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, int backlog);
using WinsockShutdownFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, int how);
using WinsockCloseSocketFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock);
using WinsockAcceptFn = WinsockSocket(PLATFORM_WINSOCK_API*)(WinsockSocket sock, WinsockSockAddrIn* address,
                                                             int* length);
using WinsockConnectFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, const WinsockSockAddrIn* address,
                                                    int length);
using WinsockRecvFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, char* buffer, int length, int flags);
using WinsockSelectFn = int(PLATFORM_WINSOCK_API*)(int ignored, WinsockFdSet* readSet, WinsockFdSet* writeSet,
                                                   WinsockFdSet* errorSet, const WinsockTimeval* timeout);
using WinsockSendFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, const char* bytes, int length, int flags);
using WinsockSetSockOptFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, int level, int name, const char* value,
                                                       int length);
using WinsockHtonsFn = uint16_t(PLATFORM_WINSOCK_API*)(uint16_t value);
// Beyond the transport's 21, for the tests' server peers: the port a socket
// bound to port 0 was given.
using WinsockGetSockNameFn = int(PLATFORM_WINSOCK_API*)(WinsockSocket sock, WinsockSockAddrIn* address,
                                                        int* length);
