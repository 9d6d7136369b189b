#include "platform/file.h"

#include <errno.h>
#include <io.h>

#include "platform/win32/win.h"

FILE* PlatformFileOpen(const char* path, const char* mode) { return std::fopen(path, mode); }

static HANDLE FileHandle(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

// Opening never waits on Windows: a pipe end that is busy fails at once and
// a device opens or fails. What was opened is judged afterwards.
FILE* PlatformFileOpenRegular(const char* path, const char* mode) {
  FILE* file = PlatformFileOpen(path, mode);
  if (file == nullptr) return nullptr;
  HANDLE handle = FileHandle(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    std::fclose(file);
    errno = EINVAL;
    return nullptr;
  }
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
