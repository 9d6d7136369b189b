#include "net/transports/stdio.h"

#include <cstring>

#include "net/attr.h"
#include "net/syserr.h"
#include "platform/child.h"

HandleTable StdioHandleTable{STDIO_HANDLE_CONTENTS_SIZE};

// A slot of the StdIO table. An environment uses only `kind` and `parent`.
struct StdioHandleRecord {
  uint8_t kind;
  uint16_t parent;               // a connection's environment; 0 for an environment
  PlatformHandle readPipe;       // the child's standard output and error; none when closed
  PlatformHandle writePipe;      // the child's standard input; none when closed
  PlatformChildInfo processInfo; // the running child
};
static_assert(HandleRecordFits<StdioHandleRecord>(STDIO_HANDLE_CONTENTS_SIZE));

static constexpr int32_t STDIO_COMMAND_SIZE = 2000;
static constexpr uint32_t STDIO_PARSE_HEAP_SIZE = 2048;
static constexpr const char* STDIO_MSG_PREFIX = "Verbindungsfehler ";
static constexpr const char* STDIO_LABEL_CONNECT = "(connect): ";
static constexpr const char* STDIO_LABEL_SEND = "(send): ";
static constexpr const char* STDIO_LABEL_RECEIVE = "(receive): ";

static StdioHandleRecord* Record(DiagArea* area, int32_t handle) {
  return HandleRecord<StdioHandleRecord>(area, &StdioHandleTable, handle);
}

static void StdioPostError(DiagArea* area, const char* context) {
  NetPostSystemError(area, STDIO_MSG_PREFIX, context);
}

// The last "Command" of the connection string into `command` (empty when
// there is none); a value too long for the buffer is cut with "01004".
// 0 when the string cannot be parsed for want of memory ("HY001" posted).
static int StdioGetCommand(DiagArea* area, const char* connectionString, int32_t length, char* command) {
  Heap heap = DiagCreateHeap(area, STDIO_PARSE_HEAP_SIZE);
  if (heap == nullptr) return 0;
  std::memset(command, 0, STDIO_COMMAND_SIZE);
  NodeList* list = DiagListCreate(area, heap);
  AttrListParse(area, heap, list, connectionString, length);
  if (list != nullptr) {
    for (auto* attribute = static_cast<Attribute*>(ListPosition(list, LIST_FIRST, nullptr)); attribute != nullptr;
         attribute = static_cast<Attribute*>(ListPosition(list, LIST_NEXT, nullptr))) {
      if (attribute->key == nullptr || StrCompare(attribute->key, SQL_NTS, "Command", SQL_NTS) != 0) continue;
      StrCopy(area, command, STDIO_COMMAND_SIZE, attribute->value, SQL_NTS);
    }
  }
  DiagDestroyHeap(heap);
  return 1;
}

// Starts the child of `connection`. Judged by the start itself, not by the
// area's code, so that a null area (which always reads 0) cannot pass off a
// failed start as a running child. 1 when the child runs.
static int StdioStartChild(DiagArea* area, int32_t connection, const char* commandLine) {
  StdioHandleRecord* record = Record(area, connection);
  if (record == nullptr) return 0;
  record->readPipe = PLATFORM_NO_HANDLE;
  record->writePipe = PLATFORM_NO_HANDLE;
  if (!PlatformChildStart(commandLine, &record->readPipe, &record->writePipe, &record->processInfo)) {
    StdioPostError(area, STDIO_LABEL_CONNECT);
    return 0;
  }
  return 1;
}

// Terminates the child (exit code 0), releases it, and closes both pipes.
// The child is terminated first: closing its input first would start its
// own exit, and under Wine a termination that meets a process in its exit
// can leave it hanging. Failures are not reported: the connection is going
// away.
static void StdioStopChild(DiagArea* area, int32_t connection) {
  StdioHandleRecord* record = Record(area, connection);
  if (record == nullptr) return;
  PlatformChildStop(&record->processInfo);
  PlatformChildClosePipe(record->readPipe);
  PlatformChildClosePipe(record->writePipe);
  record->readPipe = PLATFORM_NO_HANDLE;
  record->writePipe = PLATFORM_NO_HANDLE;
}

