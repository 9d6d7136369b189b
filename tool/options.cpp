#include "tool/options.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/path.h"
#include "platform/sysinfo.h"
#include "runtime/diag.h"
#include "runtime/strings.h"

char serviceName[OPTION_VALUE_SIZE];
char servicePort[OPTION_VALUE_SIZE];
char serviceProtocol[OPTION_VALUE_SIZE];
char serviceComment[OPTION_VALUE_SIZE];
char servicesPath[OPTION_PATH_SIZE];
int serviceMode;

void OptionsReset() {
  serviceName[0] = servicePort[0] = serviceProtocol[0] = serviceComment[0] = servicesPath[0] = '\0';
  serviceMode = 0;
}

int ParseOptions(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument == nullptr) return 0;
    if (std::strcmp(argument, "-service") == 0) {
      serviceMode = 1;
      continue;
    }
    char* buffer = nullptr;
    bool lower = true;
    if (std::strcmp(argument, "-name") == 0) {
      buffer = serviceName;
    } else if (std::strcmp(argument, "-port") == 0) {
      buffer = servicePort;
    } else if (std::strcmp(argument, "-protocol") == 0) {
      buffer = serviceProtocol;
    } else if (std::strcmp(argument, "-comment") == 0) {
      buffer = serviceComment;
      lower = false;
    } else {
      return 0;
    }
    // An option at the very end has no value to read: the parse fails there,
    // as for a value that begins with "-".
    if (i + 1 >= argc || argv[i + 1] == nullptr) return 0;
    const char* value = argv[++i];
    if (value[0] == '-') return 0;
    CopyOptionValue(buffer, OPTION_VALUE_SIZE, value, SQL_NTS);
    if (lower) LowerCaseValue(buffer, SQL_NTS);
  }
  return 1;
}

void CopyOptionValue(char* destination, int32_t size, const char* value, int32_t valueLength) {
  if (destination == nullptr || size <= 0) return;
  int32_t n = StrLenTrim(value, valueLength);
  if (n <= 0) {
    destination[0] = '\0';
    return;
  }
  if (value[0] == '"') {
    ++value;
    --n;
  }
  if (n > 0 && value[n - 1] == '"') --n;
  StrCopy(nullptr, destination, size, value, n);
}

int32_t LowerCaseValue(char* text, int32_t textLength) {
  int32_t n = StrLenTrim(text, textLength);
  for (int32_t i = 0; i < n; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
  return n;
}

int32_t ServicePortNumber(const char* text) {
  long value = std::strtol(text != nullptr ? text : "", nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int LocateServicesFileIn(DiagArea* area, ServicesLocation* location, char* path, int32_t pathSize) {
  location->platformId = 0;
  location->directory[0] = '\0';
  location->filePart = "";
  if (!PlatformGetVersion(&location->platformId)) return 0;
  uint32_t length = 0;
  switch (location->platformId) {
    case PLATFORM_ID_NT:
      length = PlatformGetSystemDirectory(location->directory, sizeof location->directory);
      location->filePart = "drivers\\etc\\services";
      break;
    case PLATFORM_ID_WINDOWS:
      length = PlatformGetWindowsDirectory(location->directory, sizeof location->directory);
      location->filePart = "services";
      break;
    default:
      return 0;
  }
  // A directory call that fails (0) or whose answer does not fit (the size
  // it needs) fails the location. An empty directory would make the file
  // part a path relative to the current directory, and an elevated run must
  // not append to whatever file lies there.
  if (length == 0 || length >= sizeof location->directory) {
    location->directory[0] = '\0';
    return 0;
  }
  // A path cut anywhere on its way names another file ("DIR\servi"), which
  // an elevated run must not append to; nor may it use a path the composing
  // reported an error for.
  SqlReturn composed = ComposePath(area, location->directory, SQL_NTS, location->filePart, SQL_NTS, path, pathSize);
  if (composed != SQL_SUCCESS) {
    if (path != nullptr && pathSize > 0) path[0] = '\0';
    return 0;
  }
  return 1;
}

int LocateServicesFile() {
  // The cuts are collected to be looked at.
  DiagArea* area = DiagCreate(nullptr);
  if (area == nullptr) return 0;
  ServicesLocation location;
  int located = LocateServicesFileIn(area, &location, servicesPath, sizeof servicesPath);
  DiagDestroy(area);
  return located;
}
