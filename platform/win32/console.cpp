#include "platform/console.h"

#include <io.h>

#include <vector>

#include "platform/win32/win.h"

// Windows-1252, whatever code page the console or the process uses.
static constexpr UINT kLibraryCodePage = 1252;

void PlatformConsoleWrite(FILE* stream, const char* text, size_t length) {
  if (stream == nullptr || text == nullptr || length == 0) return;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  // Only a console takes wide characters; a file or a pipe keeps the bytes.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode) || length > 0x7FFFFFFF) {
    std::fwrite(text, 1, length, stream);
    return;
  }
  int count = MultiByteToWideChar(kLibraryCodePage, 0, text, static_cast<int>(length), nullptr, 0);
  std::vector<wchar_t> wide(count > 0 ? static_cast<size_t>(count) : 0);
  if (count <= 0 || MultiByteToWideChar(kLibraryCodePage, 0, text, static_cast<int>(length), wide.data(), count) != count) {
    std::fwrite(text, 1, length, stream);
    return;
  }
  std::fflush(stream);
  const wchar_t* next = wide.data();
  DWORD left = static_cast<DWORD>(count);
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(handle, next, left, &written, nullptr) || written == 0) break;
    next += written;
    left -= written;
  }
}
