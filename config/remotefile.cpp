/*
 * Implements the remote file operations over one static registry. An open gets the registry,
 * making its environment and list on first use, appends a zeroed record, then either opens the
 * local file or sets up a service connection, sends an open request and keeps the handle the
 * server returns. Later reads, closes and translation changes look the handle up in the registry;
 * for a remote file each sends a one-byte code and its arguments, flushes, and reads the answer
 * through the file's diagnostic area. Removing the last record frees the environment and list, so
 * the next open makes them again.
 */
#include "config/remotefile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/path.h"
#include "config/server.h"
#include "config/translation.h"
#include "net/manager.h"
#include "net/request.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "runtime/diag.h"
#include "runtime/list.h"
#include "runtime/strings.h"

namespace {

// Starts with no environment, no list and no lock; RegistryLock fills in the lock on its first
// call.
FileRegistry registry{0, nullptr, nullptr};

// The registry's lock, made once before any second thread can reach it (the
// static's initialisation is itself guarded) and never destroyed.
PlatformCriticalSection RegistryLock() {
  // The lock is also stored in the registry so FileRegistryState shows it. A failed creation stays
  // null for good, so every later hold reports that it is not held.
  static PlatformCriticalSection lock = [] {
    registry.lock = PlatformCriticalSectionCreate();
    return registry.lock;
  }();
  return lock;
}

// Scoped hold of the registry's lock; `held` is false when it could not be
// made.
struct RegistryHold {
  // `held` reads `lock`, which works because members are initialised in declaration order;
  // swapping these two members would read `lock` before it is set.
  PlatformCriticalSection lock = RegistryLock();
  bool held = lock != nullptr;
  RegistryHold() {
    if (held) PlatformCriticalSectionEnter(lock);
  }
  ~RegistryHold() {
    if (held) PlatformCriticalSectionLeave(lock);
  }
  RegistryHold(const RegistryHold&) = delete;
  RegistryHold& operator=(const RegistryHold&) = delete;
};

// True when the file's area says the answer could not be received whole.
bool AnswerCut(const RemoteFile* file) {
  // Negative codes are errors, and SQL_NO_DATA also counts as an answer that did not arrive whole.
  SqlReturn code = DiagReturnCode(file->diag);
  return code < 0 || code == SQL_NO_DATA;
}

void SendCode(RemoteFile* file, uint8_t code) {
  char byte = static_cast<char>(code);
  NetSend(file->diag, file->connection, &byte, 1);
}

// Ends a request: flushes it. True when it went out (the area holds no error).
bool SendRequest(RemoteFile* file) {
  NetSend(file->diag, file->connection, nullptr, 0);
  return DiagReturnCode(file->diag) >= 0;
}

// The result number and the mapped error number of a request's answer;
// false when the answer was cut short.
bool ReceiveResult(RemoteFile* file, int32_t* result, int32_t* error) {
  *result = ReceiveNumber(file->diag, file->connection, file->translation);
  *error = ReceiveErrno(file->diag, file->connection);
  // Both numbers are received before the area is checked, so a cut in either one makes the whole
  // answer fail.
  return !AnswerCut(file);
}

}  // namespace

SqlReturn RemoteFileConnect(FileRegistry* files, const char* path, RemoteFile* record) {
  char connect[SERVER_VALUE_MAX];
  // The buffer starts empty so it is a valid string even if nothing is copied into it.
  connect[0] = '\0';
  ServerConnectString(path, SQL_NTS, connect, sizeof connect);
  record->translation = ServerTranslation(path, SQL_NTS);
  record->connection = ServiceConnect(record->diag, files->environment, record->translation, connect, SQL_NTS);
  // The service name goes out straight after the connection; a failure in either shows only in the
  // area's return code below.
  SendString(record->diag, record->connection, record->translation, WIRE_SERVICE_STDIO, SQL_NTS);
  return DiagReturnCode(record->diag);
}

bool IsStandardStream(const RemoteFile* handle) {
  const void* stream = handle;
  // Compares addresses only, so the three standard FILE pointers are never looked up in the
  // registry.
  return handle != nullptr && (stream == stdin || stream == stdout || stream == stderr);
}

FileRegistry* FileRegistryGet() {
  RegistryHold hold;
  if (!hold.held) return nullptr;
  // A short-lived area takes the environment's diagnostics. If that area cannot be made, the
  // environment stays 0 and this call returns null.
  if (registry.environment == 0) {
    DiagArea* area = DiagCreate(nullptr);
    if (area != nullptr) registry.environment = NetAllocEnv(area, nullptr, 0);
    DiagDestroy(area);
  }
  // While the list is null, every call tries to create it again.
  if (registry.files == nullptr) registry.files = DiagListCreate(nullptr, nullptr);
  return registry.environment != 0 && registry.files != nullptr ? &registry : nullptr;
}

