// Children are started one at a time: while one is started, the pipe ends
// it is to inherit are inheritable, and another child started meanwhile
// would inherit them too and keep them open for as long as it runs.
#pragma once
#include <mutex>

#include "platform/sync.h"

PlatformLock& Win32ChildStartLock();
