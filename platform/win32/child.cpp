#include "platform/child.h"

#include <cstring>

#include "platform/error.h"
#include "platform/channel_seam.h"
#include "platform/win32/start_lock.h"
#include "platform/win32/win.h"

PlatformLock& Win32ChildStartLock() {
  static PlatformLock lock;
  return lock;
}

static HANDLE Native(PlatformHandle handle) { return reinterpret_cast<HANDLE>(handle); }
static PlatformHandle HandleOf(HANDLE handle) { return reinterpret_cast<PlatformHandle>(handle); }

static void CloseIf(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The file that takes a child's standard error, in the temporary directory:
// `*childEnd` the child's inheritable handle, opened for appending only, so
// that its writes land at the file's end whatever the parent does with it;
// `*parentEnd` the parent's own, for reading and cutting back. The file goes
// when the last handle closes. When no such file can be made, the child's
// end is the null device and `*parentEnd` null; false when even that fails.
static bool OpenErrorFile(SECURITY_ATTRIBUTES* inherit, HANDLE* childEnd, HANDLE* parentEnd) {
  *childEnd = nullptr;
  *parentEnd = nullptr;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  char directory[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof directory, directory);
  if (length > 0 && length < sizeof directory && GetTempFileNameA(directory, "vxe", 0, name) != 0) {
    HANDLE child = CreateFileA(name, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (child != INVALID_HANDLE_VALUE) {
      HANDLE parent = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr);
      if (parent != INVALID_HANDLE_VALUE) {
        *childEnd = child;
        *parentEnd = parent;
        return true;
      }
      CloseHandle(child);  // deletes the file
    } else {
      DeleteFileA(name);
    }
  }
  HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, inherit, OPEN_EXISTING, 0,
                            nullptr);
  if (null == INVALID_HANDLE_VALUE) return false;
  *childEnd = null;
  return true;
}

int PlatformChildStart(const char* commandLine, PlatformHandle* readPipe, PlatformHandle* writePipe,
                       PlatformChildInfo* info) {
  *readPipe = PLATFORM_NO_HANDLE;
  *writePipe = PLATFORM_NO_HANDLE;
  *info = PlatformChildInfo{};
  // CreateProcessA may write into the command line; it gets a copy.
  size_t length = commandLine != nullptr ? std::strlen(commandLine) : 0;
  char* line = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  if (line == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (length > 0) std::memcpy(line, commandLine, length);
  line[length] = '\0';

  std::lock_guard<PlatformLock> guard(Win32ChildStartLock());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE parentRead = nullptr, childWrite = nullptr, childRead = nullptr, parentWrite = nullptr;
  HANDLE childErrors = nullptr, parentErrors = nullptr;
  PROCESS_INFORMATION process{};
  BOOL ok = CreatePipe(&parentRead, &childWrite, &inherit, 0) &&
            SetHandleInformation(parentRead, HANDLE_FLAG_INHERIT, 0) &&
            CreatePipe(&childRead, &parentWrite, &inherit, 0) &&
            SetHandleInformation(parentWrite, HANDLE_FLAG_INHERIT, 0) &&
            OpenErrorFile(&inherit, &childErrors, &parentErrors);
  if (ok) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childRead;
    startup.hStdOutput = childWrite;
    startup.hStdError = childErrors;
    ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  }
  DWORD error = GetLastError();
  HeapFree(GetProcessHeap(), 0, line);
  // The child holds its own ends now; without these copies its output ends
  // when it exits.
  CloseIf(childRead);
  CloseIf(childWrite);
  CloseIf(childErrors);
  if (!ok) {
    CloseIf(parentRead);
    CloseIf(parentWrite);
    CloseIf(parentErrors);
    SetLastError(error);
    return 0;
  }
  *readPipe = HandleOf(parentRead);
  *writePipe = HandleOf(parentWrite);
  info->process = HandleOf(process.hProcess);
  info->thread = HandleOf(process.hThread);
  info->processId = process.dwProcessId;
  info->threadId = process.dwThreadId;
  info->errors = HandleOf(parentErrors);
  return 1;
}

