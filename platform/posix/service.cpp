#include "platform/service.h"

#include "platform/error.h"

// systemd starts vorndexd from its unit and hands it sockets (listen.h);
// nothing is installed or reported through these calls.
namespace {
constexpr uint32_t kNotSupported = 50;  // ERROR_NOT_SUPPORTED
}  // namespace

int PlatformHasServices() { return 0; }

int PlatformServiceInstall(const char*, const char*, const char*, const std::vector<std::string>&) {
  PlatformSetLastError(kNotSupported);
  return 0;
}

int PlatformServiceUninstall(const char*) {
  PlatformSetLastError(kNotSupported);
  return 0;
}

int PlatformServiceDispatch(const char*, int (*)(void*), void*) {
  PlatformSetLastError(kNotSupported);
  return 0;
}

void PlatformServiceReportRunning() {}

int PlatformServiceActive() { return 0; }

uint32_t PlatformServiceProcessId(const char*) { return 0; }

int PlatformEventLogWrite(const char*, bool, const char*) { return 0; }
