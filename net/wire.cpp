#include "net/wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

int32_t WireFormatNumber(int32_t value, char* buffer, int32_t size) {
  if (buffer == nullptr || size < 1) return 0;
  int written = std::snprintf(buffer, static_cast<size_t>(size), "%ld", static_cast<long>(value));
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return written < size ? written : size - 1;
}

int32_t WireParseNumber(const char* text) {
  if (text == nullptr) return 0;
  // long is 32 bits on Windows and 64 on POSIX: strtol clamps to the former
  // there, so clamp to it here as well.
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}
