// Internal to platform/: the check each host's channel calls make first.
#pragma once
#include "platform/channel.h"

// True when the seam makes this call fail; the caller then sets the last
// error and reports the call's failure.
bool PlatformChannelSeamRefuses();
