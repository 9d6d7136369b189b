/*
 * vorndex.h: the C interface of the vorndex client library (libvorndex).
 *
 * Valid C99 and C++; every function has C linkage, so programs built by any
 * compiler and foreign-function interfaces can call it. Link with
 * -lvorndex (pkg-config vorndex) or the CMake target vorndex::vorndex.
 *
 * Conventions
 * - Texts are single-byte; the library's German messages are Windows-1252.
 * - A counted string is a pointer and a signed 32-bit length: VX_SQL_NTS
 *   means the text runs to its first NUL, a length above 0 is exact, any
 *   other length or a null pointer is the empty text.
 * - Output buffers are given with their size in bytes, the NUL included;
 *   every output is NUL-terminated and never overruns its buffer.
 * - Functions that take a VxDiagArea report into it (null records
 *   nothing) and return the area's return code, which ranks everything
 *   posted into it since it was made or cleared: VX_SQL_ERROR outranks
 *   VX_SQL_NO_DATA, which outranks VX_SQL_SUCCESS_WITH_INFO. Several steps
 *   judge success by that code, so pass an area without earlier errors.
 *   A cut output posts the warning "01004" ("Daten wurden abgeschnitten ").
 * - Remote file functions report as the C library's file functions do, but
 *   hand the errno value to the caller through an `error` pointer (may be
 *   null), since a program's C runtime may not be the library's.
 * - Threads: a diagnostics area, an environment, a connection and a file
 *   are each used by one thread at a time; different ones may be used by
 *   different threads at once. Each function says what else holds.
 * - The library allocates nothing that the caller frees, except through
 *   the matching destroy, free, disconnect or close function.
 */
#ifndef VORNDEX_VORNDEX_H
#define VORNDEX_VORNDEX_H

#include <stdint.h>

#define VORNDEX_VERSION_MAJOR 1
#define VORNDEX_VERSION_MINOR 0
#define VORNDEX_VERSION_PATCH 0

/*
 * VX_EXTERN marks what the library exports. The DLL build defines
 * VORNDEX_BUILDING_DLL; a program that links the DLL defines VORNDEX_DLL
 * (the CMake target and vorndex.pc do so where a DLL is built) and gets
 * dllimport declarations; without either, the declarations also link
 * through the import library. Elsewhere the functions are the only symbols
 * of default visibility.
 */
#if defined(VORNDEX_BUILDING_DLL)
#define VX_EXTERN __declspec(dllexport)
#elif defined(VORNDEX_DLL)
#define VX_EXTERN __declspec(dllimport)
#elif defined(__GNUC__) && __GNUC__ >= 4
#define VX_EXTERN __attribute__((visibility("default")))
#else
#define VX_EXTERN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes, with their ODBC values. */
typedef int16_t VxReturn;
#define VX_SQL_SUCCESS 0
#define VX_SQL_SUCCESS_WITH_INFO 1
#define VX_SQL_STILL_EXECUTING 2
#define VX_SQL_NEED_DATA 99
#define VX_SQL_NO_DATA 100
#define VX_SQL_ERROR (-1)
#define VX_SQL_INVALID_HANDLE (-2)

/* Length of a text that runs to its first NUL. */
#define VX_SQL_NTS (-3)

/* The same values under their ODBC names, spelt as the ODBC headers spell
 * them, so that either header may come first. Define VX_NO_ODBC_NAMES for
 * the VX_ names alone. */
#ifndef VX_NO_ODBC_NAMES
#ifndef SQL_SUCCESS
#define SQL_SUCCESS 0
#endif
#ifndef SQL_SUCCESS_WITH_INFO
#define SQL_SUCCESS_WITH_INFO 1
#endif
#ifndef SQL_STILL_EXECUTING
#define SQL_STILL_EXECUTING 2
#endif
#ifndef SQL_NEED_DATA
#define SQL_NEED_DATA 99
#endif
#ifndef SQL_NO_DATA
#define SQL_NO_DATA 100
#endif
#ifndef SQL_ERROR
#define SQL_ERROR (-1)
#endif
#ifndef SQL_INVALID_HANDLE
#define SQL_INVALID_HANDLE (-2)
#endif
#ifndef SQL_NTS
#define SQL_NTS (-3)
#endif
#endif

/* Buffer sizes, the NUL included. */
#define VX_SQLSTATE_SIZE 6        /* five characters */
#define VX_DIAG_MESSAGE_SIZE 513  /* a record's message: at most 512 characters */
#define VX_PATH_SIZE 512          /* composed and resolved paths */