int PlatformChildRead(PlatformHandle pipe, void* buffer, int32_t capacity, int32_t* got) {
  *got = 0;
  if (!PlatformPipeCallStarts(pipe, buffer, capacity)) return 0;
  if (capacity == 0) return 1;
  DWORD read = 0;
  // A write of zero bytes by the child reads as zero bytes; the end of its
  // output comes as a failure (ERROR_BROKEN_PIPE), so read on.
  do {
    if (!ReadFile(Native(pipe), buffer, static_cast<DWORD>(capacity), &read, nullptr)) return 0;
  } while (read == 0);
  *got = static_cast<int32_t>(read);
  return 1;
}

int PlatformChildWrite(PlatformHandle pipe, const void* bytes, int32_t count) {
  if (!PlatformPipeCallStarts(pipe, bytes, count)) return 0;
  DWORD written = 0;
  return WriteFile(Native(pipe), bytes, static_cast<DWORD>(count), &written, nullptr) ? 1 : 0;
}

void PlatformChildClosePipe(PlatformHandle pipe) {
  if (pipe != PLATFORM_NO_HANDLE) CloseHandle(Native(pipe));
}

void PlatformChildStop(PlatformChildInfo* info) {
  if (info->process != PLATFORM_NO_HANDLE) {
    // Termination is asynchronous: until the process has ended it still
    // holds its files (a file it replaced may stay open without sharing),
    // so wait for the end, boundedly, as POSIX reaps.
    if (TerminateProcess(Native(info->process), 0)) WaitForSingleObject(Native(info->process), 10000);
    CloseHandle(Native(info->process));
  }
  if (info->thread != PLATFORM_NO_HANDLE) CloseHandle(Native(info->thread));
  if (info->errors != PLATFORM_NO_HANDLE) CloseHandle(Native(info->errors));
  *info = PlatformChildInfo{};
}

int32_t PlatformChildErrors(const PlatformChildInfo* info, char* buffer, int32_t capacity, int* cut) {
  if (cut != nullptr) *cut = 0;
  if (info == nullptr || info->errors == PLATFORM_NO_HANDLE || buffer == nullptr || capacity <= 0) return 0;
  HANDLE file = Native(info->errors);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) return 0;
  LONGLONG start = size.QuadPart > capacity ? size.QuadPart - capacity : 0;
  // The parent's handle has a file pointer of its own; the child appends
  // through its own handle whatever this one does.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(start & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(start >> 32);
  DWORD read = 0;
  if (!ReadFile(file, buffer, static_cast<DWORD>(size.QuadPart - start), &read, &at) || read == 0) return 0;
  if (cut != nullptr) *cut = start > 0 ? 1 : 0;
  return static_cast<int32_t>(read);
}

void PlatformChildTrimErrors(const PlatformChildInfo* info, int64_t limit) {
  if (info == nullptr || info->errors == PLATFORM_NO_HANDLE) return;
  HANDLE file = Native(info->errors);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= limit) return;
  // The child's handle may only append: its next write starts the file anew.
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) SetEndOfFile(file);
}

int PlatformChildOutputEnded(PlatformHandle readPipe) {
  if (readPipe == PLATFORM_NO_HANDLE) return 0;
  DWORD available = 0;
  if (PeekNamedPipe(Native(readPipe), nullptr, 0, nullptr, &available, nullptr)) return 0;
  return GetLastError() == ERROR_BROKEN_PIPE ? 1 : 0;
}

int PlatformChildExitCode(const PlatformChildInfo* info, uint32_t milliseconds, uint32_t* exitCode) {
  if (info == nullptr || info->process == PLATFORM_NO_HANDLE) return 0;
  DWORD code = 0;
  if (WaitForSingleObject(Native(info->process), milliseconds) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(Native(info->process), &code))
    return 0;
  *exitCode = code;
  return 1;
}

int PlatformChildRelease(PlatformChildInfo* info, uint32_t milliseconds) {
  if (info->process != PLATFORM_NO_HANDLE && WaitForSingleObject(Native(info->process), milliseconds) != WAIT_OBJECT_0)
    return 0;
  if (info->process != PLATFORM_NO_HANDLE) CloseHandle(Native(info->process));
  if (info->thread != PLATFORM_NO_HANDLE) CloseHandle(Native(info->thread));
  if (info->errors != PLATFORM_NO_HANDLE) CloseHandle(Native(info->errors));
  *info = PlatformChildInfo{};
  return 1;
}
