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

// Texts: a number travels as at most 99 characters (a buffer of 100).
inline constexpr int32_t WIRE_NUMBER_SIZE = 100;
// Texts are translated and sent in pieces of this many bytes.
inline constexpr int32_t WIRE_PIECE_SIZE = 512;
// A received text longer than this, NUL not found, is not a text of this
// protocol: the reader stops there instead of reading a peer's stream for
// ever.
inline constexpr int32_t WIRE_TEXT_MAX = 1 << 20;

// The status block after a request's reply data: number, the return code
// (16-bit); number, the continuation flag; while the flag is
// WIRE_STATUS_RECORD: number, the record's return code (16-bit); text, the
// SQLSTATE; number, the native error; text, the message; then the next flag.
// Any other flag value ends the block.
inline constexpr int32_t WIRE_STATUS_RECORD = 0;
inline constexpr int32_t WIRE_STATUS_END = 1;
inline constexpr int32_t WIRE_SQLSTATE_SIZE = 6;   // five characters, NUL
inline constexpr int32_t WIRE_MESSAGE_SIZE = 512;  // 511 characters, NUL
// Records of one block beyond which the reader stops: a block that never
// ends its records is not an answer.
inline constexpr int32_t WIRE_STATUS_RECORDS_MAX = 256;

// A number's text as "%ld" writes it, into `buffer` of `size` bytes (at
// least WIRE_NUMBER_SIZE suffice). Returns the length.
int32_t WireFormatNumber(int32_t value, char* buffer, int32_t size);
// A number's value by the rules of strtol in base 10 (leading white space
// and a sign allowed, stopping at the first other character, no digits give
// 0), held to the signed 32-bit range on both hosts.
int32_t WireParseNumber(const char* text);
// The values the protocol defines as 16-bit: the low 16 bits, signed.
constexpr int16_t WireLow16(int32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu));
}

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
