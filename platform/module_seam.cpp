// The fake-module seam shared by both hosts' loaders.
#include "platform/module_seam.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/error.h"

// The installed fake array and its length; while `fakes` is null the host's loader serves every
// call.
static PlatformFakeModule* fakes = nullptr;
static int fakeCount = 0;
// Where message boxes are recorded; null means they are shown by the host.
static PlatformMessageBoxRecord* boxes = nullptr;

void PlatformInstallFakeModules(PlatformFakeModule* modules, int count) {
  // A count of zero or less installs nothing, even with an array given, so `fakes` and `fakeCount`
  // are null and 0 together.
  fakes = count > 0 ? modules : nullptr;
  fakeCount = modules != nullptr && count > 0 ? count : 0;
}

void PlatformRecordMessageBoxes(PlatformMessageBoxRecord* record) {
  if (record != nullptr) *record = PlatformMessageBoxRecord{};
  boxes = record;
}

// Letters compare without case, and the names must also end together: "ws2_32.dll" matches
// "WS2_32.DLL", but "WS2" does not match "WS2_32".
bool PlatformModuleNameEqual(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

// A fake's handle is the address of its record, which no host module has.
static PlatformFakeModule* FakeOf(PlatformModule module) {
  for (int i = 0; i < fakeCount; ++i)
    if (reinterpret_cast<PlatformModule>(&fakes[i]) == module) return &fakes[i];
  return nullptr;
}

// False hands the load to the host. True means the fakes answered: `*module` holds the match, or
// null with MOD_NOT_FOUND set.
bool PlatformFakeLoad(const char* name, PlatformModule* module) {
  if (fakes == nullptr) return false;
  *module = nullptr;
  for (int i = 0; name != nullptr && i < fakeCount; ++i)
    if (PlatformModuleNameEqual(fakes[i].name, name)) {
      ++fakes[i].loads;
      *module = reinterpret_cast<PlatformModule>(&fakes[i]);
      return true;
    }
  PlatformSetLastError(PLATFORM_ERROR_MOD_NOT_FOUND);
  return true;
}

// A handle that is no fake's record returns false, so host modules still reach the host. When an
// entry name repeats, the last match wins.
bool PlatformFakeProcAddress(PlatformModule module, const char* name, void** address) {
  PlatformFakeModule* fake = FakeOf(module);
  if (fake == nullptr) return false;
  *address = nullptr;
  for (const PlatformFakeEntry* entry = fake->entries; entry != nullptr && entry->name != nullptr; ++entry)
    if (name != nullptr && std::strcmp(entry->name, name) == 0) *address = entry->address;
  if (*address == nullptr) PlatformSetLastError(PLATFORM_ERROR_PROC_NOT_FOUND);
  return true;
}

// Only counts the reference given back; nothing is released.
bool PlatformFakeFree(PlatformModule module) {
  PlatformFakeModule* fake = FakeOf(module);
  if (fake == nullptr) return false;
  ++fake->frees;
  return true;
}

// False when not recording, so the caller shows the box; snprintf cuts overlong text to fit the
// field.
bool PlatformFakeMessageBox(void* owner, const char* text, const char* caption, uint32_t style) {
  if (boxes == nullptr) return false;
  ++boxes->shown;
  std::snprintf(boxes->caption, sizeof boxes->caption, "%s", caption != nullptr ? caption : "");
  std::snprintf(boxes->text, sizeof boxes->text, "%s", text != nullptr ? text : "");
  boxes->style = style;
  boxes->ownerGiven = owner != nullptr;
  return true;
}
