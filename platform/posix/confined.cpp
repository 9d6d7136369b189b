#include "platform/confined.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

bool Within(const std::string& realRoot, const char* path) {
  size_t n = realRoot.size();
  if (std::strncmp(path, realRoot.c_str(), n) != 0) return false;
  // "/" as the root holds everything; otherwise the next byte must end the
  // root's name ("/srv/root2" is not inside "/srv/root").
  return (n > 0 && realRoot[n - 1] == '/') || path[n] == '\0' || path[n] == '/';
}

std::string Join(const char* realRoot, const char* relative) {
  std::string full = realRoot;
  if (relative[0] != '\0') {
    if (full.empty() || full.back() != '/') full += '/';
    full += relative;
  }
  return full;
}

}  // namespace

std::string PlatformRealDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return "";
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return "";
  struct stat info {};
  if (stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) return "";
  return resolved;
}

FILE* PlatformOpenInside(const char* realRoot, const char* relative, bool text, int* error) {
  std::string full = Join(realRoot, relative);
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  // Judged on the descriptor itself, so that nothing can swap the path
  // between the check and the open.
  struct stat info {};
  char link[64];
  char real[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, real, sizeof real - 1);
  bool inside;
  if (length > 0) {
    real[length] = '\0';
    inside = Within(realRoot, real);
  } else {
    inside = realpath(full.c_str(), real) != nullptr && Within(realRoot, real);
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !inside) {
    close(fd);
    *error = EACCES;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, text ? "r" : "rb");
  if (file == nullptr) {
    *error = errno;
    close(fd);
  }
  return file;
}

int PlatformStaysInside(const char* realRoot, const char* relative) {
  std::string full = Join(realRoot, relative);
  char real[PATH_MAX];
  for (;;) {
    if (realpath(full.c_str(), real) != nullptr) return Within(realRoot, real) ? 1 : 0;
    size_t slash = full.find_last_of('/');
    if (slash == std::string::npos || full.size() <= std::strlen(realRoot)) return 0;
    full.resize(slash);
  }
}