RemoteFile* FileRegistryAdd() {
  auto* record = static_cast<RemoteFile*>(PlatformGlobalAlloc(sizeof(RemoteFile)));
  if (record == nullptr) return nullptr;
  std::memset(record, 0, sizeof *record);
  RegistryHold hold;
  // FileRegistryGet enters the lock again while this hold has it, so the lock must allow nested
  // entry from one thread. Getting the registry under the same hold rebuilds it if another thread
  // released it in between.
  if (!hold.held || FileRegistryGet() == nullptr || DiagListAppend(nullptr, registry.files, record) != 0) {
    PlatformGlobalFree(record);
    return nullptr;
  }
  return record;
}

RemoteFile* FileRegistryFind(const RemoteFile* handle) {
  if (handle == nullptr) return nullptr;
  RegistryHold hold;
  if (!hold.held || registry.files == nullptr) return nullptr;
  // Only the exact record address matches. The search also sets the list's position, which
  // ListRemove in FileRegistryRemove depends on while it holds the lock.
  return static_cast<RemoteFile*>(ListPosition(registry.files, LIST_FIND, handle));
}

void FileRegistryRelease() {
  RegistryHold hold;
  // Returns without freeing anything while any record is still registered.
  if (!hold.held || (registry.files != nullptr && registry.files->first != nullptr)) return;
  if (registry.environment != 0) {
    DiagArea* area = DiagCreate(nullptr);
    NetFreeEnv(area, registry.environment);
    DiagDestroy(area);
  }
  DiagListDestroy(registry.files);
  registry.files = nullptr;
  registry.environment = 0;
}

void FileRegistryRemove(RemoteFile* record) {
  if (record == nullptr) return;
  {
    RegistryHold hold;
    if (hold.held && registry.files != nullptr && ListPosition(registry.files, LIST_FIND, record) != nullptr)
      ListRemove(registry.files);
  }
  // Local records have no area or connection; their stream is either already closed by the caller
  // or was never opened.
  if (record->fileKind == FILE_REMOTE) {
    if (record->connection != 0) NetDisconnect(record->diag, record->connection);
    DiagDestroy(record->diag);
  }
  PlatformGlobalFree(record);
  // Runs after the hold's scope has ended; the release takes its own hold.
  FileRegistryRelease();
}

const FileRegistry* FileRegistryState() { return &registry; }

RemoteFile* RemoteFileOpen(const char* path, const char* mode) { return RemoteFileOpenIn(nullptr, path, mode); }

RemoteFile* RemoteFileOpenIn(DiagArea* area, const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FileRegistry* files = FileRegistryGet();
  RemoteFile* record = files != nullptr ? FileRegistryAdd() : nullptr;
  if (record == nullptr) {
    // A registry made just now for this open goes again.
    FileRegistryRelease();
    errno = ENOMEM;
    return nullptr;
  }

  if (IsLocalPath(path, SQL_NTS) != 0) {
    record->fileKind = FILE_LOCAL;
    record->stream = PlatformFileOpen(path, mode);
    if (record->stream == nullptr) {
      // errno is saved because removing the record may change it.
      int error = errno;
      FileRegistryRemove(record);
      errno = error;
      return nullptr;
    }
    return record;
  }

  record->fileKind = FILE_REMOTE;
  record->diag = DiagCreate(nullptr);
  if (record->diag == nullptr) {
    FileRegistryRemove(record);
    errno = ENOMEM;
    return nullptr;
  }
  if (RemoteFileConnect(files, path, record) < 0) {
    // Diagnostics are forwarded before the record and its area are freed.
    DiagForward(record->diag, area);
    FileRegistryRemove(record);
    errno = EINVAL;
    return nullptr;
  }

  char serverPath[PATH_BUFFER_SIZE];
  // The request is code, server-side path, mode, then a flush; the answer is the server's handle
  // followed by its error number.
  RemotePathPart(path, SQL_NTS, serverPath, sizeof serverPath);
  SendCode(record, FILE_OPEN);
  SendString(record->diag, record->connection, record->translation, serverPath, SQL_NTS);
  SendString(record->diag, record->connection, record->translation, mode, SQL_NTS);
  if (!SendRequest(record)) {
    DiagForward(record->diag, area);
    FileRegistryRemove(record);
    errno = EINVAL;
    return nullptr;
  }
  ReceiveString(record->diag, record->connection, record->translation, record->serverHandle,
                sizeof record->serverHandle);
  int32_t error = ReceiveErrno(record->diag, record->connection);
  if (AnswerCut(record)) {
    DiagForward(record->diag, area);
    FileRegistryRemove(record);
    errno = EIO;
    return nullptr;
  }
  // Cleared so that the return code AnswerCut checks on later requests comes only from those
  // requests.
  DiagClear(record->diag);
  if (std::strcmp(record->serverHandle, WIRE_NO_HANDLE) == 0) {
    FileRegistryRemove(record);
    // A refusal without a reason must still read as a failure.
    errno = error != 0 ? error : WIRE_ERRNO_UNKNOWN;
    return nullptr;
  }
  // A successful open still sets errno to the server's number, which may be nonzero.
  errno = error;
  return record;
}

