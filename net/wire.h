// The request protocol's fixed values, shared by the client library and the
// server: the greeting, the service names, the request codes and the server
// error numbers.
//
// On the wire a text is its bytes and a NUL; a number is a text written as
// by "%ld"; a request code is one raw byte. A request ends with a flush;
// the server answers a request completely before it reads the next one.
#pragma once
#include <cstdint>

inline constexpr const char* WIRE_GREETING = "VORNDEX";
inline constexpr const char* WIRE_SERVICE_BASE = "Base";
inline constexpr const char* WIRE_SERVICE_STDIO = "StdIO";

// "Base" requests.
inline constexpr uint8_t BASE_END = 0;           // ends the exchange; no reply
inline constexpr uint8_t BASE_RESOLVE_PATH = 5;  // directory, file -> path text, status block

// "StdIO" requests.
inline constexpr uint8_t FILE_OPEN = 1;             // path, mode -> handle text ("0": failed), error number
inline constexpr uint8_t FILE_CLOSE = 2;            // handle -> result, error number
inline constexpr uint8_t FILE_GETS = 5;             // size, handle -> more, error number [, length, line]
inline constexpr uint8_t FILE_SET_TRANSLATION = 7;  // file name, handle -> result, error number

// The handle text of a failed open.
inline constexpr const char* WIRE_NO_HANDLE = "0";

// Server error numbers.
inline constexpr int32_t SERVER_OK = 0;
inline constexpr int32_t SERVER_ACCESS_DENIED = 1;      // EACCES
inline constexpr int32_t SERVER_BAD_FILE = 2;           // EBADF
inline constexpr int32_t SERVER_EXISTS = 3;             // EEXIST
inline constexpr int32_t SERVER_INVALID = 4;            // EINVAL
inline constexpr int32_t SERVER_TOO_MANY_OPEN = 5;      // EMFILE
inline constexpr int32_t SERVER_FILE_TABLE_FULL = 6;    // ENFILE
inline constexpr int32_t SERVER_NO_SUCH_FILE = 7;       // ENOENT
inline constexpr int32_t SERVER_NO_MEMORY = 8;          // ENOMEM
inline constexpr int32_t SERVER_NO_SPACE = 9;           // ENOSPC
inline constexpr int32_t SERVER_CROSS_DEVICE = 10;      // EXDEV
inline constexpr int32_t SERVER_NO_SUCH_PATH = 11;      // ENOENT

// Server error number to errno, searched from the top: pairs ended by a
// pair of -1 values. A number not listed maps to EINVAL (22).
struct WireErrnoPair {
  int32_t server;
  int32_t errnoValue;
};
inline constexpr WireErrnoPair WIRE_ERRNO_TABLE[] = {
    {SERVER_OK, 0},           {SERVER_ACCESS_DENIED, 13}, {SERVER_BAD_FILE, 9},      {SERVER_EXISTS, 17},
    {SERVER_INVALID, 22},     {SERVER_TOO_MANY_OPEN, 24}, {SERVER_FILE_TABLE_FULL, 23}, {SERVER_NO_SUCH_FILE, 2},
    {SERVER_NO_MEMORY, 12},   {SERVER_NO_SPACE, 28},      {SERVER_CROSS_DEVICE, 18}, {SERVER_NO_SUCH_PATH, 2},
    {-1, -1}};
inline constexpr int32_t WIRE_ERRNO_UNKNOWN = 22;

// The errno value for a server error number.
constexpr int32_t WireErrnoFor(int32_t server) {
  for (const WireErrnoPair* pair = WIRE_ERRNO_TABLE; !(pair->server == -1 && pair->errnoValue == -1); ++pair)
    if (pair->server == server) return pair->errnoValue;
  return WIRE_ERRNO_UNKNOWN;
}
static_assert(WireErrnoFor(11) == 2 && WireErrnoFor(12) == 22 && WireErrnoFor(-5) == 22);
