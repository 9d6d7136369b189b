// Taking an entry back out of the services file: which lines go, that every
// other byte stays, the dry run, and the lock shared with the append.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tool/support.h"
#include "tool/services.h"

namespace {

TEST(MatchServiceEntryPort, Table) {
  struct Row {
    const char* line;
    int expected;
  } rows[] = {
      {"delta 5000/tcp\n", 1},
      {"Delta\t05000/TCP  # a comment\r\n", 1},
      {"  delta   5000 /tcp alias", 1},
      {"delta 5000/udp\n", 0},
      {"delta 600/tcp\n", 0},
      {"delta 50000/tcp\n", 0},
      {"delta 5000x/tcp\n", 0},
      {"delta /tcp\n", 0},
      {"delta 99999999999999999999/tcp\n", 0},
      {"# delta 5000/tcp\n", 0},
      {"deltax 5000/tcp\n", 0},
      {"delta 5000 # /tcp\n", 0},
      {"other 5000/tcp delta\n", 0},
  };
  for (const Row& row : rows) {
    std::string line = row.line;
    EXPECT_EQ(row.expected, MatchServiceEntryPort("delta", 5000, "tcp", line.data(), line.size())) << row.line;
  }
}

// Files before and after taking out delta 5000/tcp: line ends, a last line
// without its newline, the entry twice, with aliases, a comment that looks
// like it, the same name on another port, and a trailing Ctrl-Z.
TEST(RemoveServiceEntry, KeepsEveryOtherByte) {
  struct Row {
    const char* label;
    std::string before;
    std::string after;
    std::vector<int64_t> lines;
  } rows[] = {
      {"LF", "alpha 7/tcp\ndelta 5000/tcp\nbravo 9/udp\n", "alpha 7/tcp\nbravo 9/udp\n", {2}},
      {"CRLF", "alpha 7/tcp\r\ndelta 5000/tcp\r\nbravo 9/udp\r\n", "alpha 7/tcp\r\nbravo 9/udp\r\n", {2}},
      {"no final newline, entry last", "alpha 7/tcp\ndelta 5000/tcp", "alpha 7/tcp\n", {2}},
      {"no final newline, entry first", "delta 5000/tcp\nalpha 7/tcp", "alpha 7/tcp", {1}},
      {"twice", "delta 5000/tcp\nalpha 7/tcp\nDELTA   5000/TCP # again\n", "alpha 7/tcp\n", {1, 3}},
      {"aliases", "delta 5000/tcp d dd # note\nalpha 7/tcp\n", "alpha 7/tcp\n", {1}},
      {"comment that looks like it", "# delta 5000/tcp\n#delta 5000/tcp\n", "# delta 5000/tcp\n#delta 5000/tcp\n", {}},
      {"other port, other protocol", "delta 600/tcp\ndelta 5000/udp\n", "delta 600/tcp\ndelta 5000/udp\n", {}},
      {"trailing Ctrl-Z", "delta 5000/tcp\r\nalpha 7/tcp\r\n\x1A", "alpha 7/tcp\r\n\x1A", {1}},
      {"only the entry", "delta 5000/tcp\n", "", {1}},
      {"empty file", "", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    std::string path = dir.File("services");
    ASSERT_TRUE(WriteBytes(path, row.before));
    for (bool dryRun : {true, false}) {
      std::vector<ServicesLine> removed;
      std::string error;
      int result = RemoveServiceEntry(path.c_str(), "Delta", 5000, "TCP", dryRun, &removed, &error);
      EXPECT_EQ(row.lines.empty() ? SERVICES_NOT_PRESENT : SERVICES_REMOVED, result) << error;
      std::vector<int64_t> numbers;
      for (const ServicesLine& line : removed) {
        numbers.push_back(line.number);
        EXPECT_EQ(std::string::npos, line.text.find_first_of("\r\n")) << line.text;
      }
      EXPECT_EQ(row.lines, numbers);
      std::string bytes;
      ASSERT_TRUE(ReadBytes(path, &bytes));
      EXPECT_EQ(dryRun ? row.before : row.after, bytes) << (dryRun ? "dry run" : "update");
    }
    // Nothing but the file and its empty lock file is left in its
    // directory, and a second run finds nothing.
    EXPECT_EQ((std::vector<std::string>{"services", "services.lock"}), RegularFilesIn(dir.Path()));
    std::string lock;
    ASSERT_TRUE(ReadBytes(path + ".lock", &lock));
    EXPECT_EQ("", lock);
    std::vector<ServicesLine> removed;
    std::string error;
    EXPECT_EQ(SERVICES_NOT_PRESENT, RemoveServiceEntry(path.c_str(), "delta", 5000, "tcp", false, &removed, &error));
  }
}

// A path that is no regular file, or none, is an error and nothing changes.
TEST(RemoveServiceEntry, RefusesWhatItCannotUpdate) {
  TempDir dir;
  std::vector<ServicesLine> removed;
  std::string error;
  EXPECT_EQ(SERVICES_REMOVE_FAILED,
            RemoveServiceEntry(dir.File("missing").c_str(), "delta", 5000, "tcp", false, &removed, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(SERVICES_REMOVE_FAILED, RemoveServiceEntry(dir.Path().c_str(), "delta", 5000, "tcp", false, &removed, &error));
}

}  // namespace
