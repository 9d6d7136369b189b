// A system object held by code above the platform layer: a HANDLE on
// Windows, a descriptor on POSIX. Zero is no object on both hosts, so a
// zero-filled record holds none (the POSIX layer keeps descriptor + 1).
#pragma once
#include <cstdint>

using PlatformHandle = uintptr_t;
inline constexpr PlatformHandle PLATFORM_NO_HANDLE = 0;
