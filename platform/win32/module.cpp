#include "platform/module.h"

#include "platform/module_seam.h"
#include "platform/win32/win.h"

PlatformModule PlatformLoadLibrary(const char* name) {
  PlatformModule fake;
  if (PlatformFakeLoad(name, &fake)) return fake;
  return reinterpret_cast<PlatformModule>(LoadLibraryA(name));
}

void* PlatformGetProcAddress(PlatformModule module, const char* name) {
  void* address;
  if (PlatformFakeProcAddress(module, name, &address)) return address;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

int PlatformFreeLibrary(PlatformModule module) {
  if (PlatformFakeFree(module)) return 1;
  return FreeLibrary(reinterpret_cast<HMODULE>(module)) ? 1 : 0;
}

// The window calls come from user32 loaded on first use: a console image
// that never shows its one box then does not bring the window system up at
// every start.
static void* User32Entry(const char* name) {
  static HMODULE user32 = LoadLibraryA("user32.dll");
  return user32 != nullptr ? reinterpret_cast<void*>(GetProcAddress(user32, name)) : nullptr;
}

void* PlatformGetDesktopWindow() {
  auto desktop = reinterpret_cast<HWND(WINAPI*)()>(User32Entry("GetDesktopWindow"));
  return desktop != nullptr ? desktop() : nullptr;
}

int PlatformMessageBox(void* owner, const char* text, const char* caption, uint32_t style) {
  if (PlatformFakeMessageBox(owner, text, caption, style)) return PLATFORM_IDOK;
  auto box = reinterpret_cast<int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT)>(User32Entry("MessageBoxA"));
  return box != nullptr ? box(static_cast<HWND>(owner), text, caption, style) : 0;
}
