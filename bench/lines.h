// The benchmarks' served file: numbered lines of a fixed length, so that
// every read can be checked against the line it must give.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/support.h"

inline std::string LineOf(int i) {
  return "line " + std::to_string(i) + " of the benchmark's file, long enough to matter\n";
}

// Writes lines 1 to `lines` to `path`; false when the file cannot be written.
inline bool WriteLines(const std::string& path, int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += LineOf(i);
  return WriteBytes(path, text);
}

// The served tree "srv" in `dir`, holding "lines.txt" of `lines` lines: its
// path, or empty when it cannot be made.
inline std::string ServeLines(const TempDir& dir, int lines) {
  std::string served = dir.File("srv");
  std::error_code failed;
  std::filesystem::create_directories(served, failed);
  return !failed && WriteLines(served + "/lines.txt", lines) ? served : std::string();
}
