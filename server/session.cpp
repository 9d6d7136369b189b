#include "server/session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/wire.h"
#include "platform/confined.h"
#include "platform/error.h"
#include "runtime/strings.h"

namespace {

// The status block's record for a path that would leave the root.
constexpr const char* kStateGeneral = "HY000";
constexpr const char* kMessageOutside = "Der Pfad liegt au\xDF" "erhalb des freigegebenen Verzeichnisses";

void ResetFiles(Session* session) {
  for (SessionFile& file : session->files) file = SessionFile{nullptr, 0, nullptr};
}

void Init(Session* session, SessionShared* shared, int32_t idleTimeout) {
  session->shared = shared;
  session->idleTimeout = idleTimeout;
  session->stream = nullptr;
  session->input = nullptr;
  session->inputLength = 0;
  session->inputUsed = 0;
  session->replies = nullptr;
  session->client = "";
  session->service = SESSION_SERVICE_NONE;
  session->nextHandle = 0;
  session->end = SESSION_END_CLOSED;
  session->inRequest = false;
  session->inPos = session->inLength = session->outLength = 0;
  ResetFiles(session);
}

// Hands the buffered replies to the sink. False (and the session's end set)
// when the stream refused them.
bool Flush(Session* session) {
  if (session->outLength == 0) return true;
  bool ok = true;
  switch (session->ioKind) {
    case SESSION_IO_STREAM:
      ok = PlatformStreamWrite(session->stream, session->out, session->outLength) == 1;
      break;
    case SESSION_IO_BUFFER:
      session->replies->append(session->out, static_cast<size_t>(session->outLength));
      break;
    default:
      ok = false;
      break;
  }
  session->outLength = 0;
  if (!ok) session->end = PlatformGetLastError() == PLATFORM_ERROR_TIMEOUT ? SESSION_END_UNREAD : SESSION_END_FAILED;
  return ok;
}

// `text` as a log line shows it: printable ASCII as it is, every other byte
// (and the quote and backslash) as \xNN, cut after SESSION_LOGGED_PATH_MAX
// bytes with "...".
std::string Escaped(const char* text) {
  std::string out;
  size_t i = 0;
  for (; text[i] != '\0' && i < static_cast<size_t>(SESSION_LOGGED_PATH_MAX); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    }
  }
  if (text[i] != '\0') out += "...";
  return out;
}

// Tells the server's log that `request` was refused the path the client
// named as `directory` (may be null) and `file`.
void LogRefusal(Session* session, const char* request, const char* directory, const char* file) {
  if (session->shared->log == nullptr) return;
  std::string line = std::string(session->client) + ": " + request + " refused the path \"";
  if (directory != nullptr) line += Escaped(directory) + "\" \"";
  line += Escaped(file) + "\"";
  session->shared->log(session->shared->logContext, line.c_str());
}

bool Put(Session* session, const char* bytes, size_t count) {
  while (count > 0) {
    if (session->outLength == static_cast<int32_t>(sizeof session->out) && !Flush(session)) return false;
    size_t room = sizeof session->out - static_cast<size_t>(session->outLength);
    size_t piece = count < room ? count : room;
    std::memcpy(session->out + session->outLength, bytes, piece);
    session->outLength += static_cast<int32_t>(piece);
    bytes += piece;
    count -= piece;
  }
  return true;
}

// A text as the wire carries it: its bytes up to its first NUL, then a NUL.
bool PutText(Session* session, const char* text) { return Put(session, text, std::strlen(text) + 1); }

bool PutNumber(Session* session, long value) {
  char text[SESSION_NUMBER_MAX];
  std::snprintf(text, sizeof text, "%ld", value);
  return PutText(session, text);
}

