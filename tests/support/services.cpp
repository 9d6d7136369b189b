#include "tests/support/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/filelock.h"
#include "tool/options.h"

static void RemoveFile(std::string path);

// The location LocateServicesFile gives with VORNDEX_WINDIR set to
// `directory` (unset for null); the variable is put back as it was.
static std::string LocatedWith(const char* directory) {
  const char* before = std::getenv("VORNDEX_WINDIR");
  std::string saved = before != nullptr ? before : "";
  PlatformSetEnvironment("VORNDEX_WINDIR", directory);
  OptionsReset();
  std::string path = LocateServicesFile() ? servicesPath : "";
  PlatformSetEnvironment("VORNDEX_WINDIR", before != nullptr ? saved.c_str() : nullptr);
  OptionsReset();
  return path;
}

std::string SystemServicesPath() { return LocatedWith(nullptr); }

ServicesSandbox::ServicesSandbox() {
  path_ = LocatedWith(dir_.Path().c_str());
  variable_ = "VORNDEX_WINDIR=" + dir_.Path();
  environment_[0] = variable_.c_str();
  environment_[1] = nullptr;
  relocated_ = path_.compare(0, dir_.Path().size(), dir_.Path()) == 0;
  if (relocated_ || path_.empty()) return;
  turn_ = PlatformFileOpen((path_ + ".vx-test-lock").c_str(), "a");
  if (turn_ != nullptr && !PlatformFileLock(turn_)) {
    std::fclose(turn_);
    turn_ = nullptr;
  }
  // The system's own file: a copy saved by a run that died is put back
  // first, then the contents are saved for the destructor.
  std::string keep = path_ + ".vx-test-saved";
  std::string earlier;
  if (ReadBytes(keep, &earlier)) WriteBytes(path_, earlier);
  hadOriginal_ = ReadBytes(path_, &original_);
  if (hadOriginal_) WriteBytes(keep, original_);
  saved_ = true;
}

ServicesSandbox::~ServicesSandbox() {
  if (!saved_) return;
  if (hadOriginal_)
    WriteBytes(path_, original_);
  else
    RemoveFile(path_);
  RemoveFile(path_ + ".vx-test-saved");
  if (turn_ != nullptr) {
    PlatformFileUnlock(turn_);
    std::fclose(turn_);
  }
}

// A path both hosts' remove() accept: Windows takes slashes as well, and the
// POSIX layer turns backslashes into slashes anyway.
static void RemoveFile(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  std::remove(path.c_str());
}

void ServicesSandbox::Fill(const char* text) {
  if (text == nullptr)
    RemoveFile(path_);
  else
    WriteBytes(path_, OnDisk(text));
}

std::string ServicesSandbox::Bytes() const {
  std::string bytes;
  if (!ReadBytes(path_, &bytes)) return "<no file>";
  return bytes;
}
