#include "net/transports/local.h"

#include <cstring>
#include <mutex>

#include "net/attr.h"
#include "net/syserr.h"
#include "platform/error.h"
#include "platform/localpipe.h"
#include "platform/sync.h"

HandleTable LocalHandleTable{LOCAL_HANDLE_CONTENTS_SIZE};

// A slot of the Local table.
struct LocalHandleRecord {
  uint8_t kind;
  uint16_t parent;      // a connection's or listener's environment; 0 for an environment
  PlatformHandle pipe;  // a connection's pipe, a listener's instance; none when closed
  int32_t closed;       // 1 once the handle is being closed
};
static_assert(HandleRecordFits<LocalHandleRecord>(LOCAL_HANDLE_CONTENTS_SIZE));

static constexpr int32_t LOCAL_PATH_SIZE = 1024;
static constexpr uint32_t LOCAL_PARSE_HEAP_SIZE = 2048;
static constexpr uint32_t LOCAL_BUSY_WAIT_MS = 5000;
static constexpr const char* LOCAL_MSG_PREFIX = "Lokaler Verbindungsfehler ";
static constexpr const char* LOCAL_LABEL_CONNECT = "(connect): ";
static constexpr const char* LOCAL_LABEL_RECV = "(recv): ";
static constexpr const char* LOCAL_LABEL_SEND = "(send): ";

// The Local lock and the count of environments that use it. The count has
// a guard of its own, so that environments made and freed on several
// threads at once create and delete the lock exactly once.
static PlatformCriticalSection localLock = nullptr;
static int32_t localLockCount = 0;
static PlatformLock localLockCountGuard;

// Takes one use of the Local lock back; the last deletes it.
static void ReleaseLocalLock() {
  std::lock_guard<PlatformLock> guard(localLockCountGuard);
  if (--localLockCount == 0) {
    PlatformCriticalSectionDelete(localLock);
    localLock = nullptr;
  }
}

static LocalHandleRecord* Record(DiagArea* area, int32_t handle) {
  return HandleRecord<LocalHandleRecord>(area, &LocalHandleTable, handle);
}

static void LocalPostError(DiagArea* area, const char* label) { NetPostSystemError(area, LOCAL_MSG_PREFIX, label); }

// The last "Path" (exact key) of the connection string into `path`, empty
// when there is none. 0 when the string cannot be parsed for want of
// memory ("HY001" posted).
static int LocalParsePath(DiagArea* area, const char* connectionString, int32_t length, char* path) {
  Heap heap = DiagCreateHeap(area, LOCAL_PARSE_HEAP_SIZE);
  if (heap == nullptr) return 0;
  std::memset(path, 0, LOCAL_PATH_SIZE);
  NodeList* list = DiagListCreate(area, heap);
  AttrListParse(area, heap, list, connectionString, length);
  if (list != nullptr) {
    for (auto* attribute = static_cast<Attribute*>(ListPosition(list, LIST_FIRST, nullptr)); attribute != nullptr;
         attribute = static_cast<Attribute*>(ListPosition(list, LIST_NEXT, nullptr))) {
      if (attribute->key == nullptr || std::strcmp(attribute->key, "Path") != 0) continue;
      StrCopy(area, path, LOCAL_PATH_SIZE, attribute->value, SQL_NTS);
    }
  }
  DiagDestroyHeap(heap);
  return 1;
}

// Marks the record closed and takes its pipe out; the caller closes what
// it got, under the Local lock.
static PlatformHandle TakePipe(LocalHandleRecord* record) {
  record->closed = 1;
  PlatformHandle pipe = record->pipe;
  record->pipe = PLATFORM_NO_HANDLE;
  return pipe;
}

static void CloseConnection(LocalHandleRecord* record) {
  PlatformCriticalSectionEnter(localLock);
  PlatformLocalClose(TakePipe(record));
  PlatformCriticalSectionLeave(localLock);
}

// Ends the server side of every connection of `listener`, then the
// listener's own pipe. The listener's handle stays.
static void CloseListener(DiagArea* area, int32_t listener, LocalHandleRecord* record) {
  PlatformCriticalSectionEnter(localLock);
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    if (!HandleValid(nullptr, &LocalHandleTable, handle)) continue;
    LocalHandleRecord* connection = Record(area, handle);
    if (connection->kind != HANDLE_CONNECTION || connection->parent != listener) continue;
    PlatformLocalDisconnect(TakePipe(connection));
  }
  PlatformLocalClose(TakePipe(record));
  PlatformCriticalSectionLeave(localLock);
}

int32_t LocalInitEnv(DiagArea* area) {
  {
    std::lock_guard<PlatformLock> guard(localLockCountGuard);
    if (localLockCount == 0) localLock = PlatformCriticalSectionCreate();
    if (localLock == nullptr) {
      // No lock, no environment: nothing may close a pipe without it.
      DiagPost(area, DIAG_STATE_OUT_OF_MEMORY, 0, SQL_ERROR, DIAG_MSG_OUT_OF_MEMORY);
      return 0;
    }
    ++localLockCount;
  }
  // A failed set-up gives its use of the lock back, so that the lock still
  // goes with the last environment.
  if (!HandleTableAttach(area, &LocalHandleTable)) {
    ReleaseLocalLock();
    return 0;
  }
  int32_t environment = HandleAlloc(area, &LocalHandleTable);
  LocalHandleRecord* record = environment != 0 ? Record(area, environment) : nullptr;
  if (record == nullptr) {
    if (environment != 0) HandleFree(area, &LocalHandleTable, environment);
    HandleTableDetach(area, &LocalHandleTable);
    ReleaseLocalLock();
    return 0;
  }
  record->kind = HANDLE_ENV;
  record->parent = 0;
  return environment;
}