// Refills the input after the replies so far went out. False at the end of
// the input, with the session's end set.
bool Refill(Session* session) {
  if (!Flush(session)) return false;
  int32_t got = PLATFORM_STREAM_END;
  switch (session->ioKind) {
    case SESSION_IO_STREAM:
      got = PlatformStreamRead(session->stream, session->in, sizeof session->in, session->idleTimeout);
      break;
    case SESSION_IO_BUFFER: {
      size_t left = session->inputLength - session->inputUsed;
      size_t piece = left < sizeof session->in ? left : sizeof session->in;
      std::memcpy(session->in, session->input + session->inputUsed, piece);
      session->inputUsed += piece;
      got = static_cast<int32_t>(piece);
      break;
    }
    default:
      break;
  }
  if (got > 0) {
    session->inPos = 0;
    session->inLength = got;
    return true;
  }
  if (got == PLATFORM_STREAM_TIMEOUT)
    session->end = SESSION_END_IDLE;
  else if (got == PLATFORM_STREAM_FAILED)
    session->end = SESSION_END_FAILED;
  else
    session->end = session->inRequest ? SESSION_END_TRUNCATED : SESSION_END_CLOSED;
  return false;
}

bool PeekByte(Session* session, uint8_t* byte) {
  if (session->inPos == session->inLength && !Refill(session)) return false;
  *byte = static_cast<uint8_t>(session->in[session->inPos]);
  return true;
}

bool GetByte(Session* session, uint8_t* byte) {
  if (!PeekByte(session, byte)) return false;
  ++session->inPos;
  return true;
}

// Reads a text up to its NUL into `buffer` (`size` bytes with the NUL).
// A text that does not fit ends the session: its rest cannot be told from
// the next element without reading without bound.
bool GetText(Session* session, char* buffer, int32_t size) {
  int32_t stored = 0;
  for (;;) {
    uint8_t byte;
    if (!GetByte(session, &byte)) return false;
    if (byte == 0) break;
    if (stored == size - 1) {
      session->end = SESSION_END_OVERLONG;
      return false;
    }
    buffer[stored++] = static_cast<char>(byte);
  }
  buffer[stored] = '\0';
  return true;
}