int32_t StdioInitEnv(DiagArea* area) {
  if (!HandleTableAttach(area, &StdioHandleTable)) return 0;
  int32_t environment = HandleAlloc(area, &StdioHandleTable);
  if (environment == 0) {
    HandleTableDetach(area, &StdioHandleTable);
    return 0;
  }
  StdioHandleRecord* record = Record(area, environment);
  if (record == nullptr) {
    HandleFree(area, &StdioHandleTable, environment);
    HandleTableDetach(area, &StdioHandleTable);
    return 0;
  }
  record->kind = HANDLE_ENV;
  record->parent = 0;
  return environment;
}

SqlReturn StdioFreeEnv(DiagArea* area, int32_t environment) {
  // The kind check covers the slot lookup, and unlike a bare lookup it
  // reports a handle that was already freed.
  if (!HandleCheckKind(area, &StdioHandleTable, environment, HANDLE_ENV)) return DiagReturnCode(area);
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    // Free slots are skipped without a diagnostic.
    if (!HandleValid(nullptr, &StdioHandleTable, handle)) continue;
    StdioHandleRecord* record = Record(area, handle);
    if (record->kind != HANDLE_CONNECTION || record->parent != environment) continue;
    StdioStopChild(area, handle);
    HandleFree(area, &StdioHandleTable, handle);
  }
  HandleFree(area, &StdioHandleTable, environment);
  HandleTableDetach(area, &StdioHandleTable);
  return DiagReturnCode(area);
}

int32_t StdioConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length) {
  if (!HandleCheckKind(area, &StdioHandleTable, environment, HANDLE_ENV)) return 0;
  char command[STDIO_COMMAND_SIZE];
  if (!StdioGetCommand(area, connectionString, length, command)) return 0;
  int32_t connection = HandleAlloc(area, &StdioHandleTable);
  if (connection == 0) return 0;
  StdioHandleRecord* record = Record(area, connection);
  if (record == nullptr) {
    HandleFree(area, &StdioHandleTable, connection);
    return 0;
  }
  record->kind = HANDLE_CONNECTION;
  record->parent = static_cast<uint16_t>(environment);
  if (!StdioStartChild(area, connection, command)) {
    HandleFree(area, &StdioHandleTable, connection);
    return 0;
  }
  return connection;
}

SqlReturn StdioSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count) {
  if (!HandleCheckKind(area, &StdioHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  StdioHandleRecord* record = Record(area, connection);
  if (record == nullptr) return DiagReturnCode(area);
  if (!PlatformChildWrite(record->writePipe, bytes, count)) StdioPostError(area, STDIO_LABEL_SEND);
  return DiagReturnCode(area);
}

SqlReturn StdioReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count) {
  if (!HandleCheckKind(area, &StdioHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  StdioHandleRecord* record = Record(area, connection);
  if (record == nullptr) return DiagReturnCode(area);
  int32_t got = 0;
  if (PlatformChildRead(record->readPipe, buffer, capacity, &got)) {
    if (count != nullptr) *count = got;
  } else {
    StdioPostError(area, STDIO_LABEL_RECEIVE);
  }
  return DiagReturnCode(area);
}

SqlReturn StdioDisconnect(DiagArea* area, int32_t connection) {
  // As in StdioFreeEnv: a second disconnect is refused, not passed as done.
  if (!HandleCheckKind(area, &StdioHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  StdioStopChild(area, connection);
  HandleFree(area, &StdioHandleTable, connection);
  return DiagReturnCode(area);
}

SqlReturn StdioCloseListener(DiagArea* area, int32_t listener) {
  if (HandleCheckKind(area, &StdioHandleTable, listener, HANDLE_LISTENER)) HandleFree(area, &StdioHandleTable, listener);
  return DiagReturnCode(area);
}
