/*
 * Starts a child program with its output and error streams on pipes and its input on a pipe or the
 * NUL device, then lets the caller read its output, write its input and query its id, CPU time and
 * working set. A thread started with the child drains the error pipe into a string, so a full
 * error pipe does not hold up the child while the caller reads output. Line and byte reads hand
 * the record and its reader state to the PipedReader functions. PlatformPipedWait is the only call
 * that frees the record: it closes input, waits for exit, closes output, joins the error thread
 * and hands over the errors.
 */
#include "platform/piped.h"
#include "platform/piped_reader.h"

#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/win32/command_line.h"
#include "platform/win32/start_lock.h"
#include "platform/win32/win.h"
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>

struct PlatformPipedRec {
  HANDLE process;
  HANDLE input;   // null when not a pipe or closed
  HANDLE output;
  PipedReader reader;
  // Written only by errorReader until PlatformPipedWait joins it.
  std::string errors;
  std::thread errorReader;
};

namespace {

// Reads until the child's write end is gone, then closes the read end itself, so PlatformPipedWait
// never closes it.
void DrainErrors(HANDLE pipe, std::string* sink) {
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) sink->append(chunk, got);
  CloseHandle(pipe);
}

}  // namespace

PlatformPiped PlatformPipedStart(const char* program, const char* const* arguments, bool pipeInput) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string commandLine = Win32CommandLine(arguments);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Held while the inheritable pipe ends exist, so a child started by another thread under the
  // same lock cannot inherit them.
  std::lock_guard<PlatformLock> guard(Win32ChildStartLock());
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr, errRead = nullptr,
         errWrite = nullptr;
  bool ok = CreatePipe(&outRead, &outWrite, &inherit, 0) && CreatePipe(&errRead, &errWrite, &inherit, 0);
  if (ok && pipeInput) {
    ok = CreatePipe(&inRead, &inWrite, &inherit, 0);
  } else if (ok) {
    inRead = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    ok = inRead != INVALID_HANDLE_VALUE;
  }
  // INVALID_HANDLE_VALUE is skipped because a failed NUL open leaves inRead holding it.
  auto closeAll = [&] {
    for (HANDLE h : {inRead, inWrite, outRead, outWrite, errRead, errWrite})
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (!ok) {
    closeAll();
    return nullptr;
  }
  // The parent's ends stay out of the child: a child holding inWrite would never read the end of
  // its input after PlatformPipedCloseInput.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  if (inWrite != nullptr) SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  BOOL started =
      CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  DWORD error = GetLastError();
  // The child has its own copies; closing the parent's lets outRead and errRead read the end once
  // the child exits.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  // Nulled so closeAll cannot close them a second time.
  inRead = outWrite = errWrite = nullptr;
  if (!started) {
    closeAll();
    SetLastError(error);
    return nullptr;
  }
  CloseHandle(info.hThread);
  auto* child = new PlatformPipedRec;
  child->process = info.hProcess;
  child->input = inWrite;
  child->output = outRead;
  // The thread owns errRead from here.
  child->errorReader = std::thread(DrainErrors, errRead, &child->errors);
  return child;
}

// 0 stands alike for the end of output, a read error or a closed output.
size_t PipedReadBlock(PlatformPiped child, char* buffer, size_t size) {
  DWORD got = 0;
  if (child->output == nullptr || !ReadFile(child->output, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;
  return got;
}

bool PlatformPipedReadLine(PlatformPiped child, std::string* line) {
  return PipedReaderLine(child, &child->reader, line);
}

bool PlatformPipedRead(PlatformPiped child, char* buffer, int32_t count) {
  return PipedReaderBytes(child, &child->reader, buffer, count);
}

// WriteFile may put fewer bytes than asked, so the rest is written again from where it stopped.
bool PlatformPipedWrite(PlatformPiped child, const char* bytes, int32_t count) {
  while (count > 0) {
    DWORD put = 0;
    if (child->input == nullptr || !WriteFile(child->input, bytes, static_cast<DWORD>(count), &put, nullptr))
      return false;
    bytes += put;
    count -= static_cast<int32_t>(put);
  }
  return true;
}

// A second call does nothing, since the handle is nulled.
void PlatformPipedCloseInput(PlatformPiped child) {
  if (child->input != nullptr) CloseHandle(child->input);
  child->input = nullptr;
}

// The child is ended without waiting; the record stays until PlatformPipedWait.
bool PlatformPipedStop(PlatformPiped child) {
  TerminateProcess(child->process, 0x40010005);
  return false;
}

uint32_t PlatformPipedProcessId(PlatformPiped child) { return GetProcessId(child->process); }

double PlatformPipedCpuSeconds(PlatformPiped child) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(child->process, &created, &exited, &kernel, &user)) return -1;
  // FILETIME counts 100 ns units: kernel 20,000,000 plus user 5,000,000 gives 25,000,000 / 1e7 =
  // 2.5 seconds.
  auto hundredNs = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(hundredNs(kernel) + hundredNs(user)) / 1e7;
}

uint64_t PlatformPipedResidentBytes(PlatformPiped child) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(child->process, &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

// Input is closed first so that a child reading until end of input can exit. The record is freed
// in every case; -1 means the wait or exit code query failed.
int PlatformPipedWait(PlatformPiped child, std::string* errors) {
  PlatformPipedCloseInput(child);
  DWORD code = 0;
  bool ok = WaitForSingleObject(child->process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(child->process, &code);
  if (child->output != nullptr) CloseHandle(child->output);
  // The join ends once every holder of the error pipe's write end has exited.
  child->errorReader.join();
  if (errors != nullptr) *errors = std::move(child->errors);
  CloseHandle(child->process);
  delete child;
  return ok ? static_cast<int>(code) : -1;
}
