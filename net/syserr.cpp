#include "net/syserr.h"

#include <algorithm>
#include <cstring>
#include <string>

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

void NetPostSystemErrorWith(DiagArea* area, const char* prefix, const char* label, const char* detail) {
  char text[SYSTEM_TEXT_SIZE];
  SystemErrorText(text, SYSTEM_TEXT_SIZE);
  if (label == nullptr) label = "";
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
  std::string rest(text, n);
  if (detail != nullptr) rest += detail;
  size_t fixed = std::strlen(prefix) + std::strlen(label);
  size_t room = static_cast<size_t>(DIAG_MESSAGE_MAX) > fixed ? static_cast<size_t>(DIAG_MESSAGE_MAX) - fixed : 0;
  if (rest.size() > room) rest.resize(room);
  DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, prefix, label, rest.c_str());
}
