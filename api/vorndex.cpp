// The C entry points of libvorndex: each forwards to the library's own
// function of the same family. The records handed out are the library's
// own, behind opaque types that the caller never sees inside, so that their
// layout stays the library's to change.
// The library's own headers name the ODBC constants themselves.
#define VX_NO_ODBC_NAMES
#include "vorndex/vorndex.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/path.h"
#include "config/profile.h"
#include "config/remotefile.h"
#include "config/translation.h"
#include "net/manager.h"
#include "net/request.h"
#include "platform/sync.h"
#include "runtime/diag.h"

// The constants of the interface are the library's own values.
static_assert(VX_SQL_SUCCESS == SQL_SUCCESS && VX_SQL_SUCCESS_WITH_INFO == SQL_SUCCESS_WITH_INFO &&
              VX_SQL_STILL_EXECUTING == SQL_STILL_EXECUTING && VX_SQL_NEED_DATA == SQL_NEED_DATA &&
              VX_SQL_NO_DATA == SQL_NO_DATA && VX_SQL_ERROR == SQL_ERROR &&
              VX_SQL_INVALID_HANDLE == SQL_INVALID_HANDLE && VX_SQL_NTS == SQL_NTS);
static_assert(VX_DIAG_MESSAGE_SIZE == DIAG_MESSAGE_MAX + 1 && VX_PATH_SIZE == PATH_BUFFER_SIZE &&
              VX_SQLSTATE_SIZE == sizeof(DiagRecord{}.sqlState));
static_assert(VX_PROTOCOL_LOCAL == PROTOCOL_LOCAL && VX_PROTOCOL_TCP == PROTOCOL_TCP &&
              VX_PROTOCOL_STDIO == PROTOCOL_STDIO);
static_assert(VX_BASE_END == BASE_END && VX_BASE_RESOLVE_PATH == BASE_RESOLVE_PATH && VX_FILE_OPEN == FILE_OPEN &&
              VX_FILE_CLOSE == FILE_CLOSE && VX_FILE_GETS == FILE_GETS &&
              VX_FILE_SET_TRANSLATION == FILE_SET_TRANSLATION);
static_assert(sizeof(VxReturn) == sizeof(SqlReturn));

namespace {

#define VX_STRINGIFY2(x) #x
#define VX_STRINGIFY(x) VX_STRINGIFY2(x)
constexpr const char* kVersion = VX_STRINGIFY(VORNDEX_VERSION_MAJOR) "." VX_STRINGIFY(
    VORNDEX_VERSION_MINOR) "." VX_STRINGIFY(VORNDEX_VERSION_PATCH);

DiagArea* Area(VxDiagArea* area) { return reinterpret_cast<DiagArea*>(area); }
const DiagArea* Area(const VxDiagArea* area) { return reinterpret_cast<const DiagArea*>(area); }
const TranslationTable* Table(const VxTranslationTable* table) {
  return reinterpret_cast<const TranslationTable*>(table);
}

// Files on one aliased server share one pooled connection, and a profile
// file may lie on such a server too: requests on that connection must not
// overlap, though each caller keeps to its own file. Every remote file call
// and profile lookup made through this interface holds this lock, taken
// before any lock of the library's own.
PlatformLock fileLock;

// The calling thread's errno after a remote file call, for a caller whose C
// runtime may keep its own.
void ReportErrno(int* error) {
  if (error != nullptr) *error = errno;
}

// A handle of this interface is one that VxRemoteFileOpen gave. The library
// also takes its own standard streams as handles; here such a pointer is no
// open file, as any other, so that a caller's cast never reaches (or closes)
// a stream.
RemoteFile* OpenFile(VxRemoteFile* file) {
  RemoteFile* record = reinterpret_cast<RemoteFile*>(file);
  return IsStandardStream(record) ? nullptr : record;
}

}  // namespace

