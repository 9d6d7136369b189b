#include "net/request.h"

#include <cstring>

#include "config/profile.h"
#include "config/server.h"
#include "config/translation.h"
#include "net/manager.h"
#include "net/wire.h"
#include "runtime/strings.h"

namespace {

constexpr int32_t PROFILE_VALUE_SIZE = 256;  // read as 255 bytes
constexpr int32_t REPLY_SIZE = 512;

// True when the area says the stream can give nothing more.
bool Ended(const DiagArea* area) {
  SqlReturn code = DiagReturnCode(area);
  return code < 0 || code == SQL_NO_DATA;
}

void SendCode(DiagArea* area, int32_t connection, uint8_t code) {
  char byte = static_cast<char>(code);
  NetSend(area, connection, &byte, 1);
}

void Flush(DiagArea* area, int32_t connection) { NetSend(area, connection, nullptr, 0); }

}  // namespace

int32_t ServiceConnect(DiagArea* area, int32_t environment, const TranslationTable* table,
                       const char* connectionString, int32_t length) {
  uint32_t uses = 0;
  int32_t connection = NetConnect(area, environment, connectionString, length, &uses);
  if (connection != 0 && uses == 1) SendString(area, connection, table, WIRE_GREETING, SQL_NTS);
  return connection;
}

SqlReturn SendString(DiagArea* area, int32_t connection, const TranslationTable* table, const char* text,
                     int32_t length) {
  int32_t n = StrLen(text, length);
  char work[WIRE_PIECE_SIZE];
  for (int32_t offset = 0; offset < n; offset += WIRE_PIECE_SIZE) {
    int32_t piece = n - offset < WIRE_PIECE_SIZE ? n - offset : WIRE_PIECE_SIZE;
    int32_t translated = TranslateOut(table, text + offset, piece, work, sizeof work);
    NetSend(area, connection, work, translated);
  }
  char nul = '\0';
  NetSend(area, connection, &nul, 1);
  return DiagReturnCode(area);
}

SqlReturn ReceiveString(DiagArea* area, int32_t connection, const TranslationTable* table, char* buffer,
                        int32_t size) {
  int32_t stored = 0;
  int32_t consumed = 0;
  // An area that already reports an error or the end reads nothing: after a
  // request that could not be sent, no answer is coming, and a read would
  // wait for it without end.
  for (bool open = !Ended(area); open;) {
    // Left at NUL when nothing arrives, so that an ended stream ends the
    // text also for a caller without an area.
    char byte = '\0';
    NetReceive(area, connection, &byte, 1);
    if (Ended(area) || byte == '\0') break;
    if (buffer != nullptr && stored < size - 1)
      buffer[stored++] = static_cast<char>(TranslateByteIn(table, static_cast<uint8_t>(byte)));
    if (++consumed >= WIRE_TEXT_MAX) {
      DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, REQUEST_MSG_PREFIX, REQUEST_MSG_RECEIVE,
               REQUEST_MSG_TEXT_TOO_LONG);
      break;
    }
  }
  if (buffer != nullptr && stored < size) buffer[stored] = '\0';
  return DiagReturnCode(area);
}

void SendNumber(DiagArea* area, int32_t connection, const TranslationTable* table, int32_t value) {
  char text[WIRE_NUMBER_SIZE];
  WireFormatNumber(value, text, sizeof text);
  SendString(area, connection, table, text, SQL_NTS);
}

int32_t ReceiveNumber(DiagArea* area, int32_t connection, const TranslationTable* table) {
  char text[WIRE_NUMBER_SIZE];
  ReceiveString(area, connection, table, text, sizeof text);
  return WireParseNumber(text);
}

int32_t ReceiveErrno(DiagArea* area, int32_t connection) {
  return WireErrnoFor(ReceiveNumber(area, connection, nullptr));
}