SqlReturn LocalFreeEnv(DiagArea* area, int32_t environment) {
  if (!HandleCheckKind(area, &LocalHandleTable, environment, HANDLE_ENV)) return DiagReturnCode(area);
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    if (!HandleValid(nullptr, &LocalHandleTable, handle)) continue;
    LocalHandleRecord* record = Record(area, handle);
    if (record->parent != environment) continue;
    // A listener's handle goes with its environment too: nothing else
    // would free it while other environments keep the table.
    if (record->kind == HANDLE_LISTENER) {
      CloseListener(area, handle, record);
      for (int32_t served = 1; served <= HANDLE_COUNT; ++served) {
        if (!HandleValid(nullptr, &LocalHandleTable, served)) continue;
        LocalHandleRecord* connection = Record(area, served);
        if (connection->kind == HANDLE_CONNECTION && connection->parent == handle)
          HandleFree(area, &LocalHandleTable, served);
      }
    } else if (record->kind == HANDLE_CONNECTION) {
      CloseConnection(record);
    } else {
      continue;
    }
    HandleFree(area, &LocalHandleTable, handle);
  }
  HandleFree(area, &LocalHandleTable, environment);
  HandleTableDetach(area, &LocalHandleTable);
  ReleaseLocalLock();
  return DiagReturnCode(area);
}

int32_t LocalConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length) {
  if (!HandleCheckKind(area, &LocalHandleTable, environment, HANDLE_ENV)) return 0;
  char path[LOCAL_PATH_SIZE];
  if (!LocalParsePath(area, connectionString, length, path)) return 0;
  int32_t connection = HandleAlloc(area, &LocalHandleTable);
  if (connection == 0) return 0;
  LocalHandleRecord* record = Record(area, connection);
  if (record == nullptr) {
    HandleFree(area, &LocalHandleTable, connection);
    return 0;
  }
  record->kind = HANDLE_CONNECTION;
  record->parent = static_cast<uint16_t>(environment);
  // While the server's instances are all busy the open waits for a free
  // one; a wait that runs out fails the connect.
  record->pipe = PlatformLocalOpen(path, LOCAL_BUSY_WAIT_MS);
  if (record->pipe != PLATFORM_NO_HANDLE) return connection;
  LocalPostError(area, LOCAL_LABEL_CONNECT);
  HandleFree(area, &LocalHandleTable, connection);
  return 0;
}

SqlReturn LocalSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count) {
  if (!HandleCheckKind(area, &LocalHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  LocalHandleRecord* record = Record(area, connection);
  if (record == nullptr || record->closed != 0 || record->pipe == PLATFORM_NO_HANDLE) return DiagReturnCode(area);
  // A write that fails because another thread is closing the connection
  // is not an error of this one.
  if (!PlatformLocalWrite(record->pipe, bytes, count) && record->closed == 0 && record->kind == HANDLE_CONNECTION)
    LocalPostError(area, LOCAL_LABEL_SEND);
  return DiagReturnCode(area);
}

SqlReturn LocalReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count) {
  if (!HandleCheckKind(area, &LocalHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  LocalHandleRecord* record = Record(area, connection);
  if (record == nullptr) return DiagReturnCode(area);
  int32_t got = 0;
  if (record->closed == 0 && record->pipe != PLATFORM_NO_HANDLE &&
      !PlatformLocalRead(record->pipe, buffer, capacity, &got)) {
    // The server's close is the end of the data, whether the read was
    // waiting for it or found it at once. A read cut short by a close on
    // another thread is no error either; that close may already have freed
    // the slot (kind 0).
    if (PlatformGetLastError() != PLATFORM_ERROR_BROKEN_PIPE && record->closed == 0 &&
        record->kind == HANDLE_CONNECTION)
      LocalPostError(area, LOCAL_LABEL_RECV);
  }
  if (got == 0) DiagSetReturnCode(area, SQL_NO_DATA);
  if (count != nullptr) *count = got;
  return DiagReturnCode(area);
}

SqlReturn LocalDisconnect(DiagArea* area, int32_t connection) {
  if (!HandleCheckKind(area, &LocalHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  LocalHandleRecord* record = Record(area, connection);
  if (record == nullptr) return DiagReturnCode(area);
  CloseConnection(record);
  HandleFree(area, &LocalHandleTable, connection);
  return DiagReturnCode(area);
}

SqlReturn LocalCloseListener(DiagArea* area, int32_t listener) {
  if (!HandleCheckKind(area, &LocalHandleTable, listener, HANDLE_LISTENER)) return DiagReturnCode(area);
  LocalHandleRecord* record = Record(area, listener);
  if (record != nullptr) CloseListener(area, listener, record);
  return DiagReturnCode(area);
}
