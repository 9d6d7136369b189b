#include "tool/services.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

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

// The services file open under the locks that keep runs of register-service
// and RemoveServiceEntry apart.
struct LockedFile {
  FILE* file;
  FILE* guard;     // the lock file's stream; null when it could not be opened
  int guardError;  // errno of that failure
};

// Opens the file at `path` with `mode` and takes, within
// SERVICES_LOCK_WAIT_MS, first the lock of the lock file beside it, then the
// file's own lock.
//
// RemoveServiceEntry puts a new file in the old one's place, and a lock held
// on the old file does not pass to the new one. Nor is the path always
// filled while a new file goes in: another program's replace may move the
// old file aside before it moves the new one in. So the lock that orders
// the runs is held on a file that is never replaced: SERVICES_LOCK_SUFFIX
// added to the services file's name, made by the first run that needs it
// and left there (removing it would let a run lock a file no other run can
// find). It is made only beside a services file that exists.
//
// While it waits for the lock file's lock, a run does not hold the services
// file open: a replace renames over no file that is open on Windows.
//
// The file's own lock stays, for readers that lock the services file itself
// and for runs whose directory takes no lock file from them (a directory
// they may not write to; such a run cannot replace the file either). Under
// it, a file replaced while the run waited is no longer the one at the path:
// the path is looked at again once the lock is held, and the new file opened
// and locked in its place.
//
// The file is null when it cannot be opened (errno says why) or a lock is
// not had in time (errno EAGAIN); nothing is held then.
LockedFile OpenLocked(const char* path, const char* mode) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERVICES_LOCK_WAIT_MS);
  auto left = [&deadline] {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return rest.count() > 0 ? static_cast<int32_t>(rest.count()) : 0;
  };
  LockedFile locked{nullptr, nullptr, 0};
  // Regular files only: a FIFO or a device in the file's place would keep
  // the run waiting or reading for ever.
  FILE* file = PlatformFileOpenRegular(path, mode);
  // A file missing now may be in the middle of a replace: where a lock
  // file is there already, the path is looked at again under its lock.
  bool missing = file == nullptr && errno == ENOENT;
  if (file == nullptr && !missing) return locked;
  std::string guardPath = std::string(path) + SERVICES_LOCK_SUFFIX;
  locked.guard = PlatformFileOpenRegular(guardPath.c_str(), missing ? "rb" : "ab");
  if (locked.guard == nullptr) locked.guardError = errno;
  if (missing && locked.guard == nullptr) {
    errno = ENOENT;
    return locked;
  }
  if (locked.guard != nullptr) {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    if (!PlatformFileLockWithin(locked.guard, left())) {
      std::fclose(locked.guard);
      errno = EAGAIN;
      return LockedFile{nullptr, nullptr, 0};
    }
  }
  for (;;) {
    if (file == nullptr) file = PlatformFileOpenRegular(path, mode);
    if (file == nullptr) break;
    if (PlatformFileLockWithin(file, left())) {
      if (PlatformFileIsAtPath(file, path)) {
        locked.file = file;
        return locked;
      }
      PlatformFileUnlock(file);
    }
    std::fclose(file);
    file = nullptr;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EAGAIN;
      break;
    }
  }
  int saved = errno;
  if (locked.guard != nullptr) {
    PlatformFileUnlock(locked.guard);
    std::fclose(locked.guard);
  }
  errno = saved;
  return LockedFile{nullptr, nullptr, 0};
}

