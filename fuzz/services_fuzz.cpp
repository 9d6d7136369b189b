// The services file update on an arbitrary file with arbitrary option
// values. The input is the name, the port text, the protocol and the
// comment, each ended by a NUL byte, then the file's bytes (fields missing
// at the end are empty). The values reach AddServiceEntry as the command
// line leaves them: cut to 255 characters, quotes dropped, the name, port
// and protocol lower-cased, the port read as strtol reads it.
//
// Checked on every input: the original bytes are a prefix of the result; at
// most one line is added (after a newline when the file's last line lacked
// one), and it ends in its newline; a line is added only for a name and a
// protocol that are single words (no white space, no "#"); a second run with
// the same values changes nothing when both are of at most 127 characters,
// the part of a word the matcher compares.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "runtime/strings.h"
#include "tool/options.h"
#include "tool/services.h"

namespace {

// The services file of this process, removed again when the process ends.
struct FuzzPath {
  std::string path;
  FuzzPath() {
    std::random_device random;
    path = (std::filesystem::temp_directory_path() / ("vx-services-fuzz-" + std::to_string(random()))).string();
  }
  ~FuzzPath() { std::remove(path.c_str()); }
};

const std::string& FuzzFile() {
  static const FuzzPath file;
  return file.path;
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, got);
  std::fclose(file);
  return bytes;
}

// The next NUL-ended field of the input, or the rest when no NUL is left.
std::string Field(const uint8_t** data, size_t* size) {
  const void* nul = std::memchr(*data, 0, *size);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - *data) : *size;
  std::string field(reinterpret_cast<const char*>(*data), length);
  size_t taken = nul != nullptr ? length + 1 : length;
  *data += taken;
  *size -= taken;
  return field;
}

// One word: not empty, and no white space or "#" in it.
bool OneWord(const char* text) {
  size_t n = std::strlen(text);
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::strchr(" \t\n\v\f\r#", text[i]) != nullptr) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  char name[OPTION_VALUE_SIZE], portText[OPTION_VALUE_SIZE], protocol[OPTION_VALUE_SIZE],
      comment[OPTION_VALUE_SIZE];
  char* values[] = {name, portText, protocol, comment};
  for (char* value : values) {
    std::string field = Field(&data, &size);
    CopyOptionValue(value, OPTION_VALUE_SIZE, field.c_str(), SQL_NTS);
    if (value != comment) LowerCaseValue(value, SQL_NTS);
  }
  long wide = std::strtol(portText, nullptr, 10);
  int32_t port = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);

  const std::string original(reinterpret_cast<const char*>(data), size);
  std::FILE* file = std::fopen(FuzzFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (std::fwrite(original.data(), 1, original.size(), file) != original.size()) std::abort();
  std::fclose(file);

  if (AddServiceEntry(FuzzFile().c_str(), name, port, protocol, comment) != 0) std::abort();
  const std::string once = ReadAll(FuzzFile());
  if (once.compare(0, original.size(), original) != 0 || once.size() < original.size()) std::abort();
  std::string added = once.substr(original.size());
  if (!added.empty()) {
    bool lastOpen = !original.empty() && original.back() != '\n';
    if (lastOpen) {
      if (added[0] != '\n') std::abort();
      added.erase(0, 1);
    }
    // One line: its only newline is its last byte, and one read takes it.
    if (added.empty() || added.back() != '\n' || added.find('\n') != added.size() - 1) std::abort();
    if (added.size() > SERVICES_READ_SIZE - 1) std::abort();
    if (added.find('\r') != std::string::npos || added.find('\x1A') != std::string::npos) std::abort();
    if (!OneWord(name) || !OneWord(protocol)) std::abort();
  }

  if (OneWord(name) && OneWord(protocol) && std::strlen(name) <= SERVICES_WORD_MAX &&
      std::strlen(protocol) <= SERVICES_WORD_MAX) {
    if (AddServiceEntry(FuzzFile().c_str(), name, port, protocol, comment) != 0) std::abort();
    if (ReadAll(FuzzFile()) != once) std::abort();
  }
  return 0;
}
