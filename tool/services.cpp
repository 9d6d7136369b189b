#include "tool/services.h"

#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/filelock.h"
#include "runtime/strings.h"

namespace {

inline bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The word at `p` (up to white space, "#" or `end`), lower-cased and cut to
// its first 127 characters, compared with `expected`. The position after the
// word when they are equal, null otherwise.
const char* MatchWord(const char* p, const char* end, const char* expected) {
  int32_t kept = 0;
  for (; p < end && !IsBlank(*p) && *p != '#'; ++p) {
    if (kept == SERVICES_WORD_MAX) continue;
    if (expected[kept] == '\0' || Lower(*p) != expected[kept]) return nullptr;
    ++kept;
  }
  return expected[kept] == '\0' ? p : nullptr;
}

int MatchSpan(const char* name, const char* protocol, const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  if (p == end || *p == '#') return 0;
  p = MatchWord(p, end, name);
  if (p == nullptr || p == end || *p == '#') return 0;
  while (p < end && *p != '/' && *p != '#') ++p;
  if (p == end || *p == '#') return 0;
  return MatchWord(p + 1, end, protocol) != nullptr ? 1 : 0;
}

// Hands the file out in the pieces that reads of at most 1023 characters
// give: up to and including a newline, or 1023 characters of a longer line,
// or what is left at the end. The file is taken in large blocks, so a piece
// costs no call into the C library of its own.
struct PieceReader {
  FILE* file;
  size_t start;
  size_t end;
  bool atEnd;
  char block[32768];
};

// The next piece, or false at the end of the file or at a read error.
bool NextPiece(PieceReader* reader, const char** piece, size_t* length) {
  constexpr size_t kMaxPiece = SERVICES_READ_SIZE - 1;
  for (;;) {
    size_t available = reader->end - reader->start;
    const char* first = reader->block + reader->start;
    size_t window = available < kMaxPiece ? available : kMaxPiece;
    const void* newline = std::memchr(first, '\n', window);
    size_t taken = 0;
    if (newline != nullptr) {
      taken = static_cast<size_t>(static_cast<const char*>(newline) - first) + 1;
    } else if (available >= kMaxPiece) {
      taken = kMaxPiece;
    } else if (reader->atEnd) {
      if (available == 0) return false;
      taken = available;
    }
    if (taken > 0) {
      *piece = first;
      *length = taken;
      reader->start += taken;
      return true;
    }
    std::memmove(reader->block, first, available);
    reader->start = 0;
    reader->end = available;
    size_t got = std::fread(reader->block + available, 1, sizeof reader->block - available, reader->file);
    reader->end += got;
    if (got == 0) reader->atEnd = true;
  }
}

// Appends as much of `text` as fits in `size` bytes, NUL included.
void AppendText(char* line, int32_t size, const char* text) {
  StrAppend(nullptr, line, size, SQL_NTS, text, SQL_NTS);
}

}  // namespace

void ColumnStatsInit(ColumnStats* stats, int32_t preset) {
  std::memset(stats, 0, sizeof *stats);
  stats->slotsUsed = 1;
  stats->positions[0] = preset;
}

void CountColumn(ColumnStats* stats, int32_t position) {
  for (int32_t slot = 0; slot < stats->slotsUsed; ++slot) {
    if (stats->positions[slot] == position) {
      ++stats->counts[slot];
      return;
    }
  }
  if (stats->slotsUsed < SERVICES_COLUMN_SLOTS) {
    stats->positions[stats->slotsUsed] = position;
    stats->counts[stats->slotsUsed] = 1;
    ++stats->slotsUsed;
  }
}

int32_t MostFrequentColumn(const ColumnStats* stats) {
  if (stats->slotsUsed <= 0) return 0;
  int32_t best = 0;
  for (int32_t slot = 1; slot < stats->slotsUsed && slot < SERVICES_COLUMN_SLOTS; ++slot)
    if (stats->counts[slot] > stats->counts[best]) best = slot;
  return stats->positions[best];
}

