// The StdIO transport: a connection is a child process started from the
// connection string's "Command", spoken to over its standard input; what it
// writes to its standard output comes back as received bytes, with no
// framing of the transport's own. Its standard error is kept apart from
// that stream (platform/child.h): when a send or a receive fails, the
// diagnostic tells the command, the child's exit code once it has ended and
// the end of what it wrote there. Disconnecting terminates the child.
//
// Every operation takes the caller's area first (null records nothing);
// those that return SqlReturn return the area's whole return code. Failures
// of the system post "HY000" with "Verbindungsfehler ", the call label
// ("(connect): ", "(send): ", "(receive): ") and the system's text; a failed
// send or receive adds " Befehl: COMMAND", "; Exitcode N" and
// "; Fehlerausgabe: TEXT" (the text the child's, control characters as
// blanks), all within the 512 characters of a record.
#pragma once
#include <cstdint>

#include "net/handles.h"
#include "runtime/diag.h"

// The transport's own handle table and the size of its slots' contents.
inline constexpr uint32_t STDIO_HANDLE_CONTENTS_SIZE = 192;
extern HandleTable StdioHandleTable;

// A new environment handle, or 0.
int32_t StdioInitEnv(DiagArea* area);
// Disconnects every connection of the environment (terminating its child),
// then frees it; the last environment frees the table.
SqlReturn StdioFreeEnv(DiagArea* area, int32_t environment);
// A new connection handle with the child of the last "Command" running, or
// 0 with the reason posted and nothing left open. A "Command" longer than
// 1999 characters is cut with "01004" and the cut line started.
int32_t StdioConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length);
// Closes the pipes and terminates the child with exit code 0.
SqlReturn StdioDisconnect(DiagArea* area, int32_t connection);
// Writes all the bytes to the child's standard input in one blocking call.
// A failure after the child's output has ended waits up to a second for
// the child to end, to tell its exit code.
SqlReturn StdioSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count);
// One blocking read of at most `capacity` bytes; waits until the child has
// written something. `count` (may be null) receives the number of bytes and
// is left alone on failure. The end of the child's output comes as an error
// ("(receive): "), never as 100: the manager ends the stream on it.
SqlReturn StdioReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count);
// Frees a listener handle; the transport itself never makes one.
SqlReturn StdioCloseListener(DiagArea* area, int32_t listener);

// The last whole lines of `raw` (the end of what a child wrote to its
// standard error, `n` bytes; `cut` when earlier bytes were left out), as
// one line of at most `size` - 1 characters for a diagnostic: control
// characters (line ends, terminal escapes) become blanks, runs of blanks
// one, none at either end. A line that does not fit whole is dropped,
// unless it is the last one, whose end is then kept after "...". Empty when
// there is nothing to say. Only the last 400 bytes are looked at. The
// transport's own, declared here for its fuzz target.
void StdioErrorLines(const char* raw, int32_t n, int cut, char* out, int32_t size);
