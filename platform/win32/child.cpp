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
  if (handle != nullptr) CloseHandle(handle);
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
  PROCESS_INFORMATION process{};
  BOOL ok = CreatePipe(&parentRead, &childWrite, &inherit, 0) &&
            SetHandleInformation(parentRead, HANDLE_FLAG_INHERIT, 0) &&
            CreatePipe(&childRead, &parentWrite, &inherit, 0) &&
            SetHandleInformation(parentWrite, HANDLE_FLAG_INHERIT, 0);
  if (ok) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childRead;
    startup.hStdOutput = childWrite;
    startup.hStdError = childWrite;
    ok = CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  }
  DWORD error = GetLastError();
  HeapFree(GetProcessHeap(), 0, line);
  // The child holds its own ends now; without these copies its output ends
  // when it exits.
  CloseIf(childRead);
  CloseIf(childWrite);
  if (!ok) {
    CloseIf(parentRead);
    CloseIf(parentWrite);
    SetLastError(error);
    return 0;
  }
  *readPipe = HandleOf(parentRead);
  *writePipe = HandleOf(parentWrite);
  info->process = HandleOf(process.hProcess);
  info->thread = HandleOf(process.hThread);
  info->processId = process.dwProcessId;
  info->threadId = process.dwThreadId;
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
    TerminateProcess(Native(info->process), 0);
    CloseHandle(Native(info->process));
  }
  if (info->thread != PLATFORM_NO_HANDLE) CloseHandle(Native(info->thread));
  *info = PlatformChildInfo{};
}

int PlatformChildRelease(PlatformChildInfo* info, uint32_t milliseconds) {
  if (info->process != PLATFORM_NO_HANDLE && WaitForSingleObject(Native(info->process), milliseconds) != WAIT_OBJECT_0)
    return 0;
  if (info->process != PLATFORM_NO_HANDLE) CloseHandle(Native(info->process));
  if (info->thread != PLATFORM_NO_HANDLE) CloseHandle(Native(info->thread));
  *info = PlatformChildInfo{};
  return 1;
}