/* Protocol codes: the values of a connection string's "Protocol" key. */
#define VX_PROTOCOL_LOCAL 1 /* "Local": named pipes (Unix-domain sockets on POSIX) */
#define VX_PROTOCOL_TCP 2   /* "TCP" */
#define VX_PROTOCOL_STDIO 3 /* "DetachedServer": a child spoken to over stdin/stdout */

/* Services of a server and their request codes (one raw byte each). */
#define VX_SERVICE_BASE "Base"
#define VX_BASE_END 0          /* ends the exchange; no reply */
#define VX_BASE_RESOLVE_PATH 5 /* directory, file -> path text, status block */
#define VX_SERVICE_STDIO "StdIO"
#define VX_FILE_OPEN 1            /* path, mode -> handle text, error number */
#define VX_FILE_CLOSE 2           /* handle -> result, error number */
#define VX_FILE_GETS 5            /* size, handle -> more, error number [, length, line] */
#define VX_FILE_SET_TRANSLATION 7 /* file name, handle -> result, error number */

/* Opaque records. */
typedef struct VxDiagArea VxDiagArea;
typedef struct VxTranslationTable VxTranslationTable;
typedef struct VxRemoteFile VxRemoteFile;

/* The library's version as "MAJOR.MINOR.PATCH", a static text. Any thread. */
VX_EXTERN const char* VxVersion(void);

/* ---- Diagnostics area ---------------------------------------------------
 * Records of SQLSTATE, native error, return code (-1 error, 1 warning) and
 * message, oldest first, and the return code that ranks them. */

/* A new empty area, or null when memory is refused (then "HY001" goes into
 * `report`, which may be null). Any thread. */
VX_EXTERN VxDiagArea* VxDiagCreate(VxDiagArea* report);
/* Frees the area with all its records. Null is ignored. */
VX_EXTERN void VxDiagDestroy(VxDiagArea* area);
/* Removes every record; the return code is VX_SQL_SUCCESS again. Null is
 * ignored. */
VX_EXTERN void VxDiagClear(VxDiagArea* area);
/* The area's return code: VX_SQL_SUCCESS for a null or empty area. */
VX_EXTERN VxReturn VxDiagReturnCode(const VxDiagArea* area);
/* The number of records held; 0 for a null area. (An area that ran out of
 * memory keeps its error code but stores no further records.) */
VX_EXTERN int32_t VxDiagRecordCount(const VxDiagArea* area);
/* Record `record` (1 is the oldest) as ODBC's SQLGetDiagRec gives it. Each
 * output may be null: `sqlState` takes VX_SQLSTATE_SIZE bytes; `message`
 * takes at most messageSize - 1 bytes and a NUL; `messageLength` receives
 * the whole message's length. Returns VX_SQL_SUCCESS, VX_SQL_SUCCESS_WITH_INFO
 * when the message was cut (also when messageSize is 0), VX_SQL_NO_DATA
 * beyond the last record, VX_SQL_ERROR for a record below 1 or a negative
 * messageSize, VX_SQL_INVALID_HANDLE for a null area. Posts nothing: the
 * area is only read. */
VX_EXTERN VxReturn VxDiagGetRecord(const VxDiagArea* area, int32_t record, char* sqlState, int32_t* nativeError,
                                   int16_t* returnCode, char* message, int32_t messageSize,
                                   int32_t* messageLength);

/* ---- Profile files -------------------------------------------------------
 * Text files of [section] headers and key = value lines; a name without a
 * backslash is looked for in the Windows directory ("vorndex.ini" holds a
 * section per server alias, with the keys "Connect" and "CodeTranslation"). */

/* With an empty `section` the list of section names, with an empty `key`
 * the list of keys of `section`, otherwise the value of `key` or
 * `defaultValue` (null: empty). A list is NUL-terminated names and one more
 * NUL. Returns the value's length (trailing blanks not counted) or the
 * list's length; 0 when `out` is null or outSize is 0 or less. A file that
 * cannot be read gives the default; what does not fit is cut silently.
 * Any thread: lookups are serialised within the process. */
VX_EXTERN int32_t VxProfileGetString(const char* section, const char* key, const char* defaultValue, char* out,
                                     int32_t outSize, const char* fileName);

/* ---- Path composition ----------------------------------------------------
 * A server path begins with two slashes or backslashes and a server name:
 * //server/rest. A server with a non-empty "Connect" value in vorndex.ini
 * has an alias, and its paths are resolved by the server itself. */