void PadToColumn(char* line, int32_t lineSize, int32_t column) {
  if (line == nullptr || lineSize <= 0) return;
  int64_t length = static_cast<int64_t>(std::strlen(line));
  int64_t target = length < column ? column : (length > column || length > 0) ? length + 1 : length;
  if (target > lineSize - 1) target = lineSize - 1;
  if (target <= length) return;
  std::memset(line + length, ' ', static_cast<size_t>(target - length));
  line[target] = '\0';
}

int MatchServiceEntry(const char* name, const char* protocol, const char* line) {
  if (line == nullptr) return 0;
  return MatchSpan(name != nullptr ? name : "", protocol != nullptr ? protocol : "", line, line + std::strlen(line));
}

namespace {

// A byte that ends or splits a line for some reader of the file: newline,
// carriage return, and Ctrl-Z, at which text-mode reading on Windows stops.
bool HasLineBreak(const char* text) { return std::strpbrk(text, "\n\r\x1A") != nullptr; }

// Builds the entry line (newline included) into `line` of SERVICES_LINE_SIZE
// bytes, each field at its column when there is room.
void BuildEntryLine(char* line, int32_t nameAt, int32_t slashAt, int32_t commentAt, const char* name,
                    const char* portText, const char* protocol, const char* comment) {
  const int32_t room = SERVICES_LINE_SIZE - 1;  // one byte kept for the newline
  line[0] = '\0';
  PadToColumn(line, room, nameAt);
  if (StrLenTrim(name, SQL_NTS) > 0) AppendText(line, room, name);
  PadToColumn(line, room, slashAt - static_cast<int32_t>(std::strlen(portText)));
  AppendText(line, room, portText);
  AppendText(line, room, "/");
  if (StrLenTrim(protocol, SQL_NTS) > 0) AppendText(line, room, protocol);
  if (StrLenTrim(comment, SQL_NTS) > 0) {
    PadToColumn(line, room, commentAt);
    AppendText(line, room, "#");
    AppendText(line, room, comment);
  }
  AppendText(line, SERVICES_LINE_SIZE, "\n");
}

}  // namespace

int32_t ServicesCheckValues(const char* name, int32_t port, const char* protocol, const char* comment) {
  // The tool runs elevated on text that installers pass through: a value
  // that would put a second line into the file, or a port that readers of
  // the file take for another one, is refused before the file is touched.
  if (HasLineBreak(name != nullptr ? name : "") || HasLineBreak(protocol != nullptr ? protocol : "") ||
      HasLineBreak(comment != nullptr ? comment : ""))
    return SERVICES_BAD_VALUE;
  if (port < SERVICES_PORT_MIN || port > SERVICES_PORT_MAX) return SERVICES_BAD_PORT;
  return SERVICES_APPEND;
}

