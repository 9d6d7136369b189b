// The services database, as the TCP transport reads it: through Winsock's
// getservbyname, loaded at run time (platform/module.h) and started on
// first use. Windows: the system's WS2_32.DLL, which reads the system's
// services file. POSIX: the built-in "WS2_32.DLL", which reads the file
// "services" in the Windows directory ($VORNDEX_WINDIR/services, else
// /etc/services), the file the registration tool writes on this host.
#pragma once
#include <cstdint>

// Looks `name` up for `protocol`. 1 with *port set (host byte order) when
// the database has the service, 0 otherwise.
int PlatformGetServicePort(const char* name, const char* protocol, int32_t* port);
