#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/start_lock.h"
#include "platform/win32/win.h"
// Memory counters from kernel32 itself (K32GetProcessMemoryInfo), no psapi.dll.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

struct PlatformProcessRec {
  HANDLE process;
  std::string output;
  std::string errors;
  // Guards the two texts while the readers fill them; `grown` tells a
  // waiting PlatformProcessReadLine of more output or of its end. The
  // system's own lock, condition and threads: they hold no handle beyond
  // the threads' own, so nothing of a finished child stays open.
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE grown = CONDITION_VARIABLE_INIT;
  size_t lineRead = 0;  // output up to here was handed out as lines
  bool outputEnded = false;
  HANDLE outputReader = nullptr;
  HANDLE errorReader = nullptr;
};



struct DrainJob {
  HANDLE pipe;
  PlatformProcessRec* process;
  bool output;
};

static DWORD WINAPI Drain(LPVOID argument) {
  DrainJob job = *static_cast<DrainJob*>(argument);
  delete static_cast<DrainJob*>(argument);
  PlatformProcessRec* process = job.process;
  std::string* sink = job.output ? &process->output : &process->errors;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(job.pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    AcquireSRWLockExclusive(&process->lock);
    sink->append(chunk, got);
    ReleaseSRWLockExclusive(&process->lock);
    WakeAllConditionVariable(&process->grown);
  }
  CloseHandle(job.pipe);
  if (job.output) {
    AcquireSRWLockExclusive(&process->lock);
    process->outputEnded = true;
    ReleaseSRWLockExclusive(&process->lock);
    WakeAllConditionVariable(&process->grown);
  }
  return 0;
}

// A reader thread for one pipe, or null (the pipe then closed here and
// the stream counted as ended).
static HANDLE StartDrain(HANDLE pipe, PlatformProcessRec* process, bool output) {
  auto* job = new (std::nothrow) DrainJob{pipe, process, output};
  HANDLE thread = job != nullptr ? CreateThread(nullptr, 0, Drain, job, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    delete job;
    CloseHandle(pipe);
    if (output) process->outputEnded = true;
  }
  return thread;
}

void Win32AppendArgument(std::string* line, const char* argument) {
  if (!line->empty()) line->push_back(' ');
  if (argument[0] != '\0' && std::strpbrk(argument, " \t\n\v\"") == nullptr) {
    line->append(argument);
    return;
  }
  line->push_back('"');
  size_t backslashes = 0;
  for (const char* p = argument;; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    if (*p == '\0') {
      line->append(backslashes * 2, '\\');
      break;
    }
    if (*p == '"') {
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    line->push_back(*p);
  }
  line->push_back('"');
}

std::string Win32CommandLine(const char* const* arguments) {
  std::string line;
  for (const char* const* argument = arguments; *argument != nullptr; ++argument) Win32AppendArgument(&line, *argument);
  return line;
}

static size_t NameLength(const char* entry) {
  // A leading "=" belongs to the name (the per-drive directories "=C:").
  const char* equals = std::strchr(entry + (entry[0] == '=' ? 1 : 0), '=');
  return equals != nullptr ? static_cast<size_t>(equals - entry) : std::strlen(entry);
}

// This process's environment block with the given entries added or
// replacing; names compare without regard to case, as Windows compares them.
static std::vector<char> ChildEnvironment(const char* const* additions) {
  std::vector<char> block;
  char* current = GetEnvironmentStringsA();
  for (const char* entry = current; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1) {
    bool replaced = false;
    for (const char* const* add = additions; *add != nullptr; ++add) {
      size_t length = NameLength(*add);
      if (NameLength(entry) == length && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry, (int)length, *add,
                                                        (int)length) == CSTR_EQUAL)
        replaced = true;
    }
    if (!replaced) block.insert(block.end(), entry, entry + std::strlen(entry) + 1);
  }
  if (current != nullptr) FreeEnvironmentStringsA(current);
  for (const char* const* add = additions; *add != nullptr; ++add)
    block.insert(block.end(), *add, *add + std::strlen(*add) + 1);
  block.push_back('\0');
  if (block.size() == 1) block.push_back('\0');
  return block;
}

PlatformProcess PlatformProcessStart(const char* program, const char* const* arguments,
                                     const char* const* environment) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string commandLine = Win32CommandLine(arguments);
  std::vector<char> env;
  if (environment != nullptr) env = ChildEnvironment(environment);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::lock_guard<PlatformLock> guard(Win32ChildStartLock());
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return nullptr;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    return nullptr;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                env.empty() ? nullptr : env.data(), nullptr, &startup, &info);
  DWORD error = GetLastError();
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    SetLastError(error);
    return nullptr;
  }
  CloseHandle(info.hThread);
  auto* process = new (std::nothrow) PlatformProcessRec;
  if (process == nullptr) {
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(outRead);
    CloseHandle(errRead);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  process->process = info.hProcess;
  process->outputReader = StartDrain(outRead, process, true);
  process->errorReader = StartDrain(errRead, process, false);
  return process;
}

int PlatformProcessRunQuiet(const char* program, const char* const* arguments, const char* const* environment) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::string commandLine = Win32CommandLine(arguments);
  std::vector<char> env;
  if (environment != nullptr) env = ChildEnvironment(environment);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  DWORD error = 0;
  {
    std::lock_guard<PlatformLock> guard(Win32ChildStartLock());
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    started = CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0,
                             env.empty() ? nullptr : env.data(), nullptr, &startup, &info);
    error = GetLastError();
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  }
  if (!started) {
    SetLastError(error);
    return -1;
  }
  CloseHandle(info.hThread);
  DWORD code = 0;
  bool ok = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &code);
  error = GetLastError();
  CloseHandle(info.hProcess);
  if (!ok) {
    SetLastError(error);
    return -1;
  }
  return static_cast<int>(code);
}

