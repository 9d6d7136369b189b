#include "platform/confined.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH) && defined(RESOLVE_NO_MAGICLINKS)
#define VX_HAVE_OPENAT2 1
#endif

namespace {

// Where a walk stands: a directory told apart by its device and inode.
struct Place {
  dev_t device;
  ino_t inode;
};

Place PlaceOf(const struct stat& info) { return Place{info.st_dev, info.st_ino}; }
bool SamePlace(const struct stat& info, const Place& place) {
  return info.st_dev == place.device && info.st_ino == place.inode;
}

}  // namespace

struct PlatformRootRec {
  int fd;            // the directory, opened for lookups beneath it
  Place place;
  std::string path;  // its real path
};

namespace {

constexpr int kMaxLinks = 40;

// Looks a name up without opening what it names for reading or writing: a
// FIFO or a device met on the way is never opened. (O_PATH is Linux's; a
// host without it opens for reading, never blocking.)
#ifdef O_PATH
constexpr int kLookupFlags = O_PATH;
#else
constexpr int kLookupFlags = O_RDONLY | O_NONBLOCK;
#endif
// The last part of a file to be read: a FIFO or a device is opened without
// waiting and refused once it is seen for what it is.
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

// An error of the walk's own: the path leaves the tree. (No lookup or open
// that the walk makes gives it.)
constexpr int kOutside = EXDEV;

std::atomic<bool> forceWalk{false};
std::atomic<bool> noOpenat2{false};

bool ReadLink(int directory, const char* name, std::string* target, int* error) {
  char text[PATH_MAX + 1];
  ssize_t length = readlinkat(directory, name, text, sizeof text);
  if (length < 0) {
    *error = errno;
    return false;
  }
  if (static_cast<size_t>(length) >= sizeof text - 1) {
    *error = ENAMETOOLONG;
    return false;
  }
  target->assign(text, static_cast<size_t>(length));
  return true;
}

// Whether an absolute link text names the root or a place below it, by its
// text: the root's real path, then the end or a slash.
bool StartsWithRoot(const PlatformRootRec* root, const std::string& target) {
  const std::string& path = root->path;
  if (path == "/") return true;
  return target.compare(0, path.size(), path) == 0 && (target.size() == path.size() || target[path.size()] == '/');
}

// Resolves `relative` beneath the root one part at a time. No call lets the
// system follow a link: each part is opened with O_NOFOLLOW from the
// descriptor of the directory before it, a link's text is read from the
// link itself and walked in its place, and ".." climbs only from a
// directory that still hangs where the walk entered it. The last part is
// opened with `lastFlags`. Returns its descriptor (the caller judges what
// it is), or -1 with `*error`: kOutside when the path leaves the tree, else
// what the system gave for a part inside it.
int Walk(const PlatformRootRec* root, const char* relative, int lastFlags, int* error) {
  std::string rest = relative;  // the parts still to walk, "/" between them
  size_t at = 0;
  int current = root->fd;       // owned unless it is the root's own
  Place here = root->place;
  std::vector<Place> above;     // the directories the walk came through, root first
  int links = 0;
  auto fail = [&](int code) {
    if (current != root->fd) close(current);
    *error = code;
    return -1;
  };
  for (;;) {
    while (at < rest.size() && rest[at] == '/') ++at;
    if (at == rest.size()) {
      // The path ends at the directory reached (the root itself, or a link
      // whose text ends in "." or "/").
      if (current != root->fd) return current;
      int copy = fcntl(root->fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return fail(errno);
      return copy;
    }
    size_t start = at;
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    std::string name = rest.substr(start, end - start);
    at = end;
    bool last = rest.find_first_not_of('/', at) == std::string::npos;
    if (name == ".") continue;
    if (name == "..") {
      if (above.empty()) return fail(kOutside);
      int parent = openat(current, "..", kLookupFlags | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) return fail(errno);
      struct stat info {};
      // A directory moved away since the walk entered it has another
      // parent; the walk cannot vouch for where that leads.
      if (fstat(parent, &info) != 0 || !SamePlace(info, above.back())) {
        close(parent);
        return fail(kOutside);
      }
      if (current != root->fd) close(current);
      current = parent;
      here = above.back();
      above.pop_back();
      continue;
    }
    std::string target;
    int next = openat(current, name.c_str(), (last ? lastFlags : kLookupFlags) | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int code = errno;
      // O_NOFOLLOW refuses a link that a lookup would have followed.
      if (code != ELOOP && code != EMLINK) return fail(code);
      if (!ReadLink(current, name.c_str(), &target, &code)) {
        if (code != EINVAL) return fail(code);
        // No longer a link: the name was replaced in between; again.
        if (++links > kMaxLinks) return fail(ELOOP);
        at = start;
        continue;
      }
    } else {
      struct stat info {};
      if (fstat(next, &info) != 0) {
        int code = errno;
        close(next);
        return fail(code);
      }
      if (!S_ISLNK(info.st_mode)) {
        if (last) {
          if (current != root->fd) close(current);
          return next;
        }
        if (!S_ISDIR(info.st_mode)) {
          close(next);
          return fail(ENOTDIR);
        }
        above.push_back(here);
        here = PlaceOf(info);
        if (current != root->fd) close(current);
        current = next;
        continue;
      }
      // A lookup that does not follow opens the link itself; its text is
      // read from it, so it is the very link that was met.
      int code = 0;
      bool read = ReadLink(next, "", &target, &code);
      close(next);
      if (!read) return fail(code);
    }
    if (++links > kMaxLinks) return fail(ELOOP);
    if (target.empty()) return fail(ENOENT);
    if (target[0] == '/') {
      if (!StartsWithRoot(root, target)) return fail(kOutside);
      target.erase(0, root->path == "/" ? 0 : root->path.size());
      if (current != root->fd) close(current);
      current = root->fd;
      here = root->place;
      above.clear();
    }
    rest = target + rest.substr(at);
    at = 0;
    if (rest.size() > PATH_MAX) return fail(ENAMETOOLONG);
  }
}

// Resolves `relative` beneath the root and opens its last part with
// `flags`: the kernel's confined lookup first, the walk where the kernel
// lacks it or refuses in a way the walk decides better (an absolute link
// that may point inside, a rename during the lookup). As Walk.
int Resolve(const PlatformRootRec* root, const char* relative, int flags, int* error) {
#ifdef VX_HAVE_OPENAT2
  if (!forceWalk.load(std::memory_order_relaxed) && !noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root->fd, relative[0] != '\0' ? relative : ".", &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int code = errno;
    switch (code) {
      case ENOSYS:
        noOpenat2.store(true, std::memory_order_relaxed);
        break;
      case EXDEV:   // left the tree, or an absolute link
      case EAGAIN:  // a rename raced the lookup
      case EPERM:   // a system call filter older than the call
      case EINVAL:
      case E2BIG:
        break;
      default:
        *error = code;
        return -1;
    }
  }
#endif
  return Walk(root, relative, flags, error);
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

PlatformRoot PlatformRootOpen(const char* path) {
  std::string real = PlatformRealDirectory(path);
  if (real.empty()) return nullptr;
  int fd = open(real.c_str(), kLookupFlags | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return nullptr;
  }
  return new PlatformRootRec{fd, PlaceOf(info), real};
}

void PlatformRootClose(PlatformRoot root) {
  if (root == nullptr) return;
  close(root->fd);
  delete root;
}

const char* PlatformRootPath(PlatformRoot root) { return root != nullptr ? root->path.c_str() : ""; }

FILE* PlatformOpenInside(PlatformRoot root, const char* relative, bool text, int* error) {
  int fd = Resolve(root, relative, kReadFlags, error);
  if (fd < 0) {
    if (*error == kOutside) *error = EACCES;
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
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

int PlatformStaysInside(PlatformRoot root, const char* relative) {
  int error = 0;
  int fd = Resolve(root, relative, kLookupFlags, &error);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  // The lookup stopped at a part inside the tree: what follows does not
  // exist (or cannot be searched), so it cannot lead out.
  return error == ENOENT || error == ENOTDIR || error == EACCES ? 1 : 0;
}

void PlatformConfinedForceWalk(bool walk) { forceWalk.store(walk, std::memory_order_relaxed); }