void ServicesPlanEntry(FILE* file, const char* name, int32_t port, const char* protocol, const char* comment,
                       ServicesPlan* plan) {
  if (name == nullptr) name = "";
  if (protocol == nullptr) protocol = "";
  if (comment == nullptr) comment = "";
  std::memset(plan, 0, sizeof *plan);
  ColumnStatsInit(&plan->nameColumn, SERVICES_NAME_PRESET);
  ColumnStatsInit(&plan->slashColumn, SERVICES_SLASH_PRESET);
  ColumnStatsInit(&plan->commentColumn, SERVICES_COMMENT_PRESET);
  plan->outcome = ServicesCheckValues(name, port, protocol, comment);
  if (plan->outcome != SERVICES_APPEND) return;

  PieceReader reader;
  reader.file = file;
  reader.start = reader.end = 0;
  reader.atEnd = false;
  bool anyRead = false;
  bool lastOpen = false;  // the last piece is not empty and lacks its newline
  int32_t lineNumber = 1;
  const char* piece = nullptr;
  size_t length = 0;
  while (NextPiece(&reader, &piece, &length)) {
    anyRead = true;
    lastOpen = piece[length - 1] != '\n';
    const char* end = piece + length;
    if (MatchSpan(name, protocol, piece, end)) {
      plan->outcome = SERVICES_PRESENT;
      plan->presentLine = lineNumber;
      return;
    }
    if (!lastOpen) ++lineNumber;
    const char* p = piece;
    while (p < end && IsBlank(*p)) ++p;
    if (p == end || *p == '#') continue;
    CountColumn(&plan->nameColumn, static_cast<int32_t>(p - piece));
    // A "/" inside a comment counts when the line has no other.
    const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
    if (slash == nullptr) continue;
    CountColumn(&plan->slashColumn, static_cast<int32_t>(slash - piece));
    const char* hash = static_cast<const char*>(std::memchr(slash, '#', static_cast<size_t>(end - slash)));
    if (hash != nullptr) CountColumn(&plan->commentColumn, static_cast<int32_t>(hash - piece));
  }
  if (std::ferror(file)) {
    plan->outcome = SERVICES_READ_ERROR;
    return;
  }
  // A line after the point where text-mode reading stops would never be
  // seen again, and each run would add it once more.
  if (PlatformFileTextEndsEarly(file)) {
    plan->outcome = SERVICES_TEXT_ENDS_EARLY;
    return;
  }

  char portText[SERVICES_PORT_SIZE];
  StrFormat(portText, sizeof portText, "%d", port);
  plan->nameAt = MostFrequentColumn(&plan->nameColumn);
  plan->slashAt = MostFrequentColumn(&plan->slashColumn);
  plan->commentAt = MostFrequentColumn(&plan->commentColumn);
  plan->aligned = 1;
  BuildEntryLine(plan->line, plan->nameAt, plan->slashAt, plan->commentAt, name, portText, protocol, comment);
  // The line must come back whole in one read, or its "/" and protocol fall
  // into a piece of their own and the entry is never found again: aligned
  // columns far to the right give way to single blanks between the fields.
  if (std::strlen(plan->line) > SERVICES_READ_SIZE - 1) {
    plan->aligned = 0;
    BuildEntryLine(plan->line, 0, 0, 0, name, portText, protocol, comment);
  }
  if (std::strlen(plan->line) > SERVICES_READ_SIZE - 1) {
    plan->outcome = SERVICES_LINE_TOO_LONG;
    plan->line[0] = '\0';
    return;
  }
  plan->newlineFirst = (anyRead && lastOpen) ? 1 : 0;
}

int AddServiceEntry(const char* path, const char* name, int32_t port, const char* protocol, const char* comment) {
  if (ServicesCheckValues(name, port, protocol, comment) != SERVICES_APPEND) return 0;
  // Regular files only: a FIFO or a device in the file's place would keep
  // the run waiting or reading for ever.
  FILE* file = PlatformFileOpenRegular(path, "r+");
  if (file == nullptr) return 0;
  // Installers run in parallel: the check and the append are one step among
  // all runs of the tool, or two runs with the same entry would both add it.
  // Any reader of the file can hold the same lock, so the wait is bounded;
  // without the lock nothing is written.
  if (!PlatformFileLockWithin(file, SERVICES_LOCK_WAIT_MS)) {
    std::fclose(file);
    return 0;
  }
  ServicesPlan plan;
  ServicesPlanEntry(file, name, port, protocol, comment, &plan);
  if (plan.outcome == SERVICES_APPEND) {
    // out[0] is the newline that goes first when the file's last line lacks
    // one; the entry line follows it.
    char out[1 + SERVICES_LINE_SIZE];
    out[0] = '\n';
    std::memcpy(out + 1, plan.line, std::strlen(plan.line) + 1);
    const char* text = plan.newlineFirst ? out : out + 1;
    // All or nothing: a line cut short by a full disk or a size limit would
    // be taken for an entry by the next run, and the next writer's line
    // would be glued to it.
    PlatformFileAppend(file, text, std::strlen(text));
  }
  PlatformFileUnlock(file);
  std::fclose(file);
  return 0;
}