/* Splits a counted path into its server name and the rest after the
 * separator (either output may be null or of size 0); a path that names no
 * server has an empty server and the whole path as its rest. Cuts are
 * silent. Any thread. */
VX_EXTERN void VxSplitServerPath(const char* path, int32_t pathLength, char* rest, int32_t restSize, char* server,
                                 int32_t serverSize);
/* 1 when the counted server name has an alias, else 0 (no profile file,
 * section or value included). Any thread. */
VX_EXTERN int VxHasServerAlias(const char* server, int32_t serverLength);
/* Joins a directory and a file name into `out`: for an aliased server
 * "//server/" and the path that its "Base" service answers (only
 * "//server/" when it cannot be asked, with the reasons in `area`);
 * otherwise the directory, one backslash unless it ends in a separator, and
 * the file without its leading separators. A cut posts "01004". Returns the
 * area's return code. Any thread, each with its own area. */
VX_EXTERN VxReturn VxComposePath(VxDiagArea* area, const char* directory, int32_t directoryLength, const char* file,
                                 int32_t fileLength, char* out, int32_t outSize);

/* ---- Character translation tables ---------------------------------------
 * An outgoing and an incoming byte map, loaded from a translation file on
 * first use and kept until the process ends (at most ten files). */

/* The table of the translation file `name`; null for an empty name, a file
 * that cannot be read, or a full store. Any thread. */
VX_EXTERN const VxTranslationTable* VxTranslationFind(const char* name);
/* Copies the counted source through the outgoing map (a null table copies
 * plainly): for VX_SQL_NTS at most size - 1 bytes and a NUL, for an exact
 * length at most `size` bytes and no NUL. Returns the bytes written, the NUL
 * not counted; 0 for a null destination or a size below 1. Any thread. */
VX_EXTERN int32_t VxTranslateOut(const VxTranslationTable* table, const char* source, int32_t length,
                                 char* destination, int32_t size);
/* Copies the counted source through the incoming map; with a table,
 * trailing blanks of the source are dropped. Source and destination may be
 * the same buffer. Returns the bytes written; 0 as above. Any thread. */
VX_EXTERN int32_t VxTranslateIn(const VxTranslationTable* table, const char* source, int32_t length,
                                char* destination, int32_t size);
/* One byte through the incoming map. Any thread. */
VX_EXTERN unsigned char VxTranslateByteIn(const VxTranslationTable* table, unsigned char byte);

/* ---- Remote files ----------------------------------------------------------
 * fopen/fgets/fclose alike for local files and for files of an aliased
 * server (read through its "StdIO" service). `error` (may be null)
 * receives the errno value the call leaves: the C library's for a local
 * file, 2 (ENOENT), 13 (EACCES) and the like mapped from the server's
 * answer, 5 (EIO) or 22 (EINVAL) for a failed exchange, 9 (EBADF) for a
 * handle that is not open, 12 (ENOMEM) when memory is refused.
 * Any thread may open files; a file is used by one thread at a time. Files
 * on one server share a connection; the library serialises the calls of
 * this section and profile lookups, so that their requests never overlap. */

/* Opens `path` with the fopen `mode`. The handle, or null. When the
 * connection to an aliased server or the open request fails (error 22 or
 * 5), the reasons are posted into `area` (may be null); nothing else is. */
VX_EXTERN VxRemoteFile* VxRemoteFileOpen(VxDiagArea* area, const char* path, const char* mode, int* error);
/* Reads a line as fgets does: at most size - 1 bytes, the newline kept.
 * `buffer`, or null at the end of the file (error 0) or on failure. */
VX_EXTERN char* VxRemoteFileGets(char* buffer, int32_t size, VxRemoteFile* file, int* error);
/* Closes the file; the handle is invalid afterwards. 0 when closed, else
 * nonzero (1 with error 9 for a handle that is not open). */
VX_EXTERN int VxRemoteFileClose(VxRemoteFile* file, int* error);
/* Reads the file from now on through the translation file `name`
 * (a remote file: the server applies it). 0 when in force, else nonzero;
 * a local file then reads untranslated (error 2). */
VX_EXTERN int VxRemoteFileSetTranslation(const char* name, VxRemoteFile* file, int* error);

/* ---- Connection manager ----------------------------------------------------
 * Environments hold connections opened from connection strings
 * ("Protocol=TCP;Host=...;Port=..."; "Protocol=Local;Path=..."; or
 * "Protocol=DetachedServer;Command=..."). Handles are small positive
 * integers; 0 is no handle. A pooling environment hands an open connection
 * out again to an equal connection string, counting its uses. */

