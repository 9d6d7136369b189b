// Internal to the POSIX backend: the built-in "WS2_32.DLL" as the loader
// in module.cpp hands it out.
#pragma once
#include "platform/module.h"

// Counts one reference and gives the module's handle.
PlatformModule WinsockModuleLoad();
// The handle the module is known by (whether loaded or not).
PlatformModule WinsockModuleHandle();
// The entry point called `name` (exact case, as GetProcAddress compares),
// or null.
void* WinsockModuleEntry(const char* name);
// Gives one reference back; 0 when none was held.
int WinsockModuleFree();