// A number as the client's library reads one: strtol's rules, base 10; a
// text without digits is 0; values beyond 32 bits are held at the bound.
bool GetNumber(Session* session, int32_t* value) {
  char text[SESSION_NUMBER_MAX];
  if (!GetText(session, text, sizeof text)) return false;
  long parsed = std::strtol(text, nullptr, 10);
  if (parsed > INT32_MAX) parsed = INT32_MAX;
  if (parsed < INT32_MIN) parsed = INT32_MIN;
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool IsDevice(const char* part, size_t length) {
  // The name before the first dot, as Windows compares device names.
  size_t base = 0;
  while (base < length && part[base] != '.') ++base;
  while (base > 0 && (part[base - 1] == ' ')) --base;
  char name[8];
  if (base < 3 || base > 7) return false;
  for (size_t i = 0; i < base; ++i) {
    char c = part[i];
    name[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  name[base] = '\0';
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices)
    if (std::strcmp(name, device) == 0) return true;
  if (base == 4 && (std::strncmp(name, "COM", 3) == 0 || std::strncmp(name, "LPT", 3) == 0) && name[3] >= '0' &&
      name[3] <= '9')
    return true;
  return false;
}

SessionFile* FindFile(Session* session, const char* handleText) {
  // Handles are written by this server as plain decimals; anything else is
  // not one of ours.
  char* end = nullptr;
  errno = 0;
  long handle = std::strtol(handleText, &end, 10);
  if (handleText[0] < '1' || handleText[0] > '9' || *end != '\0' || errno != 0 || handle <= 0 || handle > INT32_MAX)
    return nullptr;
  for (SessionFile& file : session->files)
    if (file.stream != nullptr && file.handle == handle) return &file;
  return nullptr;
}

// Takes one of the places for files open at once across all sessions;
// false when every place is taken.
bool TakeFilePlace(SessionShared* shared) {
  int32_t open = shared->openFiles.load(std::memory_order_relaxed);
  do {
    if (shared->maxOpenFiles > 0 && open >= shared->maxOpenFiles) return false;
  } while (!shared->openFiles.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return true;
}

void GiveFilePlace(SessionShared* shared) { shared->openFiles.fetch_sub(1, std::memory_order_relaxed); }

void CloseFile(Session* session, SessionFile* file) {
  std::fclose(file->stream);
  GiveFilePlace(session->shared);
  delete file->table;
  *file = SessionFile{nullptr, 0, nullptr};
}

// "Base" 5: directory, file -> the path relative to the root, status block.
bool ResolvePath(Session* session) {
  if (!GetText(session, session->first, SESSION_TEXT_MAX) || !GetText(session, session->second, SESSION_TEXT_MAX))
    return false;
  char path[SESSION_TEXT_MAX];
  bool inside = SessionNormalisePath(session->first, session->second, path, sizeof path) &&
                PlatformStaysInside(session->shared->root, path) == 1;
  if (!inside) {
    LogRefusal(session, "BASE_RESOLVE_PATH", session->first, session->second);
    return PutText(session, "") && PutNumber(session, -1) && PutNumber(session, 0) && PutNumber(session, -1) &&
           PutText(session, kStateGeneral) && PutNumber(session, SERVER_ACCESS_DENIED) &&
           PutText(session, kMessageOutside) && PutNumber(session, 1);
  }
  return PutText(session, path) && PutNumber(session, 0) && PutNumber(session, 1);
}

bool ReadOnlyMode(const char* mode, int32_t* error) {
  if (std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0 || std::strcmp(mode, "rt") == 0) return true;
  *error = (std::strpbrk(mode, "wa+") != nullptr) ? SERVER_ACCESS_DENIED : SERVER_INVALID;
  return false;
}

bool FileOpen(Session* session) {
  if (!GetText(session, session->first, SESSION_TEXT_MAX) || !GetText(session, session->second, SESSION_TEXT_MAX))
    return false;
  int32_t error = SERVER_OK;
  char path[SESSION_TEXT_MAX];
  SessionFile* slot = nullptr;
  for (SessionFile& file : session->files)
    if (file.stream == nullptr) {
      slot = &file;
      break;
    }
  if (!ReadOnlyMode(session->second, &error)) {
  } else if (!SessionNormalisePath("", session->first, path, sizeof path)) {
    error = SERVER_ACCESS_DENIED;
    LogRefusal(session, "FILE_OPEN", nullptr, session->first);
  } else if (slot == nullptr) {
    error = SERVER_TOO_MANY_OPEN;
  } else if (!TakeFilePlace(session->shared)) {
    error = SERVER_FILE_TABLE_FULL;
  } else {
    int system = 0;
    FILE* stream =
        PlatformOpenInside(session->shared->root, path, std::strcmp(session->second, "rb") != 0, &system);
    if (stream == nullptr) {
      GiveFilePlace(session->shared);
      error = SessionErrorNumber(system);
      if (error == SERVER_ACCESS_DENIED) LogRefusal(session, "FILE_OPEN", nullptr, session->first);
    } else {
      if (session->nextHandle == INT32_MAX) session->nextHandle = 0;
      *slot = SessionFile{stream, ++session->nextHandle, nullptr};
      char handle[SESSION_NUMBER_MAX];
      std::snprintf(handle, sizeof handle, "%ld", static_cast<long>(slot->handle));
      return PutText(session, handle) && PutNumber(session, SERVER_OK);
    }
  }
  return PutText(session, WIRE_NO_HANDLE) && PutNumber(session, error);
}

bool FileClose(Session* session) {
  if (!GetText(session, session->first, SESSION_TEXT_MAX)) return false;
  SessionFile* file = FindFile(session, session->first);
  if (file == nullptr) return PutNumber(session, -1) && PutNumber(session, SERVER_BAD_FILE);
  CloseFile(session, file);
  return PutNumber(session, 0) && PutNumber(session, SERVER_OK);
}

bool FileGets(Session* session) {
  int32_t size = 0;
  if (!GetNumber(session, &size) || !GetText(session, session->first, SESSION_TEXT_MAX)) return false;
  SessionFile* file = FindFile(session, session->first);
  if (file == nullptr) return PutNumber(session, 0) && PutNumber(session, SERVER_BAD_FILE);
  // A size of 1 would answer an empty line for ever without moving on.
  if (size < 2) return PutNumber(session, 0) && PutNumber(session, SERVER_INVALID);
  if (size > SESSION_LINE_MAX) size = SESSION_LINE_MAX;
  // The usual line fits the stack; only larger sizes take memory of their own.
  char small[1024];
  char* line = size <= static_cast<int32_t>(sizeof small) ? small : static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (line == nullptr) return PutNumber(session, 0) && PutNumber(session, SERVER_NO_MEMORY);
  bool ok;
  if (std::fgets(line, size, file->stream) == nullptr) {
    int32_t error = std::ferror(file->stream) ? SERVER_INVALID : SERVER_OK;
    ok = PutNumber(session, 0) && PutNumber(session, error);
  } else {
    // A NUL read from the file ends the text on the wire; what follows it
    // on that line is dropped rather than read as the next element.
    if (file->table != nullptr) TranslateIn(file->table, line, SQL_NTS, line, size);
    ok = PutNumber(session, 1) && PutNumber(session, SERVER_OK) && PutNumber(session, size) && PutText(session, line);
  }
  if (line != small) std::free(line);
  return ok;
}

bool FileSetTranslation(Session* session) {
  if (!GetText(session, session->first, SESSION_TEXT_MAX) || !GetText(session, session->second, SESSION_TEXT_MAX))
    return false;
  SessionFile* file = FindFile(session, session->second);
  if (file == nullptr) return PutNumber(session, 1) && PutNumber(session, SERVER_BAD_FILE);
  char path[SESSION_TEXT_MAX];
  int32_t error = SERVER_OK;
  FILE* source = nullptr;
  if (!SessionNormalisePath("", session->first, path, sizeof path)) {
    error = SERVER_ACCESS_DENIED;
    LogRefusal(session, "FILE_SET_TRANSLATION", nullptr, session->first);
  } else if (path[0] == '\0') {
    error = SERVER_NO_SUCH_FILE;
  } else if (!TakeFilePlace(session->shared)) {
    error = SERVER_FILE_TABLE_FULL;
  } else {
    int system = 0;
    // Read as bytes, so that the position the reader bounds counts bytes
    // on every host; a CR before a line end is white space to it.
    source = PlatformOpenInside(session->shared->root, path, false, &system);
    if (source == nullptr) {
      GiveFilePlace(session->shared);
      error = SessionErrorNumber(system);
      if (error == SERVER_ACCESS_DENIED) LogRefusal(session, "FILE_SET_TRANSLATION", nullptr, session->first);
    }
  }
  auto* table = source != nullptr ? new (std::nothrow) TranslationTable : nullptr;
  if (source != nullptr && table == nullptr) error = SERVER_NO_MEMORY;
  // A file larger than any table is refused after at most that much of it
  // was read.
  if (table != nullptr && !TranslationReadStream(source, table, TRANSLATION_FILE_MAX)) {
    error = SERVER_INVALID;
    delete table;
    table = nullptr;
  }
  if (source != nullptr) {
    std::fclose(source);
    GiveFilePlace(session->shared);
  }
  // As for a local file, the new table replaces the old one even when it
  // cannot be had: the file then reads untranslated.
  delete file->table;
  file->table = table;
  if (table == nullptr) return PutNumber(session, 1) && PutNumber(session, error);
  return PutNumber(session, 0) && PutNumber(session, SERVER_OK);
}

// Reads a text that must be one of `names`, matching it as it arrives, so
// that a stray byte ends the session at once instead of waiting for a NUL
// that may never come. The index of the name, or -1 when the input ended or
// the bytes stopped spelling a name (the session's end then set to `wrong`).
int32_t GetKnownText(Session* session, const char* const* names, int32_t count, int32_t wrong) {
  size_t stored = 0;
  for (;;) {
    uint8_t byte;
    if (!GetByte(session, &byte)) return -1;
    bool prefix = false;
    for (int32_t i = 0; i < count; ++i) {
      if (std::strncmp(names[i], session->first, stored) != 0 || static_cast<uint8_t>(names[i][stored]) != byte)
        continue;
      if (byte == 0) return i;
      prefix = true;
    }
    if (!prefix) {
      session->end = wrong;
      return -1;
    }
    session->first[stored++] = static_cast<char>(byte);
  }
}

// After the greeting: a service name or a request code of the current
// service, until the input ends or something is wrong.
void Serve(Session* session) {
  for (;;) {
    session->inRequest = false;
    uint8_t code;
    if (!PeekByte(session, &code)) return;
    session->inRequest = true;
    bool isCode = false;
    switch (session->service) {
      case SESSION_SERVICE_BASE: isCode = code == BASE_END || code == BASE_RESOLVE_PATH; break;
      case SESSION_SERVICE_STDIO:
        isCode = code == FILE_OPEN || code == FILE_CLOSE || code == FILE_GETS || code == FILE_SET_TRANSLATION;
        break;
      default: break;
    }
    if (!isCode) {
      // A service name.
      static const char* const kNames[] = {WIRE_SERVICE_BASE, WIRE_SERVICE_STDIO};
      int32_t found = GetKnownText(session, kNames, 2, SESSION_END_MALFORMED);
      if (found < 0) return;
      session->service = found == 0 ? SESSION_SERVICE_BASE : SESSION_SERVICE_STDIO;
      continue;
    }
    ++session->inPos;
    bool ok = true;
    switch (session->service) {
      case SESSION_SERVICE_BASE:
        if (code == BASE_END)
          session->service = SESSION_SERVICE_NONE;
        else
          ok = ResolvePath(session);
        break;
      case SESSION_SERVICE_STDIO:
        switch (code) {
          case FILE_OPEN: ok = FileOpen(session); break;
          case FILE_CLOSE: ok = FileClose(session); break;
          case FILE_GETS: ok = FileGets(session); break;
          default: ok = FileSetTranslation(session); break;
        }
        break;
      default:
        break;
    }
    if (!ok) return;
  }
}

}  // namespace

void SessionSharedInit(SessionShared* shared, PlatformRoot root, int32_t maxOpenFiles) {
  shared->root = root;
  shared->maxOpenFiles = maxOpenFiles > 0 ? maxOpenFiles : 0;
  shared->openFiles.store(0, std::memory_order_relaxed);
  shared->log = nullptr;
  shared->logContext = nullptr;
}

void SessionInitStream(Session* session, SessionShared* shared, int32_t idleTimeout, PlatformStream stream) {
  Init(session, shared, idleTimeout);
  session->ioKind = SESSION_IO_STREAM;
  session->stream = stream;
}

void SessionInitBuffer(Session* session, SessionShared* shared, const char* input, size_t length,
                       std::string* replies) {
  Init(session, shared, 0);
  session->ioKind = SESSION_IO_BUFFER;
  session->input = input;
  session->inputLength = input != nullptr ? length : 0;
  session->replies = replies;
}

int32_t SessionRun(Session* session) {
  session->inRequest = false;
  static const char* const kGreeting[] = {WIRE_GREETING};
  if (GetKnownText(session, kGreeting, 1, SESSION_END_GREETING) == 0)
    Serve(session);
  else if (session->end == SESSION_END_CLOSED && session->inPos > 0)
    session->end = SESSION_END_TRUNCATED;  // a greeting cut short
  // What was answered before the end still goes out.
  if (session->end != SESSION_END_FAILED && session->end != SESSION_END_UNREAD) Flush(session);
  for (SessionFile& file : session->files)
    if (file.stream != nullptr) CloseFile(session, &file);
  return session->end;
}

const char* SessionEndText(int32_t end) {
  switch (end) {
    case SESSION_END_CLOSED: return "closed by the client";
    case SESSION_END_GREETING: return "no greeting";
    case SESSION_END_MALFORMED: return "malformed request";
    case SESSION_END_OVERLONG: return "text too long";
    case SESSION_END_TRUNCATED: return "client left inside a request";
    case SESSION_END_IDLE: return "idle time-out";
    case SESSION_END_FAILED: return "stream failed";
    case SESSION_END_STOPPED: return "server stopping";
    case SESSION_END_UNREAD: return "replies not read within the idle time-out";
    default: return "ended";
  }
}

namespace {

bool Normalise(const char* directory, const char* file, char* out, int32_t size) {
  int32_t length = 0;
  const char* pieces[2] = {directory != nullptr ? directory : "", file != nullptr ? file : ""};
  for (int p = 0; p < 2; ++p) {
    const char* s = pieces[p];
    // Absolute, or a server path; a file name after a directory may start
    // with a separator, as joined paths have one there anyway.
    if (length == 0 && (s[0] == '/' || s[0] == '\\')) return false;
    while (*s != '\0') {
      while (*s == '/' || *s == '\\') ++s;
      const char* part = s;
      while (*s != '\0' && *s != '/' && *s != '\\') {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F || c == ':') {
          return false;
        }
        ++s;
      }
      size_t partLength = static_cast<size_t>(s - part);
      if (partLength == 0 || (partLength == 1 && part[0] == '.')) continue;
      if (partLength == 2 && part[0] == '.' && part[1] == '.') {
        if (length == 0) return false;
        while (length > 0 && out[length - 1] != '/') --length;
        if (length > 0) --length;  // the separator before the part
        out[length] = '\0';
        continue;
      }
      // Windows drops trailing dots and blanks from a name, so "..." or
      // "a. " would not name what they seem to; they are refused on both
      // hosts, as are device names.
      char last = part[partLength - 1];
      if (last == '.' || last == ' ' || IsDevice(part, partLength)) {
        return false;
      }
      int32_t needed = length + (length > 0 ? 1 : 0) + static_cast<int32_t>(partLength);
      if (needed >= size) {
        return false;
      }
      if (length > 0) out[length++] = '/';
      std::memcpy(out + length, part, partLength);
      length += static_cast<int32_t>(partLength);
      out[length] = '\0';
    }
  }
  return true;
}

}  // namespace

bool SessionNormalisePath(const char* directory, const char* file, char* out, int32_t size) {
  if (out == nullptr || size <= 0) return false;
  out[0] = '\0';
  if (Normalise(directory, file, out, size)) return true;
  out[0] = '\0';
  return false;
}

int32_t SessionErrorNumber(int error) {
  switch (error) {
    case 0: return SERVER_OK;
    case EACCES: case EPERM: case EISDIR: case ELOOP: return SERVER_ACCESS_DENIED;
    case EBADF: return SERVER_BAD_FILE;
    case EEXIST: return SERVER_EXISTS;
    case EMFILE: return SERVER_TOO_MANY_OPEN;
    case ENFILE: return SERVER_FILE_TABLE_FULL;
    case ENOENT: return SERVER_NO_SUCH_FILE;
    case ENOMEM: return SERVER_NO_MEMORY;
    case ENOSPC: return SERVER_NO_SPACE;
    case EXDEV: return SERVER_CROSS_DEVICE;
    case ENOTDIR: return SERVER_NO_SUCH_PATH;
    default: return SERVER_INVALID;
  }
}
