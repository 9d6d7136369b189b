/*
 * Keeps a per-thread last-error code in Windows numbering, turns errno values into such codes, and
 * words a code as the Windows message table does. A POSIX wrapper sets the code right after its
 * failing call, through PosixSetLastErrorFromErrno or PlatformSetLastError. The caller reads it
 * back on the same thread with PlatformGetLastError. PlatformFormatMessage reports its own
 * failures through the same slot, so a failed format replaces the code it was asked to word.
 */
#include "platform/error.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/posix/posix_error.h"

// thread_local: each thread sees only the codes its own calls set, and a new thread starts at 0.
static thread_local uint32_t lastError = 0;

uint32_t PlatformGetLastError() { return lastError; }

void PlatformSetLastError(uint32_t code) { lastError = code; }

// The one translation of errno values: the code the corresponding Windows
// call sets for the same failure. A value without a counterpart becomes
// ERROR_GEN_FAILURE, which still words a text.
uint32_t PosixErrorCode(int error) {
  // Several errno values share one code; EMFILE and ENFILE both become TOO_MANY_OPEN_FILES, for
  // example. The errno therefore cannot be recovered from the result.
  switch (error) {
    case 0: return PLATFORM_ERROR_SUCCESS;
    case ENOENT: return PLATFORM_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return PLATFORM_ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return PLATFORM_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EISDIR: return PLATFORM_ERROR_ACCESS_DENIED;
    case EBADF: return PLATFORM_ERROR_INVALID_HANDLE;
    case ENOMEM: case EAGAIN: return PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC: return PLATFORM_ERROR_BAD_FORMAT;
    case EINVAL: case EFAULT: return PLATFORM_ERROR_INVALID_PARAMETER;
    case EPIPE: case ECONNRESET: return PLATFORM_ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return PLATFORM_ERROR_FILENAME_EXCED_RANGE;
    // A local socket with nobody listening is a pipe name no server holds.
    case ECONNREFUSED: return PLATFORM_ERROR_FILE_NOT_FOUND;
    case ENOTCONN: return PLATFORM_ERROR_PIPE_NOT_CONNECTED;
    case ETIMEDOUT: return PLATFORM_ERROR_SEM_TIMEOUT;
    case ECANCELED: return PLATFORM_ERROR_OPERATION_ABORTED;
    default: return PLATFORM_ERROR_GEN_FAILURE;
  }
}

// Takes the errno value as an argument rather than reading errno. A caller can then save errno
// before cleanup calls such as close change it.
void PosixSetLastErrorFromErrno(int error) { lastError = PosixErrorCode(error); }

// The codes this layer sets, worded as the Windows message table words them,
// line end included.
static const char* MessageFor(uint32_t code) {
  // Returns static strings. A code without a case gets null and so no text. That includes
  // MR_MID_NOT_FOUND itself and the 11001, 11002 and 11004 that PlatformTcpResolve sets.
  switch (code) {
    case PLATFORM_ERROR_SUCCESS: return "The operation completed successfully.\r\n";
    case PLATFORM_ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.\r\n";
    case PLATFORM_ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.\r\n";
    case PLATFORM_ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.\r\n";
    case PLATFORM_ERROR_ACCESS_DENIED: return "Access is denied.\r\n";
    case PLATFORM_ERROR_INVALID_HANDLE: return "The handle is invalid.\r\n";
    case PLATFORM_ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.\r\n";
    case PLATFORM_ERROR_BAD_FORMAT: return "An attempt was made to load a program with an incorrect format.\r\n";
    case PLATFORM_ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.\r\n";
    case PLATFORM_ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion of the file.\r\n";
    case PLATFORM_ERROR_INVALID_PARAMETER: return "The parameter is incorrect.\r\n";
    case PLATFORM_ERROR_BROKEN_PIPE: return "The pipe has been ended.\r\n";
    case PLATFORM_ERROR_SEM_TIMEOUT: return "The semaphore timeout period has expired.\r\n";
    case PLATFORM_ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.\r\n";
    case PLATFORM_ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.\r\n";
    case PLATFORM_ERROR_PIPE_BUSY: return "All pipe instances are busy.\r\n";
    case PLATFORM_ERROR_NO_DATA: return "The pipe is being closed.\r\n";
    case PLATFORM_ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.\r\n";
    case PLATFORM_ERROR_NOT_OWNER: return "Attempt to release mutex not owned by caller.\r\n";
    case PLATFORM_ERROR_OPERATION_ABORTED:
      return "The I/O operation has been aborted because of either a thread exit or an application request.\r\n";
    case PLATFORM_ERROR_TIMEOUT: return "This operation returned because the timeout period expired.\r\n";
    // The Winsock codes that the socket functions set.
    case 10024: return "Too many open sockets.\r\n";
    case 10047: return "An address incompatible with the requested protocol was used.\r\n";
    case 10048: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.\r\n";
    case 10049: return "The requested address is not valid in its context.\r\n";
    case 10054: return "An existing connection was forcibly closed by the remote host.\r\n";
    case 10060:
      return "A connection attempt failed because the connected party did not properly respond after a period of "
             "time, or established connection failed because connected host has failed to respond.\r\n";
    case 10061: return "No connection could be made because the target machine actively refused it.\r\n";
    default: return nullptr;
  }
}

uint32_t PlatformFormatMessage(uint32_t code, char* buffer, uint32_t size) {
  // With no buffer or a zero size there is no room even for the terminator, so this returns 0 and
  // leaves the last error as it was.
  if (buffer == nullptr || size == 0) return 0;
  // From here on, every failure leaves the buffer holding an empty string.
  buffer[0] = '\0';
  const char* text = MessageFor(code);
  if (text == nullptr) {
    lastError = PLATFORM_ERROR_MR_MID_NOT_FOUND;
    return 0;
  }
  size_t length = std::strlen(text);
  // The text must fit with its NUL. "Access is denied.\r\n" is 19 bytes, so size 20 copies it and
  // returns 19, while size 19 fails with INSUFFICIENT_BUFFER.
  if (length + 1 > size) {
    lastError = PLATFORM_ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::memcpy(buffer, text, length + 1);
  // The result counts the characters, trailing \r\n included, but not the terminator.
  return static_cast<uint32_t>(length);
}
