// Helpers of the tool's tests: the columns and entry lines the tool is
// expected to write.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/services.h"
#include "tests/support/support.h"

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

// The names of the regular files in `directory`, in order: what a run left
// beside the services file.
std::vector<std::string> RegularFilesIn(const std::string& directory);