/* A new environment; `options` (counted, may be null) may say
 * "ConnectionPooling=No". 0 on failure, with the reason in `area`. */
VX_EXTERN int32_t VxNetAllocEnv(VxDiagArea* area, const char* options, int32_t length);
/* Closes the environment's connections and frees it. A connection handed
 * out twice keeps its handle until its last VxNetDisconnect, but reports the
 * end of its data from then on. Returns the area's code. Call it once no
 * other thread uses the environment or its connections. */
VX_EXTERN VxReturn VxNetFreeEnv(VxDiagArea* area, int32_t environment);
/* A connection for the counted connection string; `useCount` (may be null)
 * receives its uses after this call: 1 for a new connection, more for one
 * handed out again. 0 on failure, with the reason in `area`. */
VX_EXTERN int32_t VxNetConnect(VxDiagArea* area, int32_t environment, const char* connectionString,
                               int32_t length, uint32_t* useCount);
/* Gives up one use; the last closes the connection. Returns the area's
 * code. */
VX_EXTERN VxReturn VxNetDisconnect(VxDiagArea* area, int32_t connection);
/* Buffers `length` bytes; a length of 0 or less sends what is buffered.
 * Returns the area's code. */
VX_EXTERN VxReturn VxNetSend(VxDiagArea* area, int32_t connection, const char* bytes, int32_t length);
/* Delivers exactly the next `length` bytes (a null destination drops them).
 * Returns the area's code: VX_SQL_NO_DATA once the stream has ended, negative
 * once it failed; the bytes delivered before stay in `destination`. */
VX_EXTERN VxReturn VxNetReceive(VxDiagArea* area, int32_t connection, char* destination, int32_t length);

/* ---- Service requests ------------------------------------------------------
 * The request protocol on a connection: texts (bytes and a NUL, through the
 * server's translation table, which may be null), numbers (sent as texts)
 * and request codes (one raw byte, sent with VxNetSend). A request ends with
 * a flush (VxNetSend of length 0); its reply is read whole before the next
 * request starts. */

/* VxNetConnect, then the greeting on a connection that this call opened
 * (buffered until the next flush). The connection, or 0. */
VX_EXTERN int32_t VxServiceConnect(VxDiagArea* area, int32_t environment, const VxTranslationTable* table,
                                   const char* connectionString, int32_t length);
/* Sends the counted text (trailing blanks included) and a NUL. Returns the
 * area's code. */
VX_EXTERN VxReturn VxSendString(VxDiagArea* area, int32_t connection, const VxTranslationTable* table,
                                const char* text, int32_t length);
/* Reads a text up to its NUL; at most size - 1 bytes are stored and a NUL
 * (a null buffer stores nothing), the rest is read and dropped. Returns the
 * area's code; reads nothing when the area already reports an error or
 * VX_SQL_NO_DATA. */
VX_EXTERN VxReturn VxReceiveString(VxDiagArea* area, int32_t connection, const VxTranslationTable* table,
                                   char* buffer, int32_t size);
/* Sends the number as a decimal text. */
VX_EXTERN void VxSendNumber(VxDiagArea* area, int32_t connection, const VxTranslationTable* table, int32_t value);
/* Reads a number; 0 when none could be read. */
VX_EXTERN int32_t VxReceiveNumber(VxDiagArea* area, int32_t connection, const VxTranslationTable* table);
/* Reads a server error number and returns its errno value (0 for none). */
VX_EXTERN int32_t VxReceiveErrno(VxDiagArea* area, int32_t connection);
/* Reads a status block: its records are posted into `target` unchanged and
 * its return code raised there (a block cut short raises VX_SQL_ERROR).
 * Returns `area`'s code. */
VX_EXTERN VxReturn VxReceiveStatus(VxDiagArea* area, int32_t connection, const VxTranslationTable* table,
                                   VxDiagArea* target);
/* Asks the "Base" service of the aliased server (its counted name) for the
 * path of `file` in `directory` on it, over a connection of its own.
 * `out` receives the answer, or stays empty (no alias, no connection, the
 * server's refusal, whose records go into `area`). Returns the area's code.
 * Any thread, each with its own area. */
VX_EXTERN VxReturn VxResolveRemotePath(VxDiagArea* area, const char* server, int32_t serverLength,
                                       const char* directory, int32_t directoryLength, const char* file,
                                       int32_t fileLength, char* out, int32_t outSize);

#ifdef __cplusplus
}
#endif

#endif /* VORNDEX_VORNDEX_H */
