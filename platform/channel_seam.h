// Internal to platform/: the check each host's channel calls make first.
#pragma once
#include <cstdint>

#include "platform/channel.h"
#include "platform/syshandle.h"

// True when the seam makes this call fail; the caller then sets the last
// error and reports the call's failure.
bool PlatformChannelSeamRefuses();

// The common start of a read or write on a child's pipe or a local pipe, on
// both hosts: 1 to go on; 0 with the last error set when there is no pipe
// (invalid handle), the count is negative or the bytes are missing (invalid
// parameter), or the seam fails the call (broken pipe).
int PlatformPipeCallStarts(PlatformHandle pipe, const void* bytes, int32_t count);
