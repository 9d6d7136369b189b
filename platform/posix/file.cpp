#include "platform/file.h"

#include <errno.h>

#include <cstdlib>
#include <string>

// The host path of a path of this system: backslashes become slashes, and a
// server path (two separators, then the server's name) lies under the
// network root, /net or VORNDEX_NETROOT, as /net/server/rest.
static std::string HostPath(const char* path) {
  std::string hostPath(path);
  for (char& c : hostPath)
    if (c == '\\') c = '/';
  if (hostPath.size() > 2 && hostPath[0] == '/' && hostPath[1] == '/' && hostPath[2] != '/') {
    const char* root = std::getenv("VORNDEX_NETROOT");
    hostPath = std::string(root != nullptr && root[0] != '\0' ? root : "/net") + hostPath.substr(1);
  }
  return hostPath;
}

FILE* PlatformFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(HostPath(path).c_str(), mode);
}
