#include "platform/netdb.h"

#include "platform/module.h"
#include "platform/winsock.h"

// Winsock is loaded at run time, as the TCP transport loads it, so that no
// image imports it; once started it stays loaded and started.
int PlatformGetServicePort(const char* name, const char* protocol, int32_t* port) {
  if (name == nullptr || port == nullptr) return 0;
  static const WinsockGetServByNameFn lookup = []() -> WinsockGetServByNameFn {
    PlatformModule module = PlatformLoadLibrary("WS2_32.DLL");
    if (module == nullptr) return nullptr;
    auto startup = reinterpret_cast<WinsockStartupFn>(PlatformGetProcAddress(module, "WSAStartup"));
    auto found = reinterpret_cast<WinsockGetServByNameFn>(PlatformGetProcAddress(module, "getservbyname"));
    WinsockData data{};
    if (startup == nullptr || found == nullptr || startup(WINSOCK_VERSION_2_2, &data) != 0) return nullptr;
    return found;
  }();
  if (lookup == nullptr) return 0;
  WinsockServEnt* entry = lookup(name, protocol);
  if (entry == nullptr) return 0;
  uint16_t networkOrder = static_cast<uint16_t>(entry->s_port);
  *port = static_cast<int32_t>(((networkOrder & 0xFF) << 8) | (networkOrder >> 8));
  return 1;
}
