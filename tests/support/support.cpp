/*
 * Implements the shared test helpers: byte-exact file reads and writes through PlatformFileOpen, a
 * probe of what a text-mode newline becomes on disk, self-removing temporary directories with
 * random names, program runs that start every process before waiting on any, a diff of open-handle
 * lists, and a warm-up of the threads runtime. HostLineEnd and SettleThreadsRuntime keep their
 * result in a function-local static, so their work happens on the first call only.
 */
#include "tests/support/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/file.h"

namespace fs = std::filesystem;

bool ReadBytes(const std::string& path, std::string* bytes) {
  FILE* file = PlatformFileOpen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes->append(chunk, got);
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* file = PlatformFileOpen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // The file is closed even after a short write, and a failing fclose also yields false, because
  // buffered bytes may only reach the file at close.
  return std::fclose(file) == 0 && ok;
}

bool FileExists(const std::string& path) {
  FILE* file = PlatformFileOpen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

const std::string& HostLineEnd() {
  // Writes "\n" in text mode and reads it back in binary; a host that translates yields "\r\n". If
  // the probe cannot be created or reads back empty, "\n" is assumed.
  static const std::string lineEnd = [] {
    TempDir dir;
    std::string probe = dir.File("line-end");
    FILE* file = PlatformFileOpen(probe.c_str(), "w");
    if (file == nullptr) return std::string("\n");
    std::fputs("\n", file);
    std::fclose(file);
    std::string bytes;
    ReadBytes(probe, &bytes);
    return bytes.empty() ? std::string("\n") : bytes;
  }();
  return lineEnd;
}

std::string OnDisk(const std::string& text) {
  if (HostLineEnd() == "\n") return text;
  std::string disk;
  // Each '\n' becomes the host line end, e.g. "a\nb" turns into "a\r\nb" when that end is "\r\n".
  for (char c : text) {
    if (c == '\n')
      disk += HostLineEnd();
    else
      disk += c;
  }
  return disk;
}

TempDir::TempDir() {
  std::random_device random;
  std::error_code error;
  // create_directory reports false for a name that already exists, so the loop draws another
  // random name until it makes a fresh directory.
  for (;;) {
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "vx-test-%08x", static_cast<unsigned>(random()));
    fs::path candidate = fs::temp_directory_path() / leaf;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, which keeps the destructor from
  // throwing.
  fs::remove_all(path_, error);
}

std::string TempDir::File(const char* name) const { return (fs::path(path_) / name).string(); }

static PlatformProcess Start(const std::string& program, const std::vector<std::string>& arguments,
                             const char* const* environment) {
  // argv holds the program's own name first and ends in nullptr; its pointers stay valid because
  // program and arguments outlive the start call.
  std::vector<const char*> argv;
  argv.push_back(program.c_str());
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return PlatformProcessStart(program.c_str(), argv.data(), environment);
}

static PlatformProcessResult Finish(PlatformProcess process) {
  // The exit code starts at -1 and is forced back to -1 when the wait fails, so a run that never
  // completed never reads as success.
  PlatformProcessResult result{-1, "", "", 0};
  if (process == nullptr) {
    result.errors = "could not be started";
    return result;
  }
  if (!PlatformProcessWait(process, &result)) result.exitCode = -1;
  return result;
}

PlatformProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                 const char* const* environment) {
  return Finish(Start(program, arguments, environment));
}

std::vector<PlatformProcessResult> RunTogether(const std::string& program,
                                               const std::vector<std::vector<std::string>>& argumentLists,
                                               const char* const* environment,
                                               const std::function<void()>& started) {
  std::vector<PlatformProcess> running;
  // Every process is started before any is waited on, and results come back in the order of
  // argumentLists.
  for (const auto& arguments : argumentLists) running.push_back(Start(program, arguments, environment));
  if (started) started();
  std::vector<PlatformProcessResult> results;
  for (PlatformProcess process : running) results.push_back(Finish(process));
  return results;
}

std::string HandlesChangedSince(const std::vector<std::string>& before) {
  std::vector<std::string> now = PlatformOpenHandleList();
  // Lists entries of `in` absent from `from`: with before {A, B} and now {B, C}, the result is
  // "opened: C; closed: A".
  auto missingFrom = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::string list;
    for (const std::string& entry : in)
      if (std::find(from.begin(), from.end(), entry) == from.end()) list += (list.empty() ? "" : ", ") + entry;
    return list.empty() ? std::string("none") : list;
  };
  return "opened: " + missingFrom(before, now) + "; closed: " + missingFrom(now, before);
}

void SettleThreadsRuntime() {
  static const bool settled = [] {
    // Threads that end at once, some at start and some after a little
    // work, while the main thread starts and joins others.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::thread> crowd;
      for (int i = 0; i < 8; ++i)
        crowd.emplace_back([i, round] {
          volatile long work = 0;
          // (i + round) % 4 gives 0, 5000, 10000 or 15000 iterations, so some threads end at once;
          // volatile keeps the loop from being dropped.
          for (long n = 0; n < (i + round) % 4 * 5000; ++n) work = work + 1;
        });
      for (std::thread& thread : crowd) thread.join();
    }
    return true;
  }();
  (void)settled;
}
