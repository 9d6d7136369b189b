#include "platform/localpipe.h"

#include <mutex>
#include <new>

#include "platform/error.h"
#include "platform/channel_seam.h"
#include "platform/sync.h"
#include "platform/win32/win.h"

#include <aclapi.h>
#include <sddl.h>

static HANDLE Native(PlatformHandle handle) { return reinterpret_cast<HANDLE>(handle); }
static PlatformHandle HandleOf(HANDLE handle) { return reinterpret_cast<PlatformHandle>(handle); }

static constexpr DWORD LOCAL_PIPE_BUFFER = 4096;

// The access rules of every instance a server makes (localpipe.h says
// what each entry grants and why).
static constexpr const char* LOCAL_PIPE_SDDL = "D:(D;;FA;;;NU)(D;;FA;;;AN)(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)";

PlatformHandle PlatformLocalOpen(const char* name, uint32_t waitMilliseconds) {
  if (PlatformChannelSeamRefuses()) {
    SetLastError(ERROR_BROKEN_PIPE);
    return PLATFORM_NO_HANDLE;
  }
  if (name == nullptr) name = "";
  // A free instance may be taken by another client between the wait and
  // the open: then the open finds the pipe busy again and waits again.
  for (;;) {
    // Writing asks for FILE_WRITE_DATA alone: GENERIC_WRITE would ask for
    // FILE_APPEND_DATA as well, which on a pipe is the right to make
    // instances, and a server that keeps that to itself refuses it.
    HANDLE pipe = CreateFileA(name, GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return HandleOf(pipe);
    // A wait of 0 would be the server's default time-out to WaitNamedPipeA.
    if (GetLastError() != ERROR_PIPE_BUSY || waitMilliseconds == 0) return PLATFORM_NO_HANDLE;
    if (!WaitNamedPipeA(name, waitMilliseconds)) return PLATFORM_NO_HANDLE;
  }
}

// One overlapped ReadFile or WriteFile with an event of its own, waited for
// without a limit. The last error is the call's.
static BOOL Transfer(bool write, HANDLE pipe, void* buffer, DWORD size, DWORD* done) {
  *done = 0;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return FALSE;
  BOOL ok = write ? WriteFile(pipe, buffer, size, done, &overlapped) : ReadFile(pipe, buffer, size, done, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    WaitForSingleObject(overlapped.hEvent, INFINITE);
    ok = GetOverlappedResult(pipe, &overlapped, done, FALSE);
  }
  DWORD error = GetLastError();
  CloseHandle(overlapped.hEvent);
  SetLastError(error);
  return ok;
}

int PlatformLocalRead(PlatformHandle pipe, void* buffer, int32_t capacity, int32_t* got) {
  *got = 0;
  if (!PlatformPipeCallStarts(pipe, buffer, capacity)) return 0;
  if (capacity == 0) return 1;
  DWORD read = 0;
  // A write of zero bytes reads as zero bytes; the end comes as a failure.
  do {
    if (!Transfer(false, Native(pipe), buffer, static_cast<DWORD>(capacity), &read)) return 0;
  } while (read == 0);
  *got = static_cast<int32_t>(read);
  return 1;
}

int PlatformLocalWrite(PlatformHandle pipe, const void* bytes, int32_t count) {
  if (!PlatformPipeCallStarts(pipe, bytes, count)) return 0;
  DWORD written = 0;
  return Transfer(true, Native(pipe), const_cast<void*>(bytes), static_cast<DWORD>(count), &written) ? 1 : 0;
}

void PlatformLocalClose(PlatformHandle pipe) {
  if (pipe != PLATFORM_NO_HANDLE) CloseHandle(Native(pipe));
}

void PlatformLocalDisconnect(PlatformHandle pipe) {
  if (pipe == PLATFORM_NO_HANDLE) return;
  FlushFileBuffers(Native(pipe));
  DisconnectNamedPipe(Native(pipe));
  CloseHandle(Native(pipe));
}

// The server's memory lives while the owner has not closed it, an Accept
// runs, or a connection it gave out is not ended.
struct PlatformLocalServerRec {
  std::string name;
  int32_t instances = 0;
  HANDLE stop = nullptr;     // manual reset: set once the server is shut down or closed
  HANDLE freed = nullptr;    // auto reset: set when a connection is ended
  PlatformLock mutex;
  HANDLE pending = nullptr;  // an instance made for the next client
  PSECURITY_DESCRIPTOR security = nullptr;  // LOCAL_PIPE_SDDL, from LocalAlloc
  int32_t users = 1;
  bool shut = false;         // Accept returns at once from now
  bool closed = false;
};

static void Release(PlatformLocalServerRec* server) {
  bool last;
  {
    std::lock_guard<PlatformLock> lock(server->mutex);
    last = --server->users == 0;
  }
  if (!last) return;
  if (server->pending != nullptr) CloseHandle(server->pending);
  CloseHandle(server->stop);
  CloseHandle(server->freed);
  LocalFree(server->security);
  delete server;
}

static HANDLE MakeInstance(PlatformLocalServerRec* server, DWORD firstFlag) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, server->security, FALSE};
  HANDLE instance = CreateNamedPipeA(server->name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | firstFlag,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     static_cast<DWORD>(server->instances), LOCAL_PIPE_BUFFER, LOCAL_PIPE_BUFFER, 0,
                                     &attributes);
  return instance != INVALID_HANDLE_VALUE ? instance : nullptr;
}

// Windows hands no sockets to the services it starts.
PlatformLocalServer PlatformLocalServerAdopt(PlatformHandle) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return nullptr;
}

