#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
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

std::string PlatformFileHostPath(const char* path) { return path != nullptr ? HostPath(path) : std::string(); }

FILE* PlatformFileOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(HostPath(path).c_str(), mode);
}

// The open(2) flags of an fopen mode; -1 for a mode this call does not take.
static int OpenFlags(const char* mode) {
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

FILE* PlatformFileOpenRegular(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = OpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the
  // type is then judged on what was opened, so a swap between a check and
  // the open cannot slip a FIFO or device in.
  int fd = open(HostPath(path).c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  int fileFlags = fcntl(fd, F_GETFL);
  if (fileFlags < 0 || fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  FILE* file = fdopen(fd, mode);
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

static bool WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// SIGXFSZ ignored while an object lives: a file-size limit fails the write
// instead of killing the process.
struct IgnoreFileSizeSignal {
  struct sigaction previous;
  bool restore;
  IgnoreFileSizeSignal() {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore = sigaction(SIGXFSZ, &ignore, &previous) == 0;
  }
  ~IgnoreFileSizeSignal() {
    if (restore) sigaction(SIGXFSZ, &previous, nullptr);
  }
};

int PlatformFileAppend(FILE* file, const char* text, size_t length) {
  if (file == nullptr || (text == nullptr && length > 0)) {
    errno = EINVAL;
    return 0;
  }
  if (std::fflush(file) != 0) return 0;
  int fd = fileno(file);
  off_t before = lseek(fd, 0, SEEK_END);
  if (before < 0) return 0;
  IgnoreFileSizeSignal ignore;
  bool whole = WriteAll(fd, text, length) && (fsync(fd) == 0 || errno == EINVAL);
  int saved = errno;
  if (!whole) {
    while (ftruncate(fd, before) != 0 && errno == EINTR) {
    }
  }
  errno = saved;
  return whole ? 1 : 0;
}

int PlatformFileTextEndsEarly(FILE*) { return 0; }

int PlatformFileIsAtPath(FILE* file, const char* path) {
  if (file == nullptr || path == nullptr) return 0;
  struct stat opened, named;
  if (fstat(fileno(file), &opened) != 0 || stat(HostPath(path).c_str(), &named) != 0) return 0;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? 1 : 0;
}

int PlatformFileReplace(FILE* file, const char* path, const char* bytes, size_t length) {
  if (file == nullptr || path == nullptr || (bytes == nullptr && length > 0)) {
    if (file != nullptr) std::fclose(file);
    errno = EINVAL;
    return 0;
  }
  struct stat old;
  bool known = fstat(fileno(file), &old) == 0;
  int saved = errno;
  // Closed as on Windows, where no open file can be renamed over; the
  // caller's lock file keeps other runs out until this returns.
  std::fclose(file);
  if (!known) {
    errno = saved;
    return 0;
  }
  // A link is followed: the file it names is replaced, the link stays.
  char real[PATH_MAX];
  if (realpath(HostPath(path).c_str(), real) == nullptr) return 0;
  std::string target = real;
  std::string temporary = target + ".XXXXXX";
  IgnoreFileSizeSignal ignore;
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return 0;
  bool done = WriteAll(fd, bytes, length) && fchown(fd, old.st_uid, old.st_gid) == 0 &&
              fchmod(fd, old.st_mode & 07777) == 0 && fsync(fd) == 0;
  saved = errno;
  if (close(fd) != 0 && done) {
    done = false;
    saved = errno;
  }
  if (done && rename(temporary.c_str(), target.c_str()) != 0) {
    done = false;
    saved = errno;
  }
  if (!done) {
    unlink(temporary.c_str());
    errno = saved;
    return 0;
  }
  // The rename itself reaches the disk with the directory.
  std::string directory = target.substr(0, target.find_last_of('/') + 1);
  int dir = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 1;
}
