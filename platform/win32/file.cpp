#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win.h"

std::string PlatformFileHostPath(const char* path) { return path != nullptr ? path : ""; }

FILE* PlatformFileOpen(const char* path, const char* mode) { return std::fopen(path, mode); }

// How long a replace waits for readers that hold the old file open.
static constexpr DWORD kReplaceWaitMs = 5000;

static HANDLE FileHandle(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

// The errno value closest to a Windows error code.
static int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
  }
}

// Opening never waits on Windows: a pipe end that is busy fails at once and
// a device opens or fails. What was opened is judged afterwards. The file
// is shared for deletion, so that no handle of ours refuses by its sharing
// the rename that replaces the file (PlatformFileReplace still waits until
// other handles are closed).
FILE* PlatformFileOpenRegular(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  DWORD access = 0, disposition = 0;
  int flags = std::strchr(mode, 'b') != nullptr ? _O_BINARY : _O_TEXT;
  switch (mode[0]) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= plus ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      flags |= plus ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags |= (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    errno = EINVAL;
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, mode);
  if (file == nullptr) _close(fd);
  return file;
}

int PlatformFileAppend(FILE* file, const char* text, size_t length) {
  if (file == nullptr || (text == nullptr && length > 0)) {
    errno = EINVAL;
    return 0;
  }
  if (std::fflush(file) != 0) return 0;
  int fd = _fileno(file);
  __int64 before = _lseeki64(fd, 0, SEEK_END);
  if (before < 0) return 0;
  // _write turns each "\n" into "\r\n" on a text-mode descriptor and
  // answers with the count of source bytes it took.
  bool whole = true;
  while (length > 0) {
    unsigned int part = length > 0x10000000u ? 0x10000000u : static_cast<unsigned int>(length);
    int written = _write(fd, text, part);
    if (written <= 0) {
      whole = false;
      break;
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
  if (whole && !FlushFileBuffers(FileHandle(file))) whole = false;
  if (!whole) {
    int saved = errno;
    _chsize_s(fd, before);
    errno = saved;
  }
  return whole ? 1 : 0;
}

int PlatformFileTextEndsEarly(FILE* file) {
  if (file == nullptr) return 0;
  HANDLE handle = FileHandle(file);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  // Read through the handle at explicit offsets, so the stream's position
  // and its buffer stay as they are.
  char block[32768];
  ULONGLONG offset = 0;
  for (;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, block, sizeof block, &got, &at) || got == 0) return 0;
    for (DWORD i = 0; i < got; ++i)
      if (block[i] == '\x1A') return 1;
    offset += got;
  }
}

// The volume and file index that tell one file from another.
static bool Identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, info) != 0;
}

int PlatformFileIsAtPath(FILE* file, const char* path) {
  if (file == nullptr || path == nullptr) return 0;
  BY_HANDLE_FILE_INFORMATION opened, named;
  if (!Identity(FileHandle(file), &opened)) return 0;
  HANDLE probe = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  bool same = Identity(probe, &named) && opened.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
              opened.nFileIndexHigh == named.nFileIndexHigh && opened.nFileIndexLow == named.nFileIndexLow;
  if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
  return same ? 1 : 0;
}

// The old file's access rules go to its successor: its DACL, as it stands
// (inherited entries included), and its hidden, system and archive marks. A
// volume that keeps no security (FAT) has no DACL to give.
static bool TakeOverAccess(const char* path, const char* temporary, DWORD* error) {
  std::vector<char> descriptor(1024);
  DWORD needed = 0;
  bool secured = true;
  while (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, descriptor.data(), static_cast<DWORD>(descriptor.size()),
                           &needed)) {
    *error = GetLastError();
    if (*error == ERROR_INSUFFICIENT_BUFFER && needed > descriptor.size()) {
      descriptor.resize(needed);
      continue;
    }
    if (*error != ERROR_NOT_SUPPORTED && *error != ERROR_INVALID_FUNCTION) return false;
    secured = false;
    break;
  }
  if (secured && !SetFileSecurityA(temporary, DACL_SECURITY_INFORMATION, descriptor.data())) {
    *error = GetLastError();
    return false;
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = GetLastError();
    return false;
  }
  attributes &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if (attributes != 0 && !SetFileAttributesA(temporary, attributes)) {
    *error = GetLastError();
    return false;
  }
  return true;
}

int PlatformFileReplace(FILE* file, const char* path, const char* bytes, size_t length) {
  if (file == nullptr || path == nullptr || (bytes == nullptr && length > 0)) {
    if (file != nullptr) std::fclose(file);
    errno = EINVAL;
    return 0;
  }
  std::string target = path;
  size_t cut = target.find_last_of("\\/");
  std::string directory = cut == std::string::npos ? "." : target.substr(0, cut + 1);
  char temporary[MAX_PATH];
  // A unique name, the file made empty by the call.
  if (GetTempFileNameA(directory.c_str(), "vx", 0, temporary) == 0) {
    errno = ErrnoOf(GetLastError());
    std::fclose(file);
    return 0;
  }
  HANDLE handle = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool done = handle != INVALID_HANDLE_VALUE;
  while (done && length > 0) {
    DWORD part = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
    DWORD written = 0;
    done = WriteFile(handle, bytes, part, &written, nullptr) && written > 0;
    bytes += written;
    length -= written;
  }
  if (done) done = FlushFileBuffers(handle) != 0;
  DWORD error = GetLastError();
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (done) done = TakeOverAccess(path, temporary, &error);
  // One rename puts the new file in the old one's place: the path names the
  // whole old file or the whole new one at every moment. (ReplaceFile moves
  // the old file aside first where it runs in steps, and a run killed
  // between them leaves no file at the path.) No file that is open
  // anywhere can be renamed over, this process's own handle included, so
  // that one goes first; the caller's lock file keeps other runs out, and
  // a reader that holds the file for a moment is waited out.
  std::fclose(file);
  DWORD waited = 0, pause = 5;
  while (done && !MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || waited >= kReplaceWaitMs) {
      done = false;
      break;
    }
    Sleep(pause);
    waited += pause;
    pause = pause < 50 ? pause * 2 : 50;
  }
  if (!done) {
    DeleteFileA(temporary);
    errno = ErrnoOf(error);
    return 0;
  }
  return 1;
}
