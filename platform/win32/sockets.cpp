/*
 * Loads WS2_32.DLL at run time, resolves the Winsock entry points into one static WinsockApi, and
 * starts Winsock 2.2. WinsockGet runs the load once through a function-local static, so every
 * caller gets the same pointer or the same null, and a failed load is not tried again.
 */
#include "platform/win32/sockets.h"

#include "platform/channel.h"

namespace {

template <typename T>
bool Load(HMODULE library, const char* name, T* entry) {
  *entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return *entry != nullptr;
}

const WinsockApi* LoadWinsock() {
  static WinsockApi api;
  HMODULE library = LoadLibraryA("WS2_32.DLL");
  if (library == nullptr) return nullptr;
  bool ok = Load(library, "WSAStartup", &api.wsaStartup) && Load(library, "WSAGetLastError", &api.wsaGetLastError) &&
            Load(library, "socket", &api.socket) && Load(library, "bind", &api.bind) &&
            Load(library, "listen", &api.listen) && Load(library, "accept", &api.accept) &&
            Load(library, "connect", &api.connect) && Load(library, "recv", &api.recv) &&
            Load(library, "send", &api.send) && Load(library, "closesocket", &api.closesocket) &&
            Load(library, "shutdown", &api.shutdown) && Load(library, "setsockopt", &api.setsockopt) &&
            Load(library, "getsockname", &api.getsockname) && Load(library, "select", &api.select) &&
            Load(library, "getservbyname", &api.getservbyname) && Load(library, "getpeername", &api.getpeername) &&
            Load(library, "ioctlsocket", &api.ioctlsocket);
  if (!ok) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Optional: without them the backend takes dotted IPv4 addresses only.
  if (!Load(library, "getaddrinfo", &api.getaddrinfo) || !Load(library, "freeaddrinfo", &api.freeaddrinfo) ||
      !Load(library, "getnameinfo", &api.getnameinfo)) {
    // All three are cleared when any one is missing, so a caller needs to test only getaddrinfo.
    api.getaddrinfo = nullptr;
    api.freeaddrinfo = nullptr;
    api.getnameinfo = nullptr;
  }
  WSADATA data;
  // WSAStartup returns its error instead of setting the last error, so the error is stored here
  // for the caller of WinsockGet.
  int failed = api.wsaStartup(MAKEWORD(2, 2), &data);
  if (failed != 0) {
    SetLastError(static_cast<DWORD>(failed));
    return nullptr;
  }
  return &api;
}

}  // namespace

const WinsockApi* WinsockGet() {
  static const WinsockApi* api = LoadWinsock();
  return api;
}

// Returns false: in this backend the channel seam does not reach the sockets.
bool PlatformChannelSeamCoversSockets() { return false; }
