#include "net/transports/stdio.h"

#include <cstdio>
#include <cstring>

#include "net/attr.h"
#include "net/syserr.h"
#include "platform/child.h"
#include "platform/error.h"

HandleTable StdioHandleTable{STDIO_HANDLE_CONTENTS_SIZE};

// Bytes of a connection's command line kept for its diagnostics, the NUL
// included; a longer line is kept as its beginning, "..." and its end.
static constexpr int32_t STDIO_COMMAND_SHOWN = 128;

// A slot of the StdIO table. An environment uses only `kind` and `parent`.
struct StdioHandleRecord {
  uint8_t kind;
  uint16_t parent;               // a connection's environment; 0 for an environment
  PlatformHandle readPipe;       // the child's standard output; none when closed
  PlatformHandle writePipe;      // the child's standard input; none when closed
  PlatformChildInfo processInfo; // the running child, with its standard error kept apart
  char command[STDIO_COMMAND_SHOWN];  // the command line that started it, for diagnostics
};
static_assert(HandleRecordFits<StdioHandleRecord>(STDIO_HANDLE_CONTENTS_SIZE));

static constexpr int32_t STDIO_COMMAND_SIZE = 2000;
static constexpr uint32_t STDIO_PARSE_HEAP_SIZE = 2048;
static constexpr const char* STDIO_MSG_PREFIX = "Verbindungsfehler ";
static constexpr const char* STDIO_LABEL_CONNECT = "(connect): ";
static constexpr const char* STDIO_LABEL_SEND = "(send): ";
static constexpr const char* STDIO_LABEL_RECEIVE = "(receive): ";

// What a failed stream tells of its child. The child's standard error is
// never part of the stream: the last of it that fits is added to the
// diagnostic, with the command and, once the child has ended, its exit code.
static constexpr const char* STDIO_MSG_COMMAND = " Befehl: ";
static constexpr const char* STDIO_MSG_EXIT_CODE = "; Exitcode ";
static constexpr const char* STDIO_MSG_CHILD_SAID = "; Fehlerausgabe: ";
// How long a failed stream whose output has ended waits for its child to
// end (the end of its output comes a moment before its exit) before it is
// described without an exit code.
static constexpr uint32_t STDIO_EXIT_WAIT_MS = 1000;
// Bytes read from the end of the child's standard error for a diagnostic,
// and the most of it shown, NUL included: with the command and the system's
// text the message stays within the 512 characters of a record.
static constexpr int32_t STDIO_CHILD_SAID_READ = 400;
static constexpr int32_t STDIO_CHILD_SAID_SHOWN = 201;
// The child's error file is emptied when it has grown beyond this, so that
// a chatty child cannot fill the disk over a long connection.
static constexpr int64_t STDIO_ERRORS_KEPT = int64_t{1} << 20;

static StdioHandleRecord* Record(DiagArea* area, int32_t handle) {
  return HandleRecord<StdioHandleRecord>(area, &StdioHandleTable, handle);
}

static void StdioPostError(DiagArea* area, const char* context) {
  NetPostSystemError(area, STDIO_MSG_PREFIX, context);
}

