// StdioErrorLines on arbitrary bytes, as a hostile child (or the server
// behind ssh) may write them to its standard error. The input is copied into
// a buffer of exactly its size and the output checked against a guard
// byte, so ASan and the checks see any overrun; the text must be one clean
// line: no control character, no blank at either end or twice in a row, no
// longer than its room, made of the input's bytes (and the "..." of a cut).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/transports/stdio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  int cut = data[0] & 1;
  int32_t room = 1 + data[1] % 250;
  std::vector<char> raw(data + 2, data + size);
  std::vector<char> out(static_cast<size_t>(room) + 1, '\x5A');
  StdioErrorLines(raw.empty() ? nullptr : raw.data(), static_cast<int32_t>(raw.size()), cut, out.data(), room);
  if (out[static_cast<size_t>(room)] != '\x5A') std::abort();
  size_t n = std::strlen(out.data());
  if (n >= static_cast<size_t>(room)) std::abort();
  const char* text = out.data();
  bool dots = n >= 3 && std::memcmp(text, "...", 3) == 0;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == ' ' && (i == 0 || i + 1 == n || text[i - 1] == ' ')) std::abort();
    if (c != ' ' && !(dots && i < 3) && std::memchr(raw.data(), c, raw.size()) == nullptr) std::abort();
  }
  return 0;
}