SqlReturn ReceiveStatus(DiagArea* area, int32_t connection, const TranslationTable* table, DiagArea* target) {
  // After a request that failed to go out no block is coming: waiting for
  // one would not end.
  if (DiagReturnCode(area) < 0) {
    DiagSetReturnCode(target, SQL_ERROR);
    return DiagReturnCode(area);
  }
  DiagArea* reading = DiagCreate(area);
  if (reading == nullptr) return DiagReturnCode(area);
  int16_t code = WireLow16(ReceiveNumber(reading, connection, table));
  int16_t flag = WireLow16(ReceiveNumber(reading, connection, table));
  bool complete = !Ended(reading);
  int32_t records = 0;
  while (complete && flag == WIRE_STATUS_RECORD) {
    if (++records > WIRE_STATUS_RECORDS_MAX) {
      complete = false;
      break;
    }
    int16_t recordCode = WireLow16(ReceiveNumber(reading, connection, table));
    char state[WIRE_SQLSTATE_SIZE];
    ReceiveString(reading, connection, table, state, sizeof state);
    int32_t native = ReceiveNumber(reading, connection, table);
    char message[WIRE_MESSAGE_SIZE];
    ReceiveString(reading, connection, table, message, sizeof message);
    if (Ended(reading)) {
      complete = false;  // a record cut short is no record
      break;
    }
    DiagPost(target, state, native, recordCode, message);
    flag = WireLow16(ReceiveNumber(reading, connection, table));
    complete = !Ended(reading);
  }
  DiagSetReturnCode(target, code);
  if (!complete) DiagSetReturnCode(target, SQL_ERROR);
  DiagDestroy(reading);
  return DiagReturnCode(area);
}

SqlReturn ResolveRemotePath(DiagArea* area, const char* server, int32_t serverLength, const char* directory,
                            int32_t directoryLength, const char* file, int32_t fileLength, char* out,
                            int32_t outSize) {
  (void)serverLength;  // the section is the server name up to its NUL
  if (out != nullptr && outSize > 0) std::memset(out, 0, static_cast<size_t>(outSize));
  if (server == nullptr) return DiagReturnCode(area);

  char connect[PROFILE_VALUE_SIZE];
  if (ProfileGetString(server, SERVER_KEY_CONNECT, "", connect, PROFILE_VALUE_SIZE - 1, SERVER_PROFILE) <= 0)
    return DiagReturnCode(area);
  char tableName[PROFILE_VALUE_SIZE];
  const TranslationTable* table = nullptr;
  if (ProfileGetString(server, SERVER_KEY_TRANSLATION, "", tableName, PROFILE_VALUE_SIZE - 1, SERVER_PROFILE) > 0)
    table = TranslationFind(tableName);

  // The server's verdict is judged by the area; without a caller's area it
  // needs one of its own, or a refusal would pass for an answer.
  DiagArea* own = area == nullptr ? DiagCreate(nullptr) : nullptr;
  DiagArea* work = area != nullptr ? area : own;
  if (work == nullptr) return DiagReturnCode(area);

  int32_t environment = NetAllocEnv(work, nullptr, 0);
  int32_t connection = ServiceConnect(work, environment, table, connect, SQL_NTS);
  SendString(work, connection, table, WIRE_SERVICE_BASE, SQL_NTS);
  SendCode(work, connection, BASE_RESOLVE_PATH);
  SendString(work, connection, table, directory, directoryLength);
  SendString(work, connection, table, file, fileLength);
  Flush(work, connection);

  char reply[REPLY_SIZE];
  ReceiveString(work, connection, table, reply, sizeof reply);
  ReceiveStatus(work, connection, table, work);
  SqlReturn code = DiagReturnCode(work);
  if (code >= 0 && code != SQL_NO_DATA) {
    if (out != nullptr && outSize > 0) StrCopy(work, out, outSize, reply, SQL_NTS);
    SendCode(work, connection, BASE_END);
    Flush(work, connection);
  }

  DiagArea* teardown = DiagCreate(nullptr);
  NetDisconnect(teardown, connection);
  NetFreeEnv(teardown, environment);
  DiagDestroy(teardown);
  DiagDestroy(own);
  return DiagReturnCode(area);
}