// Gives up both locks and closes both files.
void CloseLocked(LockedFile* locked) {
  if (locked->file != nullptr) {
    PlatformFileUnlock(locked->file);
    std::fclose(locked->file);
  }
  if (locked->guard != nullptr) {
    PlatformFileUnlock(locked->guard);
    std::fclose(locked->guard);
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

char ServicesWordBreak(const char* value) {
  for (const char* p = value != nullptr ? value : ""; *p != '\0'; ++p)
    if (IsBlank(*p) || *p == '#') return *p;
  return '\0';
}

int32_t ServicesCheckValues(const char* name, int32_t port, const char* protocol, const char* comment) {
  if (name == nullptr) name = "";
  if (protocol == nullptr) protocol = "";
  if (comment == nullptr) comment = "";
  // The tool runs elevated on text that installers pass through: a value
  // that would put a second line into the file, or a port that readers of
  // the file take for another one, is refused before the file is touched.
  if (HasLineBreak(name) || HasLineBreak(protocol) || HasLineBreak(comment)) return SERVICES_BAD_VALUE;
  // Nor is a line written that no reader can take for the entry asked for:
  // without a name or a protocol, or with one that its readers (the
  // matcher here among them) end at a blank, a tab or a "#". Such a line is
  // never recognised again, so each run would append it once more.
  if (StrLenTrim(name, SQL_NTS) <= 0) return SERVICES_NAME_EMPTY;
  if (ServicesWordBreak(name) != '\0') return SERVICES_NAME_SPLIT;
  if (StrLenTrim(protocol, SQL_NTS) <= 0) return SERVICES_PROTOCOL_EMPTY;
  if (ServicesWordBreak(protocol) != '\0') return SERVICES_PROTOCOL_SPLIT;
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
  // Installers run in parallel: the check and the append are one step among
  // all runs of the tool, or two runs with the same entry would both add it.
  // Any reader of the file can hold the same lock, so the wait is bounded;
  // without the lock nothing is written.
  LockedFile locked = OpenLocked(path, "r+");
  if (locked.file == nullptr) return 0;
  FILE* file = locked.file;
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
  CloseLocked(&locked);
  return 0;
}

int MatchServiceEntryPort(const char* name, int32_t port, const char* protocol, const char* line, size_t length) {
  if (name == nullptr || protocol == nullptr || line == nullptr) return 0;
  const char* end = line + length;
  if (!MatchSpan(name, protocol, line, end)) return 0;
  // MatchSpan found the name word and a "/" before any "#"; between them
  // must stand the port and nothing else.
  const char* p = line;
  while (p < end && IsBlank(*p)) ++p;
  while (p < end && !IsBlank(*p) && *p != '#') ++p;
  while (p < end && IsBlank(*p)) ++p;
  int64_t value = 0;
  const char* digits = p;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    if (value <= SERVICES_PORT_MAX) value = value * 10 + (*p - '0');
  if (p == digits) return 0;
  while (p < end && IsBlank(*p)) ++p;
  return p < end && *p == '/' && value == port ? 1 : 0;
}

namespace {

void Lower(std::string* text) {
  for (char& c : *text) c = Lower(c);
}

bool ReadAll(FILE* file, std::string* bytes) {
  char block[65536];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes->append(block, got);
  return std::ferror(file) == 0;
}

}  // namespace

int RemoveServiceEntry(const char* path, const char* name, int32_t port, const char* protocol, bool dryRun,
                       std::vector<ServicesLine>* removed, std::string* error) {
  removed->clear();
  std::string lowerName = name != nullptr ? name : "";
  std::string lowerProtocol = protocol != nullptr ? protocol : "";
  Lower(&lowerName);
  Lower(&lowerProtocol);
  // A dry run only reads; the update opens the file for writing too, so
  // that a file its owner made read-only is not replaced behind its back.
  LockedFile locked = OpenLocked(path, dryRun ? "rb" : "r+b");
  FILE* file = locked.file;
  if (file == nullptr) {
    *error = errno == EAGAIN ? "the file stays locked by another run (waited " +
                                   std::to_string(SERVICES_LOCK_WAIT_MS / 1000) + " seconds)"
                             : errno == EINVAL ? "not a regular file" : std::strerror(errno);
    return SERVICES_REMOVE_FAILED;
  }
  std::string bytes;
  if (!ReadAll(file, &bytes)) {
    *error = "read error";
    CloseLocked(&locked);
    return SERVICES_REMOVE_FAILED;
  }
  std::string kept;
  kept.reserve(bytes.size());
  int64_t number = 0;
  for (size_t start = 0; start < bytes.size();) {
    size_t newline = bytes.find('\n', start);
    size_t next = newline == std::string::npos ? bytes.size() : newline + 1;
    ++number;
    const char* line = bytes.data() + start;
    if (MatchServiceEntryPort(lowerName.c_str(), port, lowerProtocol.c_str(), line, next - start)) {
      size_t shown = next - start;
      while (shown > 0 && (line[shown - 1] == '\n' || line[shown - 1] == '\r')) --shown;
      removed->push_back(ServicesLine{number, std::string(line, shown)});
    } else {
      kept.append(line, next - start);
    }
    start = next;
  }
  int result = removed->empty() ? SERVICES_NOT_PRESENT : SERVICES_REMOVED;
  if (result == SERVICES_REMOVED && !dryRun) {
    if (locked.guard == nullptr) {
      // The replace gives up the file's lock before the rename; without the
      // lock file's, a registration waiting on the file would append to the
      // old one, and its line would be lost.
      *error = std::string("no lock file beside it (") + std::strerror(locked.guardError) + ")";
      result = SERVICES_REMOVE_FAILED;
    } else {
      int replaced = PlatformFileReplace(file, path, kept.data(), kept.size());
      locked.file = nullptr;  // closed by the replace
      if (!replaced) {
        *error = std::strerror(errno);
        result = SERVICES_REMOVE_FAILED;
      }
    }
  }
  CloseLocked(&locked);
  return result;
}
