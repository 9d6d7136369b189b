// Libraries loaded at run time, and the one message box of the system.
//
// Windows: LoadLibraryA, GetProcAddress, FreeLibrary; MessageBoxA with
// GetDesktopWindow.
// POSIX: the only library there is to load is the built-in "WS2_32.DLL"
// (platform/winsock.h), found by that name in any letter case; any other
// name fails with the code of a module that is not found. The message box
// writes its caption and text as one line, "caption: text", to the standard
// error and returns at once as if OK had been pressed.
#pragma once
#include <cstdint>

struct PlatformModuleRec;
using PlatformModule = PlatformModuleRec*;

inline constexpr uint32_t PLATFORM_ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t PLATFORM_ERROR_PROC_NOT_FOUND = 127;

inline constexpr uint32_t PLATFORM_MB_OK = 0x00000000;
inline constexpr int PLATFORM_IDOK = 1;

// The module, or null (the thread's last error set). Each successful load
// is one reference that PlatformFreeLibrary gives back.
PlatformModule PlatformLoadLibrary(const char* name);
// The entry point `name` of the module, or null when it has none.
void* PlatformGetProcAddress(PlatformModule module, const char* name);
// Gives one reference back. 1 on success, 0 on failure.
int PlatformFreeLibrary(PlatformModule module);

// The owner window for a box that belongs to no window of its own.
void* PlatformGetDesktopWindow();
// Shows `text` under `caption` and waits until the user dismisses it; the
// button pressed, or 0 when the box could not be shown.
int PlatformMessageBox(void* owner, const char* text, const char* caption, uint32_t style);

// Test seam: while fake modules are installed, PlatformLoadLibrary finds
// only them (by name, in any letter case; any other name fails as not
// found), PlatformGetProcAddress looks in their entry lists, and
// PlatformFreeLibrary counts the references given back. Message boxes are
// recorded instead of shown, whether fakes are installed or not, once
// PlatformRecordMessageBoxes was called. Meant for one test thread at a
// time.
struct PlatformFakeEntry {
  const char* name;
  void* address;
};
struct PlatformFakeModule {
  const char* name;
  const PlatformFakeEntry* entries;  // ended by an entry with a null name
  int loads;                         // successful loads so far
  int frees;                         // references given back so far
};
// `modules` (may be null: then no fake is installed and the host's loader
// is used again) is an array of `count` modules that stays the caller's and
// must outlive the installation.
void PlatformInstallFakeModules(PlatformFakeModule* modules, int count);

struct PlatformMessageBoxRecord {
  int shown;             // boxes recorded since recording began
  char caption[128];     // of the last one, cut to fit
  char text[256];
  uint32_t style;
  bool ownerGiven;       // the last box had an owner window
};
// Starts recording boxes into `record` (zeroed here), or with null stops it.
void PlatformRecordMessageBoxes(PlatformMessageBoxRecord* record);
