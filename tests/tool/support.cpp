/*
 * Works out, by its own line-by-line reading, what the services tool should produce, so the tests
 * can compare against it. ColumnsOf cuts text at newlines into pieces of at most 1023 characters
 * and counts where names, slashes and "#" begin. It returns the position seen most often for each.
 * EntryLine builds the line that would be appended at those columns, and RegularFilesIn lists the
 * sorted names of the regular files in a directory.
 */
#include "tests/tool/support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/filelock.h"
#include "tool/options.h"

namespace fs = std::filesystem;

namespace {

// Up to 10 slots hold a position and its count, and the preset sits first with count 0. A new
// position that arrives once the slots are full is not counted at all. Best takes a slot only on a
// strictly greater count, so ties go to the preset and then to the position seen first.
struct Column {
  std::vector<std::pair<int32_t, int32_t>> slots;  // position, count; the preset first
  explicit Column(int32_t preset) { slots.push_back({preset, 0}); }
  void Count(int32_t position) {
    for (auto& slot : slots)
      if (slot.first == position) {
        ++slot.second;
        return;
      }
    if (slots.size() < 10) slots.push_back({position, 1});
  }
  int32_t Best() const {
    auto best = slots[0];
    for (const auto& slot : slots)
      if (slot.second > best.second) best = slot;
    return best.first;
  }
};

// The check against '\0' is needed because strchr also finds the string's terminator.
bool Blank(char c) { return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }

}  // namespace

DominantColumns ColumnsOf(const std::string& text) {
  Column name(0), slash(21), comment(52);
  size_t at = 0;
  while (at < text.size()) {
    size_t newline = text.find('\n', at);
    size_t end = newline == std::string::npos ? text.size() : newline + 1;
    // A line over 1023 characters is cut here, and its remainder is read as the next piece.
    if (end - at > 1023) end = at + 1023;
    std::string piece = text.substr(at, end - at);
    at = end;
    size_t first = 0;
    while (first < piece.size() && Blank(piece[first])) ++first;
    // Blank pieces and comment pieces count toward no column.
    if (first == piece.size() || piece[first] == '#') continue;
    name.Count(static_cast<int32_t>(first));
    size_t s = piece.find('/', first);
    if (s == std::string::npos) continue;
    slash.Count(static_cast<int32_t>(s));
    size_t h = piece.find('#', s);
    if (h != std::string::npos) comment.Count(static_cast<int32_t>(h));
  }
  return {name.Best(), slash.Best(), comment.Best()};
}

std::string EntryLine(const DominantColumns& columns, const std::string& name, int32_t port,
                      const std::string& protocol, const std::string& comment) {
  std::string line;
  // The line is filled with spaces up to the column. A line already at or past the column gets one
  // space, unless both the line and the column are empty. For example, with "delta" and a slash
  // column of 21, the port "5000" pads to 17, which puts "/" at 21.
  auto pad = [&line](int64_t column) {
    int64_t length = static_cast<int64_t>(line.size());
    if (length < column)
      line.append(static_cast<size_t>(column - length), ' ');
    else if (length > column || length > 0)
      line += ' ';
  };
  pad(columns.name);
  line += name;
  std::string portText = std::to_string(port);
  pad(columns.slash - static_cast<int64_t>(portText.size()));
  line += portText + "/" + protocol;
  if (!comment.empty()) {
    pad(columns.comment);
    line += "#" + comment;
  }
  line += "\n";
  // A line that one read of 1023 characters cannot take whole gives up the
  // columns: single blanks between the fields.
  if (line.size() > 1023 && (columns.name != 0 || columns.slash != 0 || columns.comment != 0))
    return EntryLine({0, 0, 0}, name, port, protocol, comment);
  return line;
}

std::vector<std::string> RegularFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  // The names are sorted afterwards, because directory_iterator gives no fixed order.
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
