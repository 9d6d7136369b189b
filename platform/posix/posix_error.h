// The POSIX backend's one translation of errno values into the Windows
// error codes that the platform layer reports on both hosts.
#pragma once
#include <cstdint>

// The Windows error code for an errno value.
uint32_t PosixErrorCode(int error);
// Sets the calling thread's last error to PosixErrorCode(error).
void PosixSetLastErrorFromErrno(int error);
