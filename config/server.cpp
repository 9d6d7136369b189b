/*
 * Decides how a path that may name a server alias is opened, and reads that server's settings from
 * the profile. Each entry point strips quotes with UnquotePath, splits off the server name with
 * SplitServerPath, and, if a server is named, reads its section's "Connect" or "CodeTranslation"
 * value. No state is kept between calls.
 */
#include "config/server.h"

#include <cerrno>

#include "config/path.h"
#include "config/profile.h"
#include "config/translation.h"
#include "runtime/strings.h"

namespace {

// The server part of the (unquoted) path into `server`, empty when the path
// names none.
void PathServer(const char* path, int32_t length, char* server, int32_t serverSize) {
  const char* start;
  int32_t startLength;
  UnquotePath(path, length, &start, &startLength);
  SplitServerPath(start, startLength, nullptr, 0, server, serverSize);
}

}  // namespace

void UnquotePath(const char* path, int32_t length, const char** start, int32_t* startLength) {
  *start = path;
  *startLength = length;
  int32_t n = StrLenTrim(path, length);
  // An empty or all-blank path, or one not opening with a quote, keeps the pointer and length as
  // given.
  if (n <= 0 || (path[0] != '"' && path[0] != '\'')) return;
  *start = path + 1;
  *startLength = n - 1;
  // For `"a b"` (n 5) the result starts at `a` with length 3; a lone `"` gives length 0.
  if (n > 1 && path[n - 1] == path[0]) --*startLength;
}

int IsLocalPath(const char* path, int32_t length) {
  const char* start;
  int32_t startLength;
  UnquotePath(path, length, &start, &startLength);
  char rest[SERVER_REST_MAX];
  char server[SERVER_NAME_MAX];
  SplitServerPath(start, startLength, rest, sizeof rest, server, sizeof server);
  // A path with no server, or with a server but nothing after it, is opened locally.
  if (rest[0] == '\0' || server[0] == '\0') return 1;
  char connect[SERVER_VALUE_MAX];
  // Cleared so that an ENOMEM seen afterwards can only come from this lookup.
  errno = 0;
  if (ProfileGetString(server, SERVER_KEY_CONNECT, "", connect, sizeof connect, SERVER_PROFILE) > 0) return 0;
  // A lookup that memory cut short says nothing about the alias: taking the
  // path for a local one would open another file than the one named.
  return errno == ENOMEM ? 0 : 1;
}

int RemotePathPart(const char* path, int32_t length, char* out, int32_t outSize) {
  const char* start;
  int32_t startLength;
  UnquotePath(path, length, &start, &startLength);
  SplitServerPath(start, startLength, out, outSize, nullptr, 0);
  return 1;
}

int ServerConnectString(const char* path, int32_t length, char* out, int32_t outSize) {
  char server[SERVER_NAME_MAX];
  PathServer(path, length, server, sizeof server);
  if (server[0] == '\0') return 0;
  char value[SERVER_VALUE_MAX];
  if (ProfileGetString(server, SERVER_KEY_CONNECT, "", value, sizeof value, SERVER_PROFILE) <= 0) return 0;
  StrCopy(nullptr, out, outSize, value, SQL_NTS);
  return 1;
}

TranslationTable* ServerTranslation(const char* path, int32_t length) {
  char server[SERVER_NAME_MAX];
  PathServer(path, length, server, sizeof server);
  if (server[0] == '\0') return nullptr;
  char value[SERVER_VALUE_MAX];
  if (ProfileGetString(server, SERVER_KEY_TRANSLATION, "", value, sizeof value, SERVER_PROFILE) <= 0) return nullptr;
  // The value is a file name; TranslationFind loads it once and keeps it.
  return TranslationFind(value);
}
