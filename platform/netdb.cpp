#include "platform/netdb.h"

#include <atomic>

#include "platform/module.h"
#include "platform/winsock.h"

namespace {

// Winsock's getservbyname, loaded and started once it could be: Winsock is
// loaded at run time, as the TCP transport loads it, so that no image
// imports it; once started it stays loaded and started. A load that failed
// (a test's fake modules installed, say) is tried again at the next call.
WinsockGetServByNameFn Lookup() {
  static std::atomic<WinsockGetServByNameFn> loaded{nullptr};
  WinsockGetServByNameFn found = loaded.load();
  if (found != nullptr) return found;
  PlatformModule module = PlatformLoadLibrary("WS2_32.DLL");
  if (module == nullptr) return nullptr;
  auto startup = reinterpret_cast<WinsockStartupFn>(PlatformGetProcAddress(module, "WSAStartup"));
  found = reinterpret_cast<WinsockGetServByNameFn>(PlatformGetProcAddress(module, "getservbyname"));
  WinsockData data{};
  if (startup == nullptr || found == nullptr || startup(WINSOCK_VERSION_2_2, &data) != 0) {
    PlatformFreeLibrary(module);
    return nullptr;
  }
  loaded.store(found);
  return found;
}

}  // namespace

int PlatformGetServicePort(const char* name, const char* protocol, int32_t* port) {
  if (name == nullptr || port == nullptr) return 0;
  WinsockGetServByNameFn lookup = Lookup();
  if (lookup == nullptr) return 0;
  WinsockServEnt* entry = lookup(name, protocol);
  if (entry == nullptr) return 0;
  uint16_t networkOrder = static_cast<uint16_t>(entry->s_port);
  *port = static_cast<int32_t>(((networkOrder & 0xFF) << 8) | (networkOrder >> 8));
  return 1;
}