int PlatformProcessWait(PlatformProcess process, PlatformProcessResult* result) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  DWORD code = 0;
  int ok = WaitForSingleObject(process->process, INFINITE) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(process->process, &code);
  DWORD error = GetLastError();
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  bool haveMemory = GetProcessMemoryInfo(process->process, &counters, sizeof counters);
  for (HANDLE reader : {process->outputReader, process->errorReader}) {
    if (reader == nullptr) continue;
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
  }
  if (result != nullptr) {
    result->exitCode = ok ? static_cast<int>(code) : -1;
    result->output = std::move(process->output);
    result->errors = std::move(process->errors);
    result->peakMemoryBytes = haveMemory ? counters.PeakWorkingSetSize : 0;
  }
  CloseHandle(process->process);
  delete process;
  if (!ok) SetLastError(error);
  return ok;
}

std::string PlatformSelfPath() {
  char path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return "";
  return std::string(path, length);
}

// The name of the handle's object type ("File", "Event", ...). Wine gives a
// thread that waits in a read of a synchronous handle a handle of its own
// for that read (a wait object whose type has no name), closed when the
// read ends: it comes and goes with other threads' reads, such as those
// draining a child's output, and may be gone before its type is read. Both
// come back as "": such a handle belongs to a read in progress.
static std::string HandleTypeName(HANDLE handle) {
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const QueryObject query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  if (query == nullptr) return "?";
  union {
    PUBLIC_OBJECT_TYPE_INFORMATION info;
    unsigned char bytes[1024];
  } type;
  ULONG length = 0;
  DWORD flags;
  if (query(handle, ObjectTypeInformation, &type, sizeof type, &length) != 0)
    return GetHandleInformation(handle, &flags) ? "?" : "";
  std::string name;
  for (USHORT i = 0; i < type.info.TypeName.Length / sizeof(WCHAR); ++i) {
    WCHAR c = type.info.TypeName.Buffer[i];
    name += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return name;
}

// " (auto-reset)" or " (manual-reset)" for an event handle, as the system
// tells; "" when it does not.
static std::string EventKind(HANDLE handle) {
  struct EventBasicInformation {
    ULONG type;  // 0 manual reset (notification), 1 auto reset (synchronization)
    LONG state;
  };
  using QueryEvent = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const QueryEvent query = reinterpret_cast<QueryEvent>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryEvent")));
  EventBasicInformation information{};
  ULONG length = 0;
  if (query == nullptr || query(handle, 0, &information, sizeof information, &length) != 0) return "";
  return information.type == 1 ? " (auto-reset)" : " (manual-reset)";
}

// The handles counted one by one: their values are multiples of 4 given
// out lowest first, so the search ends after a long run of values that name
// no handle. Handles of threads still running are left out: they are the
// system's own pool workers, which come and go as they like (no code of
// ours leaves a thread running). So are the system's wait objects of reads
// in progress.
static std::vector<std::string> ProbeOpenHandles() {
  std::vector<std::string> handles;
  constexpr uintptr_t EMPTY_RUN = 4096;
  uintptr_t sinceLast = 0;
  for (uintptr_t value = 4; sinceLast < EMPTY_RUN; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags, exitCode;
    if (!GetHandleInformation(handle, &flags)) {
      ++sinceLast;
      continue;
    }
    sinceLast = 0;
    if (GetExitCodeThread(handle, &exitCode) && exitCode == STILL_ACTIVE) continue;
    std::string type = HandleTypeName(handle);
    if (type.empty()) continue;
    if (type == "Event") type += EventKind(handle);
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx ", static_cast<unsigned long long>(value));
    handles.push_back(text + type);
  }
  return handles;
}

int32_t PlatformOpenHandleCount() {
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
  if (count > 0) return static_cast<int32_t>(count);
  // A live process always holds handles: a count of 0 is a system that does
  // not keep it (Wine).
  return static_cast<int32_t>(ProbeOpenHandles().size());
}

std::vector<std::string> PlatformOpenHandleList() { return ProbeOpenHandles(); }

int PlatformProcessRunning(uint32_t processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return 0;
  DWORD code = 0;
  int running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE ? 1 : 0;
  CloseHandle(process);
  return running;
}

int32_t PlatformChildProcessCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  DWORD self = GetCurrentProcessId();
  int32_t count = 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ParentProcessID != self) continue;
    // A terminated child may linger in the list for a moment after
    // TerminateProcess returns; only one still running counts.
    count += PlatformProcessRunning(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return count;
}

int PlatformProcessReadLine(PlatformProcess process, std::string* line) {
  if (process == nullptr || line == nullptr) return 0;
  AcquireSRWLockExclusive(&process->lock);
  size_t end;
  while ((end = process->output.find('\n', process->lineRead)) == std::string::npos && !process->outputEnded)
    SleepConditionVariableSRW(&process->grown, &process->lock, INFINITE, 0);
  int found = end != std::string::npos ? 1 : 0;
  if (found) {
    size_t length = end - process->lineRead;
    if (length > 0 && process->output[end - 1] == '\r') --length;
    line->assign(process->output, process->lineRead, length);
    process->lineRead = end + 1;
  }
  ReleaseSRWLockExclusive(&process->lock);
  return found;
}

void PlatformKeepStandardHandles() {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  }
}
