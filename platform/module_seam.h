// Internal to platform/: the checks each host's loader and message box make
// first (platform/module.h describes the seam).
#pragma once
#include "platform/module.h"

// True when fakes are installed: then *module is the fake called `name` or
// null (the thread's last error set to "module not found").
bool PlatformFakeLoad(const char* name, PlatformModule* module);
// True when `module` is a fake: then *address is its entry or null.
bool PlatformFakeProcAddress(PlatformModule module, const char* name, void** address);
// True when `module` is a fake, whose free is then counted.
bool PlatformFakeFree(PlatformModule module);
// True when boxes are being recorded; this one then is.
bool PlatformFakeMessageBox(void* owner, const char* text, const char* caption, uint32_t style);
// Letter case left aside, as the hosts' loaders compare module names.
bool PlatformModuleNameEqual(const char* a, const char* b);
