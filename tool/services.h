// The services file update: matching entry lines, counting the columns the
// file's lines use, and appending one entry aligned to the most frequent of
// them.
//
// An entry line is optional white space, the service name, white space, the
// port, "/", the protocol, optional aliases and an optional "#" comment.
// White space is space, tab, newline, vertical tab, form feed and carriage
// return. Positions are 0-based byte offsets into a line as read; a tab
// counts as one.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr int32_t SERVICES_READ_SIZE = 1024;  // a read takes at most 1023 characters
inline constexpr int32_t SERVICES_WORD_MAX = 127;    // characters of a word that are compared
inline constexpr int32_t SERVICES_PORT_SIZE = 32;
inline constexpr int32_t SERVICES_COLUMN_SLOTS = 10;

// Ports that readers of the file take as written.
inline constexpr int32_t SERVICES_PORT_MIN = 0;
inline constexpr int32_t SERVICES_PORT_MAX = 65535;

// How long a run waits for its locks before it gives up, leaving the file
// unchanged.
inline constexpr int32_t SERVICES_LOCK_WAIT_MS = 5000;
// Added to the services file's name, it names the lock file that
// AddServiceEntry and RemoveServiceEntry take before the file's own lock.
inline constexpr const char* SERVICES_LOCK_SUFFIX = ".lock";

inline constexpr int32_t SERVICES_NAME_PRESET = 0;
inline constexpr int32_t SERVICES_SLASH_PRESET = 21;
inline constexpr int32_t SERVICES_COMMENT_PRESET = 52;

// The room for the entry line: three columns of at most 1022 with a
// 255-character value each (what the command line can give) fit with room
// to spare. Longer values from other callers are cut; the line ends with its
// newline in every case.
inline constexpr int32_t SERVICES_LINE_SIZE = 2048;

// The positions seen for one column, in order of first sight; slot 0 holds
// the preset, whose count starts at 0.
struct ColumnStats {
  int32_t slotsUsed;
  int32_t positions[SERVICES_COLUMN_SLOTS];
  int32_t counts[SERVICES_COLUMN_SLOTS];
};

// One used slot: the preset with count 0.
void ColumnStatsInit(ColumnStats* stats, int32_t preset);
// Records one sighting. A position not yet known takes the next free slot;
// once all ten are used, new positions are dropped.
void CountColumn(ColumnStats* stats, int32_t position);
// The position of the first slot whose count is strictly greater than every
// count before it: ties go to the earlier slot, the preset first.
int32_t MostFrequentColumn(const ColumnStats* stats);

// Brings the NUL-terminated `line` (a buffer of `lineSize` bytes) to
// `column`: blanks up to the column when the line is shorter, one blank when
// it is longer or (not being empty) exactly as long. Never writes past the
// buffer; blanks that do not fit are left out.
void PadToColumn(char* line, int32_t lineSize, int32_t column);

// 1 when `line` (NUL-terminated) is an entry for exactly `name` and
// `protocol` (both lower case), else 0. The line's name and protocol are
// lower-cased (ASCII) and compared on their first 127 characters; aliases
// and the port play no part.
int MatchServiceEntry(const char* name, const char* protocol, const char* line);

// What AddServiceEntry makes of a file and the values, worked out before
// anything is written.
enum ServicesOutcome : int32_t {
  SERVICES_APPEND = 0,           // the line would be appended
  SERVICES_PRESENT = 1,          // an entry for the name and protocol is there
  SERVICES_BAD_VALUE = 2,        // a value holds a newline, carriage return or Ctrl-Z
  SERVICES_BAD_PORT = 3,         // the port lies outside 0 to 65535
  SERVICES_READ_ERROR = 4,       // reading the file failed
  SERVICES_TEXT_ENDS_EARLY = 5,  // text-mode reading stops before the end (Ctrl-Z on Windows)
  SERVICES_LINE_TOO_LONG = 6,    // even with single blanks the line does not fit one read
  SERVICES_NAME_EMPTY = 7,       // the name is empty: the line would have no name
  SERVICES_NAME_SPLIT = 8,       // the name holds white space or "#": readers would end it there
  SERVICES_PROTOCOL_EMPTY = 9,   // the protocol is empty
  SERVICES_PROTOCOL_SPLIT = 10,  // the protocol holds white space or "#"
};