char* RemoteFileGets(char* buffer, int32_t size, RemoteFile* handle) {
  // fgets itself gives no defined result for these.
  if (buffer == nullptr || size < 1) {
    errno = EINVAL;
    return nullptr;
  }
  if (IsStandardStream(handle)) return std::fgets(buffer, size, reinterpret_cast<FILE*>(handle));
  RemoteFile* file = FileRegistryFind(handle);
  if (file == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  if (file->fileKind == FILE_REMOTE) {
    // Request: code, the caller's size, then the server handle.
    SendCode(file, FILE_GETS);
    SendNumber(file->diag, file->connection, file->translation, size);
    SendString(file->diag, file->connection, file->translation, file->serverHandle, SQL_NTS);
    if (!SendRequest(file)) {
      errno = EINVAL;
      return nullptr;
    }
    int32_t more = 0;
    int32_t error = 0;
    bool whole = ReceiveResult(file, &more, &error);
    if (whole && more != 0) {
      // The announced length reads the line, but never past the caller's
      // buffer: a longer line is cut to it and the rest dropped.
      int32_t length = ReceiveNumber(file->diag, file->connection, file->translation);
      // Example: a length of 0 or less gives room 1 (only the terminator); with size 254 and an
      // announced 300, room is 254.
      int32_t room = length < 1 ? 1 : length > size ? size : length;
      ReceiveString(file->diag, file->connection, file->translation, buffer, room);
      whole = !AnswerCut(file);
    }
    // Cleared on both the success and the failure path, so the next request starts with an empty
    // area.
    DiagClear(file->diag);
    if (!whole) {
      errno = EIO;
      return nullptr;
    }
    errno = error;
    // At end of file the result is null and errno is the server's number.
    return more != 0 ? buffer : nullptr;
  }
  char* line = std::fgets(buffer, size, file->stream);
  // Translated in place, with the same buffer as source and destination, bounded by `size`.
  if (line != nullptr && file->translation != nullptr) TranslateIn(file->translation, buffer, SQL_NTS, buffer, size);
  return line;
}

int RemoteFileClose(RemoteFile* handle) {
  if (IsStandardStream(handle)) return std::fclose(reinterpret_cast<FILE*>(handle));
  RemoteFile* file = FileRegistryFind(handle);
  if (file == nullptr) {
    errno = EBADF;
    return 1;
  }
  if (file->fileKind == FILE_REMOTE) {
    SendCode(file, FILE_CLOSE);
    SendString(file->diag, file->connection, file->translation, file->serverHandle, SQL_NTS);
    if (!SendRequest(file)) {
      // The record is removed even when the request fails, so the handle is invalid after every
      // remote close that finds it.
      FileRegistryRemove(file);
      errno = EINVAL;
      return 1;
    }
    int32_t result = 0;
    int32_t error = 0;
    bool whole = ReceiveResult(file, &result, &error);
    FileRegistryRemove(file);
    if (!whole) {
      errno = EIO;
      return 1;
    }
    // Example: result 1 with error 0 sets WIRE_ERRNO_UNKNOWN, so a failed close always leaves a
    // nonzero errno.
    errno = result != 0 && error == 0 ? WIRE_ERRNO_UNKNOWN : error;
    return result;
  }
  // errno is kept from fclose across the record's removal.
  int result = std::fclose(file->stream);
  int error = errno;
  FileRegistryRemove(file);
  errno = error;
  return result;
}

int RemoteFileSetTranslation(const char* name, RemoteFile* handle) {
  if (IsStandardStream(handle)) return 1;
  RemoteFile* file = FileRegistryFind(handle);
  if (file == nullptr) {
    errno = EBADF;
    return 1;
  }
  if (file->fileKind == FILE_REMOTE) {
    SendCode(file, FILE_SET_TRANSLATION);
    SendString(file->diag, file->connection, file->translation, name, SQL_NTS);
    SendString(file->diag, file->connection, file->translation, file->serverHandle, SQL_NTS);
    if (!SendRequest(file)) {
      errno = EINVAL;
      return 1;
    }
    int32_t result = 0;
    int32_t error = 0;
    bool whole = ReceiveResult(file, &result, &error);
    DiagClear(file->diag);
    if (!whole) {
      errno = EIO;
      return 1;
    }
    errno = error;
    return result;
  }
  // Assigned before the check, so a failed lookup also drops any table attached earlier.
  file->translation = TranslationFind(name);
  if (file->translation == nullptr) {
    errno = ENOENT;
    return 1;
  }
  errno = 0;
  return 0;
}
