/*
 * Looks up a service name's port through the loaded Winsock table, giving 0 on a null argument, no
 * Winsock or no match.
 */
#include "platform/netdb.h"

#include "platform/win32/sockets.h"

int PlatformGetServicePort(const char* name, const char* protocol, int32_t* port) {
  if (name == nullptr || port == nullptr) return 0;
  const WinsockApi* winsock = WinsockGet();
  if (winsock == nullptr) return 0;
  struct servent* entry = winsock->getservbyname(name, protocol);
  if (entry == nullptr) return 0;
  *port = WinsockSwap16(static_cast<u_short>(entry->s_port));
  return 1;
}
