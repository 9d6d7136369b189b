// One client's exchange with the server: the greeting, then service names
// and the requests of the "Base" and "StdIO" services, answered in order.
//
// A session pulls its bytes from a source and pushes its replies to a sink:
// a platform stream (a socket, a pipe, the process's standard input and
// output), or, for tests and fuzzing, a byte buffer whose replies collect in
// a string. Every reply is written out before the session waits for more
// input, so a client never waits for an answer that sits in a buffer.
//
// Everything a client sends is bounded: a text is at most SESSION_TEXT_MAX
// bytes with its NUL, a number at most SESSION_NUMBER_MAX; a longer one, a
// byte that is neither a request code nor the start of a known service
// name, or an input that ends inside a request ends the session, and only
// that session. A session holds at most SESSION_FILES_MAX open files; past
// that an open is refused with the "too many open files" error number and
// the session goes on. The sessions of one server share a bound on the
// files open at once across them all (SessionShared); past it an open is
// refused with the "file table full" error number.
//
// Every path is resolved beneath the served root (platform/confined.h):
// whatever leaves it, by name or by link, is refused with the same answer
// whether its target exists or not, and is never opened. Each refusal is
// told to the server's log (SessionShared), naming the client and the path
// as sent (escaped, and cut to SESSION_LOGGED_PATH_MAX bytes).
//
// A session on a stream waits at most its idle time-out for input, and
// its replies are written under the stream's send limit
// (PlatformStreamSetSendLimit, set by the server): a reply the client does
// not take in time ends the session (SESSION_END_UNREAD).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/translation.h"
#include "platform/confined.h"
#include "platform/listen.h"

inline constexpr int32_t SESSION_TEXT_MAX = 1024;    // a received text, NUL included
inline constexpr int32_t SESSION_NUMBER_MAX = 100;   // a received number's text, NUL included
inline constexpr int32_t SESSION_FILES_MAX = 32;     // open files per session
inline constexpr int32_t SESSION_LINE_MAX = 16384;   // largest FILE_GETS size honoured; a larger one reads this much
inline constexpr int32_t SESSION_LOGGED_PATH_MAX = 160;  // bytes of a refused path that its log line shows

// Which service the client named last.
inline constexpr int32_t SESSION_SERVICE_NONE = 0;
inline constexpr int32_t SESSION_SERVICE_BASE = 1;
inline constexpr int32_t SESSION_SERVICE_STDIO = 2;

// Why a session ended.
inline constexpr int32_t SESSION_END_CLOSED = 0;      // the client closed between requests
inline constexpr int32_t SESSION_END_GREETING = 1;    // the first text was not the greeting
inline constexpr int32_t SESSION_END_MALFORMED = 2;   // an unknown service or request code
inline constexpr int32_t SESSION_END_OVERLONG = 3;    // a text or number past its bound
inline constexpr int32_t SESSION_END_TRUNCATED = 4;   // the input ended inside a request
inline constexpr int32_t SESSION_END_IDLE = 5;        // nothing arrived within the idle time-out
inline constexpr int32_t SESSION_END_FAILED = 6;      // reading or writing the stream failed
inline constexpr int32_t SESSION_END_STOPPED = 7;     // the server shut the stream down
inline constexpr int32_t SESSION_END_UNREAD = 8;      // a reply was not taken within the idle time-out

// Where a session's bytes come from and go to.
inline constexpr int32_t SESSION_IO_STREAM = 1;
inline constexpr int32_t SESSION_IO_BUFFER = 2;

struct SessionFile {
  FILE* stream;               // null: the slot is free
  int32_t handle;             // the number the client names the file by
  TranslationTable* table;    // the incoming map applied to its lines; null: none
};

// What the sessions of one server share.
struct SessionShared {
  PlatformRoot root;                // the served directory; not owned
  int32_t maxOpenFiles;             // files open at once across all sessions; 0: no bound but each session's
  std::atomic<int32_t> openFiles;   // files open now, translation files being read included
  // Where a session tells of a refused path: one whole line, without a
  // line end. Null: nowhere.
  void (*log)(void* context, const char* line);
  void* logContext;
};

void SessionSharedInit(SessionShared* shared, PlatformRoot root, int32_t maxOpenFiles);

struct Session {
  // Set by SessionInit.
  SessionShared* shared;       // not owned; outlives the session
  int32_t idleTimeout;         // seconds; 0: none
  int32_t ioKind;              // SESSION_IO_STREAM or SESSION_IO_BUFFER
  PlatformStream stream;       // SESSION_IO_STREAM: not owned
  const char* input;           // SESSION_IO_BUFFER: all of the input
  size_t inputLength;
  size_t inputUsed;
  std::string* replies;        // SESSION_IO_BUFFER: where replies collect
  const char* client;          // who the session serves, as its log lines name it ("connection 3 from
                               // 127.0.0.1:40112"); not owned; empty at first

  int32_t service;
  int32_t nextHandle;
  int32_t end;                 // SESSION_END_..., valid once SessionRun returned
  bool inRequest;              // a request has begun: running out of input truncates it
  int32_t inPos;
  int32_t inLength;
  int32_t outLength;
  char in[512];
  char out[1024];
  char first[SESSION_TEXT_MAX];
  char second[SESSION_TEXT_MAX];
  SessionFile files[SESSION_FILES_MAX];
};

// Makes a session on a platform stream (which the caller keeps and closes).
// The caller may set `client` afterwards.
void SessionInitStream(Session* session, SessionShared* shared, int32_t idleTimeout, PlatformStream stream);
// Makes a session on the bytes `input` (kept by the caller for the
// session's life); the replies are appended to `*replies`.
void SessionInitBuffer(Session* session, SessionShared* shared, const char* input, size_t length,
                       std::string* replies);

// Serves requests until the client closes, misbehaves or the stream fails;
// then closes every file the session opened. Returns SESSION_END_...
int32_t SessionRun(Session* session);

// A short English text for a SESSION_END_ value, for the server's log.
const char* SessionEndText(int32_t end);

// The path named by `directory` and `file` (either may be empty) relative
// to the served root: separators "/" or "\", empty and "." parts dropped,
// ".." taking away the part before it, joined with "/". False, with `out`
// empty, when the path would leave the root (a ".." too many, a leading
// separator, a drive letter or any ":"), names a device ("CON", "nul.txt",
// "COM1", ...), holds a control character, or does not fit `size`.
bool SessionNormalisePath(const char* directory, const char* file, char* out, int32_t size);

// The server error number for an errno value.
int32_t SessionErrorNumber(int error);