// The plan of one update: the outcome, the columns with their votes, and
// the line that would be written.
struct ServicesPlan {
  int32_t outcome;      // SERVICES_*
  int32_t presentLine;  // SERVICES_PRESENT: 1-based number of the line holding the entry
  ColumnStats nameColumn;
  ColumnStats slashColumn;
  ColumnStats commentColumn;
  int32_t nameAt;     // the most frequent of each column
  int32_t slashAt;
  int32_t commentAt;
  int aligned;        // 0 when the fields are separated by single blanks instead
  int newlineFirst;   // 1 when a newline goes before the line (the last line lacks one)
  char line[SERVICES_LINE_SIZE];  // the entry line, newline included; empty unless SERVICES_APPEND
};

// The outcome for values refused before the file is looked at, else
// SERVICES_APPEND. In this order: a line break in any value
// (SERVICES_BAD_VALUE); an empty name, a name holding white space or "#";
// the same for the protocol; a port outside 0 to 65535. Null values count as
// empty.
int32_t ServicesCheckValues(const char* name, int32_t port, const char* protocol, const char* comment);

// The first character of `value` that ends a word for the readers of the
// file (white space or "#"), or NUL when there is none.
char ServicesWordBreak(const char* value);

// Reads the open `file` from its position to its end, as AddServiceEntry
// does, and fills `plan`: whether the entry is present (and where), the
// column votes, and the line to append. Writes nothing; afterwards the
// stream is fit only for PlatformFileAppend and fclose (see
// PlatformFileTextEndsEarly). Null values count as empty.
void ServicesPlanEntry(FILE* file, const char* name, int32_t port, const char* protocol, const char* comment,
                       ServicesPlan* plan);

// Adds the entry to the services file at `path` unless an entry for `name`
// and `protocol` is already there. The file is read once from the top under
// exclusive locks held until the append is done (the lock file's, made
// beside the file when it is missing, then the file's own); the line lands
// at the end of the file as it is at the moment of writing, whole or not at
// all. The file is left unchanged when a value holds a newline, carriage
// return or Ctrl-Z, when the name or the protocol is empty or holds white
// space or "#", when the port lies outside 0 to 65535, when `path` is
// not a regular file or cannot be opened, when the locks are not had within
// SERVICES_LOCK_WAIT_MS, at a read error, when text-mode reading stops
// before the file's end, when the entry is already present, and when the
// line cannot be written whole. The line is laid out so that a read of at
// most 1023 characters gets it whole (the columns give way to single blanks
// otherwise), and it is not written when even that does not fit. Returns 0
// in every case.
int AddServiceEntry(const char* path, const char* name, int32_t port, const char* protocol, const char* comment);

// One line of the services file as RemoveServiceEntry reports it: its
// number (from 1) and its text without the line end.
struct ServicesLine {
  int64_t number;
  std::string text;
};

inline constexpr int SERVICES_REMOVE_FAILED = -1;
inline constexpr int SERVICES_NOT_PRESENT = 0;
inline constexpr int SERVICES_REMOVED = 1;

// 1 when the line (`length` bytes, its line end included or not) is an entry
// for `name`, `port` and `protocol`: name and protocol as MatchServiceEntry
// compares them (`name` and `protocol` lower case), and the text between the
// name and the "/" a number equal to `port` (leading zeros allowed).
int MatchServiceEntryPort(const char* name, int32_t port, const char* protocol, const char* line, size_t length);

// Takes back what AddServiceEntry added: every line of the file at `path`
// that MatchServiceEntryPort finds is removed, every other byte stays as it
// was (line ends, a last line without a newline, a trailing Ctrl-Z). Lines
// are the file's physical lines, ended by "\n". The lines removed (or, with
// `dryRun`, those that would be) go to `removed`; a dry run writes nothing.
// The file is read and replaced under the locks AddServiceEntry takes,
// waited for at most SERVICES_LOCK_WAIT_MS, and replaced all or nothing
// (PlatformFileReplace). SERVICES_REMOVED, SERVICES_NOT_PRESENT, or
// SERVICES_REMOVE_FAILED with `*error` saying why and the file unchanged.
int RemoveServiceEntry(const char* path, const char* name, int32_t port, const char* protocol, bool dryRun,
                       std::vector<ServicesLine>* removed, std::string* error);
