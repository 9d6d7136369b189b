// The server's reading of requests: one session fed the input as a client's
// whole byte stream, over a served root that holds a text file, a binary
// file with a NUL in a line, a translation table and a directory.
//
// Checked on every input: the session ends with one of its end reasons,
// its files are all closed again (the shared count of open files is back
// at 0), and no descriptor of the process is left open (a leak of memory is
// LeakSanitizer's to find).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/confined.h"
#include "platform/process.h"
#include "server/session.h"

namespace {

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) std::abort();
}

// The served root of this process, removed again when the process ends.
struct FuzzRoot {
  std::filesystem::path path;
  PlatformRoot root;
  SessionShared shared;
  FuzzRoot() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() / ("vx-session-fuzz-" + std::to_string(random()));
    std::filesystem::create_directories(path / "etc" / "drivers");
    Write(path / "etc" / "services", "# Network services\nftp 21/tcp\nssh\t22/tcp  \n\nlast line");
    Write(path / "etc" / "bytes.bin", std::string("a\0b\nc\r\n\xFF", 9));
    Write(path / "etc" / "upper.tbl", "97:65 98:66\n");
    root = PlatformRootOpen(path.string().c_str());
    if (root == nullptr) std::abort();
    SessionSharedInit(&shared, root, 0);
  }
  ~FuzzRoot() {
    PlatformRootClose(root);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

SessionShared* Shared() {
  static FuzzRoot root;
  return &root.shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SessionShared* shared = Shared();
  static const int32_t handlesBefore = PlatformOpenHandleCount();
  auto* session = new Session;
  std::string replies;
  SessionInitBuffer(session, shared, reinterpret_cast<const char*>(data), size, &replies);
  int32_t end = SessionRun(session);
  if (end < SESSION_END_CLOSED || end > SESSION_END_STOPPED) std::abort();
  // A buffer never times out, fails or is shut down.
  if (end == SESSION_END_IDLE || end == SESSION_END_FAILED || end == SESSION_END_STOPPED) std::abort();
  for (const SessionFile& file : session->files)
    if (file.stream != nullptr || file.table != nullptr) std::abort();
  delete session;
  if (shared->openFiles.load() != 0) std::abort();
  if (PlatformOpenHandleCount() != handlesBefore) std::abort();
  return 0;
}
