/*
 * Loads a module only when the test seam fakes it or when the name is WS2_32.DLL, which maps to
 * the POSIX Winsock module; every other name fails with module-not-found. Symbol lookup and
 * freeing ask the seam first, then compare against the one Winsock module handle. With no window
 * system, the desktop is the address of a static int and message boxes go to standard error.
 */
#include "platform/module.h"

#include <cstdio>

#include "platform/error.h"
#include "platform/module_seam.h"
#include "platform/posix/winsock_module.h"

PlatformModule PlatformLoadLibrary(const char* name) {
  PlatformModule fake;
  if (PlatformFakeLoad(name, &fake)) return fake;
  if (name != nullptr && PlatformModuleNameEqual(name, "WS2_32.DLL")) return WinsockModuleLoad();
  PlatformSetLastError(PLATFORM_ERROR_MOD_NOT_FOUND);
  return nullptr;
}

void* PlatformGetProcAddress(PlatformModule module, const char* name) {
  void* address;
  if (PlatformFakeProcAddress(module, name, &address)) return address;
  address = module == WinsockModuleHandle() ? WinsockModuleEntry(name) : nullptr;
  if (address == nullptr) PlatformSetLastError(PLATFORM_ERROR_PROC_NOT_FOUND);
  return address;
}

int PlatformFreeLibrary(PlatformModule module) {
  if (PlatformFakeFree(module)) return 1;
  if (module != nullptr && module == WinsockModuleHandle()) return WinsockModuleFree();
  PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
  return 0;
}

// No window system: the desktop is a window that exists only as an owner.
static int desktop;

// Every call returns the same non-null address, so callers can compare owners against it.
void* PlatformGetDesktopWindow() { return &desktop; }

int PlatformMessageBox(void* owner, const char* text, const char* caption, uint32_t style) {
  if (PlatformFakeMessageBox(owner, text, caption, style)) return PLATFORM_IDOK;
  // A null caption or text prints as empty, and the answer is always IDOK, as if the user had
  // confirmed.
  std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
  std::fflush(stderr);
  return PLATFORM_IDOK;
}
