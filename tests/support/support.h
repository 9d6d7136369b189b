// Helpers every test suite shares: files as bytes, the host's text line end,
// temporary directories, runs of programs, and the test binary's own peers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

// Starts and ends threads many at a time, once per process, so that the
// threads runtime makes now what it keeps for the rest of the process: on
// Windows it sets up on its first thread, and each of its own locks makes
// an event the first time two threads meet on it (a crowd of starts and
// ends makes them meet). A test that counts handles counts after this.
void SettleThreadsRuntime();

// What was opened and what was closed since `before` (a
// PlatformOpenHandleList), for the message of a test whose handle count
// differs: "opened: 0x1c File; closed: none".
std::string HandlesChangedSince(const std::vector<std::string>& before);

// The whole file, or false when it cannot be opened or read.
bool ReadBytes(const std::string& path, std::string* bytes);
bool WriteBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// What a "\n" written in text mode becomes on disk on this host, and a text
// with every "\n" turned into that.
const std::string& HostLineEnd();
std::string OnDisk(const std::string& text);

// A fresh, empty directory of its own under the temporary directory; gone
// with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const char* name) const;

 private:
  std::string path_;
};

// Runs `program` with `arguments` (not counting its own name) and the given
// environment additions (may be null); the result of the run, exit code -1
// when it could not be started.
PlatformProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                 const char* const* environment = nullptr);

// Several runs started together: all are started, then `started` is called
// (may be empty), then they are waited for.
std::vector<PlatformProcessResult> RunTogether(const std::string& program,
                                               const std::vector<std::vector<std::string>>& argumentLists,
                                               const char* const* environment = nullptr,
                                               const std::function<void()>& started = {});