void StdioErrorLines(const char* raw, int32_t n, int cut, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return;
  out[0] = '\0';
  if (raw == nullptr || n <= 0) return;
  if (n > STDIO_CHILD_SAID_READ) {
    raw += n - STDIO_CHILD_SAID_READ;
    n = STDIO_CHILD_SAID_READ;
    cut = 1;
  }
  while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r')) --n;
  int32_t from = 0;
  if (cut) {
    // The first line read may lack its beginning.
    int32_t end = 0;
    while (end < n && raw[end] != '\n') ++end;
    if (end < n) from = end + 1;
  }
  char clean[STDIO_CHILD_SAID_READ];
  int32_t starts[STDIO_CHILD_SAID_READ];
  int32_t lines = 0;
  int32_t o = 0;
  bool lineStart = true;
  for (int32_t i = from; i < n; ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c == '\n') lineStart = true;
    if (c < 0x20 || c == 0x7F || c == ' ') {
      if (o > 0 && clean[o - 1] != ' ') clean[o++] = ' ';
      continue;
    }
    if (lineStart) starts[lines++] = o;
    lineStart = false;
    clean[o++] = static_cast<char>(c);
  }
  while (o > 0 && clean[o - 1] == ' ') --o;
  if (o == 0) return;
  int32_t keep = 0;
  while (keep < lines && o - starts[keep] > size - 1) ++keep;
  if (keep < lines) {
    std::snprintf(out, static_cast<size_t>(size), "%.*s", static_cast<int>(o - starts[keep]), clean + starts[keep]);
  } else if (size > 4) {
    int32_t tail = size - 1 - 3;
    std::snprintf(out, static_cast<size_t>(size), "...%.*s", static_cast<int>(tail), clean + o - tail);
  }
}

// Posts the failure of a send or a receive as StdioPostError does, and
// tells what more there is to tell of the child: its command, its exit code
// once it has ended, and the end of what it said on its standard error
// (ssh's "Permission denied (publickey).", say).
static void StdioPostStreamError(DiagArea* area, StdioHandleRecord* record, const char* context) {
  uint32_t code = PlatformGetLastError();
  char head[STDIO_COMMAND_SHOWN + STDIO_CHILD_SAID_SHOWN + 64];
  std::snprintf(head, sizeof head, "%s%s", STDIO_MSG_COMMAND, record->command);
  // Only a child whose output has really ended is about to exit; one whose
  // read or write failed otherwise is not waited for.
  uint32_t wait = PlatformChildOutputEnded(record->readPipe) ? STDIO_EXIT_WAIT_MS : 0;
  uint32_t exitCode = 0;
  if (PlatformChildExitCode(&record->processInfo, wait, &exitCode)) {
    size_t used = std::strlen(head);
    std::snprintf(head + used, sizeof head - used, "%s%lu", STDIO_MSG_EXIT_CODE, static_cast<unsigned long>(exitCode));
  }
  char raw[STDIO_CHILD_SAID_READ];
  int cut = 0;
  int32_t n = PlatformChildErrors(&record->processInfo, raw, sizeof raw, &cut);
  char said[STDIO_CHILD_SAID_SHOWN];
  StdioErrorLines(raw, n, cut, said, sizeof said);
  if (said[0] != '\0') {
    size_t used = std::strlen(head);
    std::snprintf(head + used, sizeof head - used, "%s%s", STDIO_MSG_CHILD_SAID, said);
  }
  PlatformSetLastError(code);
  NetPostSystemErrorWith(area, STDIO_MSG_PREFIX, context, head);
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
  // A command too long to keep whole keeps its beginning (the program) and
  // its end (where ssh names the host).
  size_t length = std::strlen(commandLine);
  if (length < sizeof record->command) {
    std::memcpy(record->command, commandLine, length + 1);
  } else {
    size_t front = (sizeof record->command - 4) / 2;
    size_t back = sizeof record->command - 4 - front;
    std::memcpy(record->command, commandLine, front);
    std::memcpy(record->command + front, "...", 3);
    std::memcpy(record->command + front + 3, commandLine + length - back, back + 1);
  }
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
  if (!PlatformChildWrite(record->writePipe, bytes, count)) StdioPostStreamError(area, record, STDIO_LABEL_SEND);
  return DiagReturnCode(area);
}

SqlReturn StdioReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count) {
  if (!HandleCheckKind(area, &StdioHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  StdioHandleRecord* record = Record(area, connection);
  if (record == nullptr) return DiagReturnCode(area);
  PlatformChildTrimErrors(&record->processInfo, STDIO_ERRORS_KEPT);
  int32_t got = 0;
  if (PlatformChildRead(record->readPipe, buffer, capacity, &got)) {
    if (count != nullptr) *count = got;
  } else {
    StdioPostStreamError(area, record, STDIO_LABEL_RECEIVE);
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
