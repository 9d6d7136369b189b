// Winsock, loaded at run time: no image of ours imports WS2_32.DLL, so a
// program that never touches the network never needs it. Only the win32
// backend includes this.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/win.h"

// The entry points the backend uses, loaded by name once.
struct WinsockApi {
  int(WSAAPI* wsaStartup)(WORD, LPWSADATA);
  int(WSAAPI* wsaGetLastError)();
  SOCKET(WSAAPI* socket)(int, int, int);
  int(WSAAPI* bind)(SOCKET, const sockaddr*, int);
  int(WSAAPI* listen)(SOCKET, int);
  SOCKET(WSAAPI* accept)(SOCKET, sockaddr*, int*);
  int(WSAAPI* connect)(SOCKET, const sockaddr*, int);
  int(WSAAPI* recv)(SOCKET, char*, int, int);
  int(WSAAPI* send)(SOCKET, const char*, int, int);
  int(WSAAPI* closesocket)(SOCKET);
  int(WSAAPI* shutdown)(SOCKET, int);
  int(WSAAPI* setsockopt)(SOCKET, int, int, const char*, int);
  int(WSAAPI* getsockname)(SOCKET, sockaddr*, int*);
  int(WSAAPI* select)(int, fd_set*, fd_set*, fd_set*, const timeval*);
  servent*(WSAAPI* getservbyname)(const char*, const char*);
  // Names and IPv6 addresses; null where this Winsock lacks them (only
  // dotted IPv4 addresses then).
  int(WSAAPI* getaddrinfo)(const char*, const char*, const addrinfo*, addrinfo**);
  void(WSAAPI* freeaddrinfo)(addrinfo*);
  int(WSAAPI* getnameinfo)(const sockaddr*, socklen_t, char*, DWORD, char*, DWORD, int);
  int(WSAAPI* getpeername)(SOCKET, sockaddr*, int*);
  int(WSAAPI* ioctlsocket)(SOCKET, long, u_long*);
};

// The loaded and started Winsock, or null when "WS2_32.DLL" cannot be
// loaded, lacks an entry point, or does not start (the thread's last error
// set). Loaded on first use; stays for the life of the process.
const WinsockApi* WinsockGet();

// Network byte order for a 16-bit value (htons without Winsock).
inline u_short WinsockSwap16(u_short value) { return static_cast<u_short>((value >> 8) | (value << 8)); }
