#include "net/syserr.h"

#include <algorithm>
#include <cstring>

#include "platform/error.h"

// Room for the system's text, as the transports word it.
static constexpr int32_t SYSTEM_TEXT_SIZE = 1024;

void SystemErrorText(char* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return;
  uint32_t code = PlatformGetLastError();
  // Worded into room enough for any system text, then cut to the caller's:
  // the platform call returns nothing rather than a cut text.
  char text[2048];
  uint32_t length = PlatformFormatMessage(code, text, sizeof text);
  size_t n = std::min<size_t>(length, static_cast<size_t>(capacity) - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

void NetPostSystemError(DiagArea* area, const char* prefix, const char* label) {
  char text[SYSTEM_TEXT_SIZE];
  SystemErrorText(text, SYSTEM_TEXT_SIZE);
  DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, prefix, label != nullptr ? label : "", text);
}