PlatformLocalServer PlatformLocalServerCreate(const char* name, int32_t instances, std::string* problem, int32_t) {
  if (problem != nullptr) problem->clear();
  if (name == nullptr || instances < 1 || instances > static_cast<int32_t>(PIPE_UNLIMITED_INSTANCES) - 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* server = new (std::nothrow) PlatformLocalServerRec;
  if (server == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  server->name = name;
  server->instances = instances;
  server->stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  server->freed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  bool secured = ConvertStringSecurityDescriptorToSecurityDescriptorA(LOCAL_PIPE_SDDL, SDDL_REVISION_1,
                                                                      &server->security, nullptr);
  // The first instance exists from now, so that clients can open the name
  // before the first Accept; another server holding it refuses this one.
  if (secured && server->stop != nullptr && server->freed != nullptr)
    server->pending = MakeInstance(server, FILE_FLAG_FIRST_PIPE_INSTANCE);
  if (server->pending == nullptr) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && problem != nullptr) *problem = "a running server";
    Release(server);
    SetLastError(error);
    return nullptr;
  }
  return server;
}

// Connects `instance` to a client. 1 when connected; 0 when the server was
// closed meanwhile or the call failed.
static int ConnectInstance(PlatformLocalServerRec* server, HANDLE instance) {
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return 0;
    BOOL ok = ConnectNamedPipe(instance, &overlapped);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      HANDLE events[2] = {overlapped.hEvent, server->stop};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(instance);
        WaitForSingleObject(overlapped.hEvent, INFINITE);
        CloseHandle(overlapped.hEvent);
        SetLastError(ERROR_OPERATION_ABORTED);
        return 0;
      }
      DWORD unused = 0;
      ok = GetOverlappedResult(instance, &overlapped, &unused, FALSE);
      error = ok ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    if (ok || error == ERROR_PIPE_CONNECTED) return 1;
    // A client that came and went before the connection was taken.
    if (error == ERROR_NO_DATA) {
      DisconnectNamedPipe(instance);
      continue;
    }
    SetLastError(error);
    return 0;
  }
}

// Keeps a free instance under the name whenever the count allows one, so
// that a client never finds the name gone between two connections.
static void Replenish(PlatformLocalServerRec* server) {
  std::lock_guard<PlatformLock> lock(server->mutex);
  if (!server->closed && server->pending == nullptr) server->pending = MakeInstance(server, 0);
}

PlatformHandle PlatformLocalServerAccept(PlatformLocalServer server) {
  if (server == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return PLATFORM_NO_HANDLE;
  }
  {
    std::lock_guard<PlatformLock> lock(server->mutex);
    if (server->closed || server->shut) {
      SetLastError(ERROR_INVALID_HANDLE);
      return PLATFORM_NO_HANDLE;
    }
    ++server->users;
  }
  HANDLE instance = nullptr;
  for (;;) {
    {
      std::lock_guard<PlatformLock> lock(server->mutex);
      instance = server->pending;
      server->pending = nullptr;
    }
    if (instance == nullptr) instance = MakeInstance(server, 0);
    if (instance != nullptr) break;
    if (GetLastError() != ERROR_PIPE_BUSY) {
      DWORD error = GetLastError();
      Release(server);
      SetLastError(error);
      return PLATFORM_NO_HANDLE;
    }
    // Every instance is connected: wait until one is ended.
    HANDLE events[2] = {server->stop, server->freed};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      Release(server);
      SetLastError(ERROR_OPERATION_ABORTED);
      return PLATFORM_NO_HANDLE;
    }
  }
  if (!ConnectInstance(server, instance)) {
    DWORD error = GetLastError();
    CloseHandle(instance);
    Release(server);
    SetLastError(error);
    return PLATFORM_NO_HANDLE;
  }
  Replenish(server);
  // The Accept's use of the server passes to the connection.
  return HandleOf(instance);
}

void PlatformLocalServerEnd(PlatformLocalServer server, PlatformHandle connection) {
  if (connection == PLATFORM_NO_HANDLE) return;
  // Closed without a disconnect: what the client has not read yet stays
  // readable, then it reads the end.
  CloseHandle(Native(connection));
  if (server == nullptr) return;
  Replenish(server);
  SetEvent(server->freed);
  Release(server);
}

void PlatformLocalServerShutdown(PlatformLocalServer server) {
  if (server == nullptr) return;
  {
    std::lock_guard<PlatformLock> lock(server->mutex);
    server->shut = true;
  }
  SetEvent(server->stop);
}

void PlatformLocalServerClose(PlatformLocalServer server) {
  if (server == nullptr) return;
  HANDLE pending;
  {
    std::lock_guard<PlatformLock> lock(server->mutex);
    server->closed = true;
    pending = server->pending;
    server->pending = nullptr;
  }
  SetEvent(server->stop);
  if (pending != nullptr) CloseHandle(pending);
  Release(server);
}

std::string PlatformLocalSecurity(PlatformHandle pipe) {
  PSECURITY_DESCRIPTOR security = nullptr;
  PACL dacl = nullptr;
  DWORD failed = GetSecurityInfo(Native(pipe), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                 nullptr, &security);
  if (failed != ERROR_SUCCESS) {
    SetLastError(failed);
    return "";
  }
  char* text = nullptr;
  std::string result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr))
    result = text;
  DWORD error = GetLastError();
  LocalFree(text);
  LocalFree(security);
  SetLastError(error);
  return result;
}

std::string PlatformLocalPipeName(const char* tag) {
  return "\\\\.\\pipe\\vorndex-" + std::to_string(GetCurrentProcessId()) + "-" + (tag != nullptr ? tag : "");
}

int PlatformLocalNameIsPath() { return 0; }
