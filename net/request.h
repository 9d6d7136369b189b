// Service requests: the request protocol on top of the connection manager's
// byte stream. Texts go out through the outgoing map of the server's
// translation table and come back through its incoming map; numbers travel
// as texts; request codes as single raw bytes (see net/wire.h). A request
// ends with a flush (NetSend of length 0).
//
// Every operation reports into the area passed first (may be null); those
// returning SqlReturn return the area's whole return code, not that of the
// call alone. A connection carries one request at a time: its sender waits
// for the whole reply before the next request starts.
//
// This layer reads profiles and translation tables (config/) for
// ResolveRemotePath; config/ in turn uses it for remote files.
#pragma once
#include <cstdint>

#include "runtime/diag.h"

struct TranslationTable;

// A received text that ran past WIRE_TEXT_MAX bytes without its NUL.
inline constexpr const char* REQUEST_MSG_PREFIX = "Verbindungsfehler ";
inline constexpr const char* REQUEST_MSG_RECEIVE = "(receive): ";
inline constexpr const char* REQUEST_MSG_TEXT_TOO_LONG = "Text ohne Ende empfangen";

// NetConnect, then the greeting (buffered, not flushed) on a connection that
// this call opened; a connection handed out again gets none. The connection
// handle, or 0 with the reason posted.
int32_t ServiceConnect(DiagArea* area, int32_t environment, const TranslationTable* table,
                       const char* connectionString, int32_t length);
// The text (StrLen: trailing blanks included) through the outgoing map in
// pieces of WIRE_PIECE_SIZE bytes, then one NUL.
SqlReturn SendString(DiagArea* area, int32_t connection, const TranslationTable* table, const char* text,
                     int32_t length);
// Reads a text up to and including its NUL, each byte through the incoming
// map. At most size - 1 bytes are stored, then a NUL; the rest of the text
// is read and dropped. A null buffer stores nothing. Reads nothing when the
// area already reports an error or 100; stops when it comes to, and after
// WIRE_TEXT_MAX bytes without a NUL (posting "HY000"); an ended stream
// reads as the end of the text.
SqlReturn ReceiveString(DiagArea* area, int32_t connection, const TranslationTable* table, char* buffer,
                        int32_t size);
// The value as a "%ld" text.
void SendNumber(DiagArea* area, int32_t connection, const TranslationTable* table, int32_t value);
// A number text (99 characters kept) read by the rules of strtol; 0 when
// nothing could be read.
int32_t ReceiveNumber(DiagArea* area, int32_t connection, const TranslationTable* table);
// A server error number, read without translation, as its errno value.
int32_t ReceiveErrno(DiagArea* area, int32_t connection);
// Reads a status block through an area of its own and posts its records
// unchanged into `target`, then raises the received return code there. A
// block that cannot be read to its end (the stream ended or failed, or it
// never ends its records) raises SQL_ERROR in `target` besides, without a
// record: a cut answer is not a successful one. An `area` that already
// reports an error (a request that did not go out) reads nothing and raises
// SQL_ERROR in `target`. Returns `area`'s code.
SqlReturn ReceiveStatus(DiagArea* area, int32_t connection, const TranslationTable* table, DiagArea* target);
// Asks the "Base" service of the aliased `server` for the path of `file` in
// `directory` on it, over a connection of its own. `out` receives the
// server's answer, or stays empty when there is no "Connect" value, the
// connection fails or the server reports an error (its records then stand
// in the area). A cut answer posts "01004".
SqlReturn ResolveRemotePath(DiagArea* area, const char* server, int32_t serverLength, const char* directory,
                            int32_t directoryLength, const char* file, int32_t fileLength, char* out,
                            int32_t outSize);
