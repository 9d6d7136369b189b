#include "platform/confined.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>

#include "platform/win32/win.h"

struct PlatformRootRec {
  HANDLE handle;     // held without delete sharing: the directory cannot be renamed or removed
  std::string path;  // its final path
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The final path of an open handle without its "\\?\" prefix; empty when
// the system cannot tell.
std::string FinalPath(HANDLE handle) {
  char path[MAX_PATH * 4];
  DWORD length = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof path) return "";
  std::string text(path, length);
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + text.substr(8);
  if (text.rfind("\\\\?\\", 0) == 0) return text.substr(4);
  return text;
}

bool Within(const std::string& realRoot, const std::string& path) {
  size_t n = realRoot.size();
  if (path.size() < n || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(), static_cast<int>(n),
                                        realRoot.c_str(), static_cast<int>(n)) != CSTR_EQUAL)
    return false;
  return (n > 0 && realRoot[n - 1] == '\\') || path.size() == n || path[n] == '\\';
}

std::string Join(const std::string& realRoot, const char* relative) {
  std::string full = realRoot;
  if (relative[0] != '\0') {
    if (full.empty() || full.back() != '\\') full += '\\';
    for (const char* p = relative; *p != '\0'; ++p) full += *p == '/' ? '\\' : *p;
  }
  return full;
}

int ErrnoFor(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_PATH_NOT_FOUND: case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: case ERROR_INVALID_NAME: return EINVAL;
    default: return EINVAL;
  }
}

// The deepest part of `relative` that exists, judged by its final path;
// a name that exists only as a link whose target is missing counts as
// outside, as its text cannot be judged without following it.
bool StaysInside(const PlatformRootRec* root, const char* relative) {
  std::string full = Join(root->path, relative);
  for (;;) {
    HANDLE handle = CreateFileA(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      bool inside = Within(root->path, FinalPath(handle));
      CloseHandle(handle);
      return inside;
    }
    HANDLE link = CreateFileA(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (link != INVALID_HANDLE_VALUE) {
      CloseHandle(link);
      return false;
    }
    size_t slash = full.find_last_of('\\');
    if (slash == std::string::npos || full.size() <= root->path.size()) return false;
    full.resize(slash);
  }
}

}  // namespace

std::string PlatformRealDirectory(const char* path) {
  if (path == nullptr || path[0] == '\0') return "";
  HANDLE handle =
      CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  bool directory = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  std::string real = directory ? FinalPath(handle) : "";
  CloseHandle(handle);
  return real;
}

PlatformRoot PlatformRootOpen(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  bool directory = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  std::string real = directory ? FinalPath(handle) : "";
  if (real.empty()) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return nullptr;
  }
  return new PlatformRootRec{handle, real};
}

void PlatformRootClose(PlatformRoot root) {
  if (root == nullptr) return;
  CloseHandle(root->handle);
  delete root;
}

const char* PlatformRootPath(PlatformRoot root) { return root != nullptr ? root->path.c_str() : ""; }

FILE* PlatformOpenInside(PlatformRoot root, const char* relative, bool text, int* error) {
  std::string full = Join(root->path, relative);
  // For its attributes only: no data access, so nothing is read, and no
  // sharing is denied to anyone, before the handle is judged.
  HANDLE probe = CreateFileA(full.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    *error = ErrnoFor(GetLastError());
    // Whatever kept a path that leads out from opening, its answer is the
    // one every such path gets.
    if (!StaysInside(root, relative)) *error = EACCES;
    return nullptr;
  }
  // Judged on the handle itself, so that nothing can swap the path between
  // the check and the open; the file is then reopened through that handle.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(probe) != FILE_TYPE_DISK || !GetFileInformationByHandle(probe, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !Within(root->path, FinalPath(probe))) {
    CloseHandle(probe);
    *error = EACCES;
    return nullptr;
  }
  HANDLE handle = ReOpenFile(probe, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  DWORD reopenError = GetLastError();
  CloseHandle(probe);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = ErrnoFor(reopenError);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | (text ? _O_TEXT : _O_BINARY));
  if (fd < 0) {
    CloseHandle(handle);
    *error = EMFILE;
    return nullptr;
  }
  FILE* file = _fdopen(fd, text ? "rt" : "rb");
  if (file == nullptr) {
    *error = errno != 0 ? errno : EMFILE;
    _close(fd);
  }
  return file;
}

int PlatformStaysInside(PlatformRoot root, const char* relative) { return StaysInside(root, relative) ? 1 : 0; }

void PlatformConfinedForceWalk(bool) {}
