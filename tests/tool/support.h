// Helpers of the tool's tests: sandboxes for the services file and the
// columns and entry lines the tool is expected to write.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.h"

// The services file that the tool run with Environment() will update. Where
// the host lets VORNDEX_WINDIR move the Windows directory, that is a file
// in a directory of its own; elsewhere it is the system's own services file,
// whose contents are saved first and put back when the sandbox goes (and put
// back by the next sandbox should a run die before that). Such sandboxes are
// taken one at a time by every process on the machine (test runs of other
// build directories share the system's file): a file lock beside the file
// is held for the sandbox's lifetime.
class ServicesSandbox {
 public:
  ServicesSandbox();
  ~ServicesSandbox();
  ServicesSandbox(const ServicesSandbox&) = delete;
  ServicesSandbox& operator=(const ServicesSandbox&) = delete;

  // The path as the tool composes it (for PlatformFileOpen and friends).
  const std::string& Path() const { return path_; }
  // True when the file lies in the sandbox's own directory.
  bool Relocated() const { return relocated_; }
  // The sandbox directory (where VORNDEX_WINDIR points).
  const std::string& Directory() const { return dir_.Path(); }
  // "VORNDEX_WINDIR=<directory>", ended by a null pointer.
  const char* const* Environment() const { return environment_; }

  // Puts `text` (with "\n" line ends, written as the host writes text) into
  // the file; with null, removes the file.
  void Fill(const char* text);
  std::string Bytes() const;

 private:
  TempDir dir_;
  std::string path_;
  std::string variable_;
  const char* environment_[2];
  FILE* turn_ = nullptr;  // holds the lock on the system file's turn
  bool relocated_ = false;
  bool saved_ = false;
  bool hadOriginal_ = false;
  std::string original_;
};

// The services file the system itself uses (the location with no
// relocation variable set).
std::string SystemServicesPath();

// The columns a services file's lines use most often, worked out here from
// the text (lines split at "\n", each read in pieces of at most 1023
// characters): name, "/" and "#" columns.
struct DominantColumns {
  int32_t name;
  int32_t slash;
  int32_t comment;
};
DominantColumns ColumnsOf(const std::string& text);

// The entry line the tool appends for the given values and columns, "\n"
// included; the columns give way to single blanks when the aligned line
// would be longer than one read of 1023 characters.
std::string EntryLine(const DominantColumns& columns, const std::string& name, int32_t port,
                      const std::string& protocol, const std::string& comment);
