// Remote file access: fopen/fgets/fclose-style operations that work alike on
// local files and on files of an aliased server, over one process-wide
// registry of open files. Failures are reported through errno and a null or
// nonzero result.
//
// The three standard streams are accepted as handles as well (see
// RemoteFileStream) and are passed straight to the standard library.
#pragma once
#include <cstdint>
#include <cstdio>

#include "net/wire.h"
#include "runtime/strings.h"
#include "platform/sync.h"

struct DiagArea;
struct NodeList;
struct TranslationTable;

inline constexpr int32_t FILE_LOCAL = 0;
inline constexpr int32_t FILE_REMOTE = 1;

inline constexpr int32_t FILE_SERVER_HANDLE_MAX = 50;  // NUL included

struct RemoteFile {
  int32_t fileKind;                // FILE_LOCAL or FILE_REMOTE
  FILE* stream;                    // local files: the open file
  TranslationTable* translation;   // local: attached table; remote: the server's wire table
  DiagArea* diag;                  // remote files: the area of all their requests
  int32_t connection;              // remote files: the connection manager's handle
  char serverHandle[FILE_SERVER_HANDLE_MAX];  // remote files: names the file on the server
};

struct FileRegistry {
  int32_t environment;  // connection environment of all remote files; 0 when none
  NodeList* files;      // open RemoteFile records in opening order; null when none
  PlatformCriticalSection lock;  // created once, never destroyed
};

// A standard stream as a handle for these operations.
inline RemoteFile* RemoteFileStream(FILE* stream) { return reinterpret_cast<RemoteFile*>(stream); }
// True for the handles of the standard input, output and error streams.
bool IsStandardStream(const RemoteFile* handle);

// Opens `path` with the fopen `mode`: a local path through the operating
// system, a path on an aliased server through its "StdIO" service, over the
// registry's environment, so that files on one server share one pooled
// connection. Null with errno: fopen's for a local file; 12 when the
// registry, the record or the file's area cannot be had; 22 when the
// service connection cannot be set up, the request cannot be sent, or
// `path` or `mode` is null; 5 when the server's answer cannot be received
// whole; the server's error number, mapped, when it answers "0" (22 when
// that number is 0: a refusal always sets errno).
RemoteFile* RemoteFileOpen(const char* path, const char* mode);
// RemoteFileOpen, and when a file on an aliased server cannot be opened
// because its connection or request failed (errno 22 or 5), that request's
// diagnostics (the connection's own failure among them) posted into `area`
// (may be null). Result and errno are RemoteFileOpen's.
RemoteFile* RemoteFileOpenIn(DiagArea* area, const char* path, const char* mode);
// Reads a line like fgets (at most size - 1 characters, the newline kept).
// A local file reads through the attached translation, which drops the
// line's trailing blanks when no newline ends it; a remote file's line is
// read from the server and cut to `size` whatever length the server
// announces. Null at the end of the file or on failure; errno 9 for a handle
// that is not registered, 22 for a null buffer, a size below 1 or a request
// that cannot be sent, 5 for an answer that cannot be received whole, else
// the server's error number, mapped.
char* RemoteFileGets(char* buffer, int32_t size, RemoteFile* handle);
// Closes the file and invalidates the handle (a remote file's use of its
// connection goes with it). fclose's result for a local file or a standard
// stream, the server's for a remote file (a nonzero result that the server
// gives no error number for sets errno 22); 1 with errno 9 for a handle not
// registered, 22 when the request cannot be sent, 5 when the answer cannot
// be received.
int RemoteFileClose(RemoteFile* handle);
// Attaches the translation table `name`, replacing any earlier one: on a
// local file 0 with errno 0 when found, else 1 with errno 2 and the file
// reads untranslated; on a remote file the server applies it and its result
// and mapped error number come back (1 with errno 22 or 5 when the request
// or its answer fails). 1 for a standard stream (errno untouched); 1 with
// errno 9 for a handle not registered.
int RemoteFileSetTranslation(const char* name, RemoteFile* handle);

// The registry, made on first use: null when its environment or its list
// cannot be made.
FileRegistry* FileRegistryGet();
// A new zeroed record appended to the registry (made here when needed, so a
// release by another thread in between cannot take it away); null on failure.
RemoteFile* FileRegistryAdd();
// The registered record of `handle`, or null.
RemoteFile* FileRegistryFind(const RemoteFile* handle);
// Unregisters and frees the record, then releases the registry if it was the
// last one.
void FileRegistryRemove(RemoteFile* record);
// Frees the registry's list and environment when no file is open; freeing
// the environment closes every connection that remote files used.
void FileRegistryRelease();
// Sets up the service connection of a remote file: its server's connection
// string and translation table, a connection of the registry's environment
// (pooled), the greeting on a new one and the service name "StdIO", all
// buffered in `record`'s area. Returns that area's return code.
SqlReturn RemoteFileConnect(FileRegistry* registry, const char* path, RemoteFile* record);
// The registry as it stands, made or not; for tests and checks.
const FileRegistry* FileRegistryState();