extern "C" {

const char* VxVersion(void) { return kVersion; }

VxDiagArea* VxDiagCreate(VxDiagArea* report) { return reinterpret_cast<VxDiagArea*>(DiagCreate(Area(report))); }

void VxDiagDestroy(VxDiagArea* area) { DiagDestroy(Area(area)); }

void VxDiagClear(VxDiagArea* area) { DiagClear(Area(area)); }

VxReturn VxDiagReturnCode(const VxDiagArea* area) { return DiagReturnCode(Area(area)); }

int32_t VxDiagRecordCount(const VxDiagArea* area) {
  const DiagArea* diag = Area(area);
  return diag != nullptr && diag->records != nullptr ? diag->records->count : 0;
}

VxReturn VxDiagGetRecord(const VxDiagArea* area, int32_t record, char* sqlState, int32_t* nativeError,
                         int16_t* returnCode, char* message, int32_t messageSize, int32_t* messageLength) {
  const DiagArea* diag = Area(area);
  if (diag == nullptr) return SQL_INVALID_HANDLE;
  if (record < 1 || messageSize < 0) return SQL_ERROR;
  // The nodes are walked directly: the list's cursor belongs to the
  // library, and reading must not move it.
  const ListNode* node = diag->records != nullptr ? diag->records->first : nullptr;
  for (int32_t i = 1; i < record && node != nullptr; ++i) node = node->next;
  if (node == nullptr) return SQL_NO_DATA;
  const auto* found = static_cast<const DiagRecord*>(node->data);
  const char* text = found->message != nullptr ? found->message : "";
  auto length = static_cast<int32_t>(std::strlen(text));
  if (sqlState != nullptr) StrCopy(nullptr, sqlState, VX_SQLSTATE_SIZE, found->sqlState, SQL_NTS);
  if (nativeError != nullptr) *nativeError = found->nativeError;
  if (returnCode != nullptr) *returnCode = found->returnCode;
  if (messageLength != nullptr) *messageLength = length;
  if (message == nullptr) return SQL_SUCCESS;
  if (messageSize == 0) return length > 0 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  // Cut as the library cuts every output, but the warning is the result
  // alone: posting "01004" into the area being read would add a record.
  int32_t kept = length < messageSize ? length : messageSize - 1;
  std::memcpy(message, text, static_cast<size_t>(kept));
  message[kept] = '\0';
  return kept < length ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

int32_t VxProfileGetString(const char* section, const char* key, const char* defaultValue, char* out,
                           int32_t outSize, const char* fileName) {
  std::lock_guard<PlatformLock> hold(fileLock);
  return ProfileGetString(section, key, defaultValue, out, outSize, fileName);
}

void VxSplitServerPath(const char* path, int32_t pathLength, char* rest, int32_t restSize, char* server,
                       int32_t serverSize) {
  SplitServerPath(path, pathLength, rest, restSize, server, serverSize);
}

int VxHasServerAlias(const char* server, int32_t serverLength) { return HasServerAlias(server, serverLength); }

VxReturn VxComposePath(VxDiagArea* area, const char* directory, int32_t directoryLength, const char* file,
                       int32_t fileLength, char* out, int32_t outSize) {
  return ComposePath(Area(area), directory, directoryLength, file, fileLength, out, outSize);
}

const VxTranslationTable* VxTranslationFind(const char* name) {
  return reinterpret_cast<const VxTranslationTable*>(TranslationFind(name));
}

int32_t VxTranslateOut(const VxTranslationTable* table, const char* source, int32_t length, char* destination,
                       int32_t size) {
  return TranslateOut(Table(table), source, length, destination, size);
}

int32_t VxTranslateIn(const VxTranslationTable* table, const char* source, int32_t length, char* destination,
                      int32_t size) {
  return TranslateIn(Table(table), source, length, destination, size);
}

unsigned char VxTranslateByteIn(const VxTranslationTable* table, unsigned char byte) {
  return TranslateByteIn(Table(table), byte);
}

VxRemoteFile* VxRemoteFileOpen(VxDiagArea* area, const char* path, const char* mode, int* error) {
  std::lock_guard<PlatformLock> hold(fileLock);
  errno = 0;
  RemoteFile* file = RemoteFileOpenIn(Area(area), path, mode);
  ReportErrno(error);
  return reinterpret_cast<VxRemoteFile*>(file);
}

char* VxRemoteFileGets(char* buffer, int32_t size, VxRemoteFile* file, int* error) {
  std::lock_guard<PlatformLock> hold(fileLock);
  errno = 0;
  char* line = RemoteFileGets(buffer, size, OpenFile(file));
  ReportErrno(error);
  return line;
}

int VxRemoteFileClose(VxRemoteFile* file, int* error) {
  std::lock_guard<PlatformLock> hold(fileLock);
  errno = 0;
  int result = RemoteFileClose(OpenFile(file));
  ReportErrno(error);
  return result;
}

int VxRemoteFileSetTranslation(const char* name, VxRemoteFile* file, int* error) {
  std::lock_guard<PlatformLock> hold(fileLock);
  errno = 0;
  int result = RemoteFileSetTranslation(name, OpenFile(file));
  ReportErrno(error);
  return result;
}

int32_t VxNetAllocEnv(VxDiagArea* area, const char* options, int32_t length) {
  return NetAllocEnv(Area(area), options, length);
}

VxReturn VxNetFreeEnv(VxDiagArea* area, int32_t environment) { return NetFreeEnv(Area(area), environment); }

int32_t VxNetConnect(VxDiagArea* area, int32_t environment, const char* connectionString, int32_t length,
                     uint32_t* useCount) {
  return NetConnect(Area(area), environment, connectionString, length, useCount);
}

VxReturn VxNetDisconnect(VxDiagArea* area, int32_t connection) { return NetDisconnect(Area(area), connection); }

VxReturn VxNetSend(VxDiagArea* area, int32_t connection, const char* bytes, int32_t length) {
  return NetSend(Area(area), connection, bytes, length);
}

VxReturn VxNetReceive(VxDiagArea* area, int32_t connection, char* destination, int32_t length) {
  return NetReceive(Area(area), connection, destination, length);
}

int32_t VxServiceConnect(VxDiagArea* area, int32_t environment, const VxTranslationTable* table,
                         const char* connectionString, int32_t length) {
  return ServiceConnect(Area(area), environment, Table(table), connectionString, length);
}

VxReturn VxSendString(VxDiagArea* area, int32_t connection, const VxTranslationTable* table, const char* text,
                      int32_t length) {
  return SendString(Area(area), connection, Table(table), text, length);
}

VxReturn VxReceiveString(VxDiagArea* area, int32_t connection, const VxTranslationTable* table, char* buffer,
                         int32_t size) {
  return ReceiveString(Area(area), connection, Table(table), buffer, size);
}

void VxSendNumber(VxDiagArea* area, int32_t connection, const VxTranslationTable* table, int32_t value) {
  SendNumber(Area(area), connection, Table(table), value);
}

int32_t VxReceiveNumber(VxDiagArea* area, int32_t connection, const VxTranslationTable* table) {
  return ReceiveNumber(Area(area), connection, Table(table));
}

int32_t VxReceiveErrno(VxDiagArea* area, int32_t connection) { return ReceiveErrno(Area(area), connection); }

VxReturn VxReceiveStatus(VxDiagArea* area, int32_t connection, const VxTranslationTable* table,
                         VxDiagArea* target) {
  return ReceiveStatus(Area(area), connection, Table(table), Area(target));
}

VxReturn VxResolveRemotePath(VxDiagArea* area, const char* server, int32_t serverLength, const char* directory,
                             int32_t directoryLength, const char* file, int32_t fileLength, char* out,
                             int32_t outSize) {
  return ResolveRemotePath(Area(area), server, serverLength, directory, directoryLength, file, fileLength, out,
                           outSize);
}

}  // extern "C"
