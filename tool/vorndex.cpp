// vorndex: the administrator's view of what register-service and the client
// library do with the services file, the profile file and the servers. A
// thin command line over the library: every answer comes from the code the
// tool and the library run. Only "unregister" writes: it takes back the
// line that register-service added.
//
// Diagnostics of the library go to standard error, one per line, as
// "SQLSTATE native message" (the messages as the system words them, shown in
// the terminal's own characters). Exit status: 0 for success or a warning, 1
// for an error, 2 for a bad command line.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/path.h"
#include "config/profile.h"
#include "config/remotefile.h"
#include "config/server.h"
#include "config/translation.h"
#include "net/attr.h"
#include "net/manager.h"
#include "net/request.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/listen.h"
#include "platform/sysinfo.h"
#include "platform/winsock.h"
#include "runtime/diag.h"
#include "runtime/list.h"
#include "tool/options.h"
#include "tool/services.h"
#include "tool/sshcommand.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* kVersion = "vorndex 1.0";

constexpr const char* kUsage =
    "usage: vorndex COMMAND [ARGUMENTS]\n"
    "       vorndex COMMAND --help | --help | --version\n"
    "\n"
    "Shows what register-service and the client library do with the services file,\n"
    "the profile file vorndex.ini and the aliased servers, and takes a registration\n"
    "back. Nothing else is written.\n"
    "\n"
    "Commands:\n"
    "  services-path          where register-service writes, following server aliases\n"
    "  preview OPTIONS        the line register-service would append, and why\n"
    "  resolve DIRECTORY FILE the path that the library composes of the two\n"
    "  cat PATH               a file's lines as the library reads them\n"
    "  aliases                the server sections of vorndex.ini, with warnings\n"
    "  check [SERVER...]      a \"Base\" request to each aliased server\n"
    "  unregister OPTIONS     removes the entry register-service added\n"
    "\n"
    "Diagnostics of the library go to standard error, one per line: SQLSTATE, native\n"
    "error, message; a line repeated at once is shown once with its count, and a\n"
    "failed connection gets a line naming the alias and what was tried. Exit status:\n"
    "0 success or warning, 1 error, 2 bad usage.\n";

// The subcommands. A new one takes a code here, its name in CommandOf, its
// usage in UsageOf and its case in main.
enum Command { COMMAND_NONE, COMMAND_SERVICES_PATH, COMMAND_PREVIEW, COMMAND_RESOLVE, COMMAND_CAT,
               COMMAND_ALIASES, COMMAND_CHECK, COMMAND_UNREGISTER };

Command CommandOf(const std::string& name) {
  if (name == "services-path") return COMMAND_SERVICES_PATH;
  if (name == "preview") return COMMAND_PREVIEW;
  if (name == "resolve") return COMMAND_RESOLVE;
  if (name == "cat") return COMMAND_CAT;
  if (name == "aliases") return COMMAND_ALIASES;
  if (name == "check") return COMMAND_CHECK;
  if (name == "unregister") return COMMAND_UNREGISTER;
  return COMMAND_NONE;
}

const char* UsageOf(Command command) {
  switch (command) {
    case COMMAND_SERVICES_PATH:
      return "usage: vorndex services-path\n"
             "\n"
             "Prints the platform id, the directory, and the services file's path as\n"
             "register-service composes it (\"composed\"; a directory on an aliased server is\n"
             "resolved by that server) and as the system opens it (\"path\"), with the\n"
             "diagnostics of the composition. Exits 1 when register-service would find no\n"
             "usable path.\n";
    case COMMAND_PREVIEW:
      return "usage: vorndex preview [--file PATH] -name NAME -port PORT -protocol PROTOCOL\n"
             "                      [-comment TEXT]\n"
             "\n"
             "Reads the options as register-service does and prints the line it would\n"
             "append to the services file (or to PATH): the columns it chose, with how many\n"
             "lines stand at each, and the line itself after \"line: \". When the entry is\n"
             "there already, prints the number of its line. Exits 1, naming the option or\n"
             "the file's state and why, when register-service would leave the file\n"
             "unchanged for another reason; never writes.\n";
    case COMMAND_RESOLVE:
      return "usage: vorndex resolve DIRECTORY FILE\n"
             "\n"
             "Prints the path that the library composes of DIRECTORY and FILE (asking the\n"
             "server when DIRECTORY lies on an aliased server), with its diagnostics.\n";
    case COMMAND_CAT:
      return "usage: vorndex cat PATH\n"
             "\n"
             "Prints the lines of PATH as the library's file access reads them: a local file,\n"
             "standard input for \"-\", or a file on an aliased server. A failure is told by\n"
             "its errno; a server that cannot be reached, by the connection's diagnostics.\n";
    case COMMAND_ALIASES:
      return "usage: vorndex aliases\n"
             "\n"
             "Lists the sections of vorndex.ini with their \"Connect\" and \"CodeTranslation\"\n"
             "values as the library reads them, and warns of a value that was cut (its line\n"
             "is longer than 253 characters) or looks cut (an unquoted value ends at its\n"
             "first \";\"), of a Connect that names no protocol, of a Local Path that is not\n"
             "the pipe that \"vorndexd --local PATH\" listens at, of an ssh command without -T\n"
             "or -o BatchMode=yes, and of a translation file that does not load.\n";
    case COMMAND_CHECK:
      return "usage: vorndex check [SERVER...]\n"
             "\n"
             "Connects to each aliased server (all of vorndex.ini when none is named), asks its\n"
             "\"Base\" service for the empty path, and prints the round-trip time or the\n"
             "diagnostics. Exits 1 when any server fails.\n";
    case COMMAND_UNREGISTER:
      return "usage: vorndex unregister -name NAME -port PORT -protocol PROTOCOL [--file PATH]\n"
             "                         [--dry-run]\n"
             "\n"
             "Removes from the services file (or PATH) every line that is an entry for NAME,\n"
             "PORT and PROTOCOL, read as register-service reads a line: name and protocol\n"
             "without regard to case, the port as a number. Comments, lines that do not parse\n"
             "and entries of another port or protocol stay, and so does every other byte. The\n"
             "file is replaced in one step, under the lock register-service takes. Prints the\n"
             "lines removed with their numbers, or \"not present\"; --dry-run prints the lines\n"
             "it would remove and writes nothing. Exits 1 on an error, the file unchanged.\n";
    case COMMAND_NONE:
      break;
  }
  return kUsage;
}

int BadUsage(Command command, const std::string& what) {
  std::fprintf(stderr, "vorndex: %s\n\n%s", what.c_str(), UsageOf(command));
  return EXIT_USAGE;
}

bool IsHelp(const char* argument) { return std::strcmp(argument, "--help") == 0; }

// A line of the library's text (Windows-1252) in the characters of the
// terminal that reads `stream`.
void Say(FILE* stream, const std::string& line) {
  std::string text = line + "\n";
  PlatformConsoleWrite(stream, text.data(), text.size());
}

// The server named by a server path ("//alpha/etc"), or empty.
std::string ServerOf(const char* path) {
  char server[PATH_SERVER_SIZE];
  SplitServerPath(path, SQL_NTS, nullptr, 0, server, sizeof server);
  return server;
}

std::string ProfileValue(const std::string& section, const char* key, int* cut = nullptr);

// Where an alias's Connect value sends a connection: the transport's keys
// as the transports read them (the last of a repeated key; ServerName only
// without Host).
struct ConnectTarget {
  uint8_t protocol = 0;  // PROTOCOL_*, 0 when none is named
  std::string host, port, path, command;
};

ConnectTarget ConnectTargetOf(const std::string& connect) {
  ConnectTarget target;
  if (!NetSelectProtocol(nullptr, connect.c_str(), SQL_NTS, &target.protocol)) target.protocol = 0;
  Heap heap = CreateHeap(4096);
  NodeList* list = heap != nullptr ? ListCreate(heap) : nullptr;
  if (list == nullptr || AttrListParse(nullptr, heap, list, connect.c_str(), SQL_NTS) < 0) {
    if (heap != nullptr) DestroyHeap(heap);
    return target;
  }
  std::string serverName;
  for (auto* a = static_cast<Attribute*>(ListPosition(list, LIST_FIRST, nullptr)); a != nullptr;
       a = static_cast<Attribute*>(ListPosition(list, LIST_NEXT, nullptr))) {
    if (a->key == nullptr || a->value == nullptr) continue;
    std::string key = a->key;
    if (key == "Host") target.host = a->value;
    else if (key == "ServerName") serverName = a->value;
    else if (key == "Port") target.port = a->value;
    else if (key == "Path") target.path = a->value;
    else if (key == "Command") target.command = a->value;
  }
  if (target.host.empty()) target.host = serverName;
  DestroyHeap(heap);
  return target;
}

// What a Winsock error number means, or empty for one not listed.
const char* WinsockMeaning(long error) {
  switch (error) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEHOSTUNREACH: return "host unreachable";
    case WSAENETUNREACH: return "network unreachable";
    case WSAENETDOWN: return "network is down";
    case WSAEADDRNOTAVAIL: return "address not available";
    case WSAEACCES: return "permission denied";
    case WSAEINVAL: return "invalid argument";
    case WSAECONNRESET: return "connection reset by the server";
    case WSAECONNABORTED: return "connection aborted";
    case WSAEMFILE: return "too many open sockets";
    case WSAENOBUFS: return "no buffer space";
    case WSANOTINITIALISED: return "Winsock not started";
    case WSAHOST_NOT_FOUND: return "host not found";
    case WSATRY_AGAIN: return "host not found, try again later";
    case WSANO_RECOVERY: return "name server failure";
    case WSANO_DATA: return "the name has no address";
    default: return "";
  }
}

// The call label every transport gives the record of a failed connect.
constexpr const char* kConnectLabel = "(connect): ";

// The message of the first record of a failed connect, or empty.
std::string ConnectFailure(DiagArea* area) {
  if (area == nullptr || area->records == nullptr) return "";
  for (ListNode* node = area->records->first; node != nullptr; node = node->next) {
    auto* record = static_cast<const DiagRecord*>(node->data);
    if (record->message != nullptr && std::strstr(record->message, kConnectLabel) != nullptr) return record->message;
  }
  return "";
}

// When `area` holds a failed connect to the alias `server`: one line naming
// the alias, its transport and the address, pipe or command it tried, and a
// Winsock number's meaning. True when there was such a failure.
bool ExplainConnectFailure(DiagArea* area, const std::string& server) {
  std::string failure = ConnectFailure(area);
  if (failure.empty() || server.empty()) return !failure.empty();
  ConnectTarget target = ConnectTargetOf(ProfileValue(server, SERVER_KEY_CONNECT));
  std::string line = "vorndex: alias " + server + ": ";
  switch (target.protocol) {
    case PROTOCOL_TCP: {
      line += "could not connect over TCP to " + (target.host.empty() ? "0.0.0.0 (no Host given)" : target.host) +
              " port " + (target.port.empty() ? "vorndex (no Port given: the services file's entry)" : target.port);
      const char* number = std::strstr(failure.c_str(), kConnectLabel) + std::strlen(kConnectLabel);
      char* end = nullptr;
      long error = std::strtol(number, &end, 10);
      if (end != number && *WinsockMeaning(error) != '\0')
        line += ": " + std::to_string(error) + ": " + WinsockMeaning(error);
      break;
    }
    case PROTOCOL_LOCAL:
      line += "could not connect over Local to the pipe " + (target.path.empty() ? "(no Path given)" : target.path);
      break;
    case PROTOCOL_STDIO:
      line += "could not start the DetachedServer command " +
              (target.command.empty() ? "(no Command given)" : "\"" + target.command + "\"");
      break;
    default:
      line += "could not connect";
      break;
  }
  Say(stderr, line);
  return true;
}

// One line per record of the area: SQLSTATE, native error, message. A line
// end in a message (system texts bring their own) is shown as a blank, so
// that each record stays one line; a record equal to the one before it (a
// request that goes on after a failed connect repeats its refusal for every
// step) is shown once, with the count. With `server` (an alias the records
// came from), a failed connect is explained in one more line.
void PrintDiagnostics(DiagArea* area, const std::string& server = "") {
  std::fflush(stdout);
  if (area == nullptr || area->records == nullptr) return;
  std::string previous;
  int repeats = 0;
  auto show = [&previous, &repeats] {
    if (repeats > 1) Say(stderr, previous + " (" + std::to_string(repeats) + " times)");
    else if (repeats == 1) Say(stderr, previous);
  };
  for (auto* record = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr)); record != nullptr;
       record = static_cast<DiagRecord*>(ListPosition(area->records, LIST_NEXT, nullptr))) {
    std::string message = record->message != nullptr ? record->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    for (char& c : message)
      if (c == '\n' || c == '\r') c = ' ';
    std::string line = std::string(record->sqlState) + " " + std::to_string(record->nativeError) + " " + message;
    if (line == previous) {
      ++repeats;
      continue;
    }
    show();
    previous = line;
    repeats = 1;
  }
  show();
  ExplainConnectFailure(area, server);
}

// The services file register-service would update, as the command's file
// when none was given; false, with the library's diagnostics and a line
// saying so, when it cannot be located.
bool LocateServicesFor(const char* command, std::string* file) {
  DiagArea* area = DiagCreate(nullptr);
  ServicesLocation location;
  int located = LocateServicesFileIn(area, &location, servicesPath, sizeof servicesPath);
  PrintDiagnostics(area, ServerOf(location.directory));
  DiagDestroy(area);
  if (!located) {
    std::fprintf(stderr, "vorndex: %s: the services file cannot be located (see vorndex services-path)\n", command);
    return false;
  }
  *file = servicesPath;
  return true;
}

// An area's code as an exit status: an error (or a stream that ended
// before its answer) fails.
int ExitOf(SqlReturn code) { return code < 0 || code == SQL_NO_DATA ? EXIT_FAILED : EXIT_OK; }

std::string ErrnoText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

// The section names of vorndex.ini in file order.
std::vector<std::string> ProfileSections() {
  std::vector<char> list(65536);
  ProfileGetString("", "", "", list.data(), static_cast<int32_t>(list.size()), SERVER_PROFILE);
  std::vector<std::string> names;
  for (const char* p = list.data(); *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
  return names;
}

// A key's value in vorndex.ini; `*cut` (may be null) tells whether the
// profile reader cut it.
std::string ProfileValue(const std::string& section, const char* key, int* cut) {
  std::vector<char> value(4096);
  ProfileGetStringChecked(section.c_str(), key, "", value.data(), static_cast<int32_t>(value.size()), SERVER_PROFILE,
                          cut);
  return value.data();
}

// A path as the system opens it, for showing.
std::string Shown(const std::string& path) { return PlatformFileHostPath(path.c_str()); }

int ServicesPathCommand(int argc, char** argv) {
  if (argc > 0) return BadUsage(COMMAND_SERVICES_PATH, std::string("unexpected argument ") + argv[0]);
  DiagArea* area = DiagCreate(nullptr);
  if (area == nullptr) return EXIT_FAILED;
  ServicesLocation location;
  char path[OPTION_PATH_SIZE];
  int located = LocateServicesFileIn(area, &location, path, sizeof path);
  std::printf("platform %ld\n", static_cast<long>(location.platformId));
  std::printf("directory %s\n", location.directory);
  std::printf("file %s\n", location.filePart);
  if (located) {
    // As composed (a directory on an aliased server as "//server/" and the
    // server's answer), then as the system opens it.
    std::printf("composed %s\n", path);
    std::printf("path %s\n", Shown(path).c_str());
  } else {
    std::printf("path (none: register-service writes nothing)\n");
    std::fprintf(stderr, "vorndex: services-path: %s\n",
                 location.platformId != PLATFORM_ID_NT && location.platformId != PLATFORM_ID_WINDOWS
                     ? "the platform is not known"
                 : location.directory[0] == '\0' ? "the directory cannot be had"
                                                 : "the composed path was cut or failed");
  }
  PrintDiagnostics(area, ServerOf(location.directory));
  DiagDestroy(area);
  return located ? EXIT_OK : EXIT_FAILED;
}

std::string Votes(const ColumnStats& stats) {
  std::string text;
  for (int32_t slot = 0; slot < stats.slotsUsed && slot < SERVICES_COLUMN_SLOTS; ++slot) {
    if (!text.empty()) text += ", ";
    text += std::to_string(stats.positions[slot]) + " x" + std::to_string(stats.counts[slot]);
  }
  return text;
}

// A character that ends a word, by name.
std::string BreakName(char c) {
  switch (c) {
    case ' ': return "a blank";
    case '\t': return "a tab";
    case '\v': return "a vertical tab";
    case '\f': return "a form feed";
    default: return std::string("a \"") + c + "\"";
  }
}

// Why register-service leaves the file unchanged, naming the option.
std::string RefusalText(int32_t outcome) {
  switch (outcome) {
    case SERVICES_NAME_EMPTY: return "-name is empty: the line would have no name";
    case SERVICES_PROTOCOL_EMPTY: return "-protocol is empty: the line would have no protocol";
    case SERVICES_NAME_SPLIT:
      return "-name holds " + BreakName(ServicesWordBreak(serviceName)) +
             ": readers of the file would end the name there, and each run would add the line again";
    case SERVICES_PROTOCOL_SPLIT:
      return "-protocol holds " + BreakName(ServicesWordBreak(serviceProtocol)) +
             ": readers of the file would end the protocol there, and each run would add the line again";
    case SERVICES_BAD_VALUE: return "a value holds a line feed, a carriage return or a Ctrl-Z";
    case SERVICES_BAD_PORT: return "the port lies outside 0 to 65535";
    case SERVICES_READ_ERROR: return "the file cannot be read";
    case SERVICES_TEXT_ENDS_EARLY: return "the file holds a Ctrl-Z, where reading in text mode stops";
    case SERVICES_LINE_TOO_LONG: return "the line would be longer than one read of 1023 characters";
    default: return "the file would be left unchanged";
  }
}

int PreviewCommand(int argc, char** argv) {
  // "--file PATH" is this command's own; everything else is read by
  // register-service's own parser, so that the values are what it makes of
  // them.
  std::string file;
  bool fileGiven = false;
  std::vector<const char*> toolArguments{"register-service"};
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0) {
      if (i + 1 >= argc) return BadUsage(COMMAND_PREVIEW, "--file needs a value");
      file = argv[++i];
      fileGiven = true;
    } else {
      toolArguments.push_back(argv[i]);
    }
  }
  OptionsReset();
  if (!ParseOptions(static_cast<int>(toolArguments.size()), toolArguments.data()))
    return BadUsage(COMMAND_PREVIEW, "register-service stops at these options and changes nothing");

  if (!fileGiven && !LocateServicesFor("preview", &file)) return EXIT_FAILED;
  std::printf("file %s\n", Shown(file).c_str());

  int32_t port = ServicePortNumber(servicePort);
  int32_t refused = ServicesCheckValues(serviceName, port, serviceProtocol, serviceComment);
  if (refused != SERVICES_APPEND) {
    std::fprintf(stderr, "vorndex: preview: register-service leaves the file unchanged: %s\n",
                 RefusalText(refused).c_str());
    return EXIT_FAILED;
  }
  // Read only: the preview must not change the file, nor hold its lock.
  errno = 0;
  FILE* stream = PlatformFileOpenRegular(file.c_str(), "r");
  if (stream == nullptr) {
    int error = errno;
    std::fprintf(stderr, "vorndex: preview: %s: %s%s\n", Shown(file).c_str(), ErrnoText(error).c_str(),
                 error == EINVAL ? ", not a regular file" : "");
    return EXIT_FAILED;
  }
  ServicesPlan plan;
  ServicesPlanEntry(stream, serviceName, port, serviceProtocol, serviceComment, &plan);
  std::fclose(stream);

  if (plan.outcome == SERVICES_PRESENT) {
    std::printf("already present at line %ld\n", static_cast<long>(plan.presentLine));
    return EXIT_OK;
  }
  if (plan.outcome != SERVICES_APPEND) {
    std::fprintf(stderr, "vorndex: preview: register-service leaves the file unchanged: %s\n",
                 RefusalText(plan.outcome).c_str());
    return EXIT_FAILED;
  }
  std::printf("name column: %ld (votes: %s)\n", static_cast<long>(plan.nameAt), Votes(plan.nameColumn).c_str());
  std::printf("slash column: %ld (votes: %s)\n", static_cast<long>(plan.slashAt), Votes(plan.slashColumn).c_str());
  std::printf("comment column: %ld (votes: %s)\n", static_cast<long>(plan.commentAt),
              Votes(plan.commentColumn).c_str());
  if (!plan.aligned) std::printf("layout: single blanks (the aligned line would not fit one read)\n");
  if (plan.newlineFirst) std::printf("newline first: the last line lacks one\n");
  // Written unchanged, so that what follows "line: " is the appended line
  // byte for byte.
  std::printf("line: %s", plan.line);
  // register-service opens the file for updating; say so when this user
  // could not.
  FILE* update = PlatformFileOpenRegular(file.c_str(), "r+");
  if (update == nullptr)
    std::fprintf(stderr, "vorndex: preview: %s cannot be opened for updating by this user: %s\n",
                 Shown(file).c_str(), ErrnoText(errno).c_str());
  else
    std::fclose(update);
  return EXIT_OK;
}

int ResolveCommand(int argc, char** argv) {
  if (argc != 2) return BadUsage(COMMAND_RESOLVE, "resolve takes a directory and a file name");
  DiagArea* area = DiagCreate(nullptr);
  if (area == nullptr) return EXIT_FAILED;
  char out[PATH_BUFFER_SIZE];
  SqlReturn code = ComposePath(area, argv[0], SQL_NTS, argv[1], SQL_NTS, out, sizeof out);
  std::printf("%s\n", out);
  PrintDiagnostics(area, ServerOf(argv[0]));
  DiagDestroy(area);
  return ExitOf(code);
}

int CatCommand(int argc, char** argv) {
  if (argc != 1) return BadUsage(COMMAND_CAT, "cat takes one path");
  const char* path = argv[0];
  DiagArea* area = DiagCreate(nullptr);
  errno = 0;
  RemoteFile* file = std::strcmp(path, "-") == 0 ? RemoteFileStream(stdin) : RemoteFileOpenIn(area, path, "r");
  if (file == nullptr) {
    int error = errno;
    std::string server = ServerOf(path);
    bool unreachable = !ConnectFailure(area).empty();
    PrintDiagnostics(area, server);
    DiagDestroy(area);
    if (unreachable)
      std::fprintf(stderr, "vorndex: cat: %s: could not connect to the server %s\n", path, server.c_str());
    else
      std::fprintf(stderr, "vorndex: cat: %s: errno %s\n", path, ErrnoText(error).c_str());
    return EXIT_FAILED;
  }
  DiagDestroy(area);
  char line[4096];
  int status = EXIT_OK;
  for (;;) {
    errno = 0;
    if (RemoteFileGets(line, sizeof line, file) == nullptr) {
      if (errno != 0) {
        std::fprintf(stderr, "vorndex: cat: %s: errno %s\n", path, ErrnoText(errno).c_str());
        status = EXIT_FAILED;
      }
      break;
    }
    std::fputs(line, stdout);
  }
  RemoteFileClose(file);
  return status;
}

// A value the profile reader cut: the library works with the part shown.
void WarnCut(const char* key, const std::string& value, int cut) {
  if (cut)
    std::printf("  warning: %s was cut to its first %zu characters: its line is longer than one read of %ld "
                "characters (the library reads the value as shown)\n",
                key, value.size(), static_cast<long>(PROFILE_LINE_MAX - 1));
}

// A Local alias whose Path is not the name that clients of "vorndexd --local
// PATH" open (on Windows, such a server's pipe is \\.\pipe\PATH).
void WarnLocalPath(const std::string& connect) {
  ConnectTarget target = ConnectTargetOf(connect);
  if (target.protocol != PROTOCOL_LOCAL || target.path.empty()) return;
  std::string served = PlatformLocalListenName(target.path.c_str());
  if (served != target.path)
    std::printf("  warning: Path %s is not a pipe name: vorndexd --local %s listens at %s\n", target.path.c_str(),
                target.path.c_str(), served.c_str());
}

// Warnings for an alias whose command starts ssh, each on a line of its
// own: without -T ssh may ask for a terminal or say that it gets none, and
// without BatchMode=yes it may wait for an answer that nobody gives.
void WarnSshCommand(const std::string& connect) {
  SshCommandCheck check = SshCommandInspect(ConnectTargetOf(connect).command.c_str());
  if (!check.isSsh) return;
  if (!check.noTerminal)
    std::printf("  warning: the ssh command lacks -T: ssh may ask the server for a terminal, or say on its standard "
                "error that it will not get one\n");
  if (!check.batchMode)
    std::printf("  warning: the ssh command lacks -o BatchMode=yes: unless its ssh configuration sets it, ssh may "
                "ask for a password, a passphrase or a new host key on a terminal that nobody sees, and the "
                "connection waits for ever\n");
}

// The warnings of one alias's values, each printed as one line on standard
// output; the library's own diagnostics of the check go to standard error.
void WarnAlias(const std::string& connect, const std::string& translation) {
  DiagArea* area = DiagCreate(nullptr);
  uint8_t protocol = 0;
  bool named = NetSelectProtocol(area, connect.c_str(), SQL_NTS, &protocol) != 0;
  bool oneItem = connect.find(';') == std::string::npos;
  if (!named) {
    std::printf("  warning: Connect names no Protocol (Local, TCP or DetachedServer)%s\n",
                oneItem ? "; it looks cut: a value that is not quoted ends at its first \";\"" : "");
    PrintDiagnostics(area);
  } else if (oneItem) {
    std::printf("  warning: Connect holds one item only; it looks cut if the line was not quoted (a value that "
                "is not quoted ends at its first \";\")\n");
  }
  DiagDestroy(area);
  WarnLocalPath(connect);
  WarnSshCommand(connect);
  if (!translation.empty() && TranslationFind(translation.c_str()) == nullptr)
    std::printf("  warning: the translation file %s does not load\n", translation.c_str());
}

int AliasesCommand(int argc, char** argv) {
  if (argc > 0) return BadUsage(COMMAND_ALIASES, std::string("unexpected argument ") + argv[0]);
  char directory[PROFILE_PATH_MAX];
  uint32_t length = PlatformGetWindowsDirectory(directory, sizeof directory);
  if (length == 0 || length >= sizeof directory) directory[0] = '\0';
  RemoteFile* profile = ProfileOpen(SERVER_PROFILE);
  std::printf("profile %s in %s%s\n", SERVER_PROFILE, directory, profile == nullptr ? " (not found)" : "");
  if (profile == nullptr) return EXIT_OK;
  RemoteFileClose(profile);
  for (const std::string& section : ProfileSections()) {
    int connectCut = 0, translationCut = 0;
    std::string connect = ProfileValue(section, SERVER_KEY_CONNECT, &connectCut);
    std::string translation = ProfileValue(section, SERVER_KEY_TRANSLATION, &translationCut);
    std::printf("[%s]%s\n", section.c_str(), connect.empty() ? " not an alias: no Connect value" : "");
    std::printf("  Connect = %s\n", connect.c_str());
    std::printf("  CodeTranslation = %s\n", translation.c_str());
    WarnCut(SERVER_KEY_CONNECT, connect, connectCut);
    WarnCut(SERVER_KEY_TRANSLATION, translation, translationCut);
    if (!connect.empty()) WarnAlias(connect, translation);
  }
  return EXIT_OK;
}

int CheckCommand(int argc, char** argv) {
  std::vector<std::string> servers;
  for (int i = 0; i < argc; ++i) servers.emplace_back(argv[i]);
  if (servers.empty()) {
    for (const std::string& section : ProfileSections())
      if (HasServerAlias(section.c_str(), SQL_NTS)) servers.push_back(section);
    if (servers.empty()) std::printf("no server aliases in %s\n", SERVER_PROFILE);
  }
  int status = EXIT_OK;
  for (const std::string& server : servers) {
    if (!HasServerAlias(server.c_str(), SQL_NTS)) {
      std::printf("%s: failed: not an alias (no Connect value in %s)\n", server.c_str(), SERVER_PROFILE);
      status = EXIT_FAILED;
      continue;
    }
    DiagArea* area = DiagCreate(nullptr);
    if (area == nullptr) return EXIT_FAILED;
    char resolved[PATH_BUFFER_SIZE];
    auto start = std::chrono::steady_clock::now();
    SqlReturn code = ResolveRemotePath(area, server.c_str(), SQL_NTS, "", 0, "", 0, resolved, sizeof resolved);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (ExitOf(code) == EXIT_OK) {
      std::printf("%s: ok, %.1f ms\n", server.c_str(), static_cast<double>(took.count()) / 1000.0);
    } else {
      std::printf("%s: failed\n", server.c_str());
      status = EXIT_FAILED;
    }
    PrintDiagnostics(area, server);
    DiagDestroy(area);
  }
  return status;
}

int UnregisterCommand(int argc, char** argv) {
  // "--file PATH" and "--dry-run" are this command's own; the values are
  // read by register-service's own parser, so that they are what it makes
  // of them (lower-cased, a pair of quotes dropped).
  std::string file;
  bool fileGiven = false;
  bool dryRun = false;
  bool portGiven = false;
  std::vector<const char*> toolArguments{"register-service"};
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0) {
      if (i + 1 >= argc) return BadUsage(COMMAND_UNREGISTER, "--file needs a value");
      file = argv[++i];
      fileGiven = true;
    } else if (std::strcmp(argv[i], "--dry-run") == 0) {
      dryRun = true;
    } else if (std::strcmp(argv[i], "-name") == 0 || std::strcmp(argv[i], "-port") == 0 ||
               std::strcmp(argv[i], "-protocol") == 0) {
      portGiven = portGiven || std::strcmp(argv[i], "-port") == 0;
      toolArguments.push_back(argv[i]);
      if (i + 1 < argc) toolArguments.push_back(argv[++i]);
    } else {
      return BadUsage(COMMAND_UNREGISTER, std::string("unexpected argument ") + argv[i]);
    }
  }
  OptionsReset();
  if (!ParseOptions(static_cast<int>(toolArguments.size()), toolArguments.data()))
    return BadUsage(COMMAND_UNREGISTER, "register-service stops at these options");
  if (serviceName[0] == '\0' || serviceProtocol[0] == '\0' || !portGiven)
    return BadUsage(COMMAND_UNREGISTER, "-name, -port and -protocol are needed");
  int32_t port = ServicePortNumber(servicePort);
  if (port < SERVICES_PORT_MIN || port > SERVICES_PORT_MAX)
    return BadUsage(COMMAND_UNREGISTER, std::string("-port must lie between 0 and 65535: ") + servicePort);

  if (!fileGiven && !LocateServicesFor("unregister", &file)) return EXIT_FAILED;
  std::vector<ServicesLine> lines;
  std::string error;
  int result = RemoveServiceEntry(file.c_str(), serviceName, port, serviceProtocol, dryRun, &lines, &error);
  if (result == SERVICES_REMOVE_FAILED) {
    std::fprintf(stderr, "vorndex: unregister: %s: %s; the file is unchanged\n", Shown(file).c_str(), error.c_str());
    return EXIT_FAILED;
  }
  if (result == SERVICES_NOT_PRESENT) {
    std::printf("not present: %s %ld/%s in %s\n", serviceName, static_cast<long>(port), serviceProtocol,
                Shown(file).c_str());
    return EXIT_OK;
  }
  for (const ServicesLine& line : lines)
    std::printf("%s line %lld: %s\n", dryRun ? "would remove" : "removed", static_cast<long long>(line.number),
                line.text.c_str());
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return BadUsage(COMMAND_NONE, "a command is needed");
  std::string first = argv[1];
  if (IsHelp(argv[1])) {
    std::fputs(kUsage, stdout);
    return EXIT_OK;
  }
  if (first == "--version") {
    std::puts(kVersion);
    return EXIT_OK;
  }
  Command command = CommandOf(first);
  if (command == COMMAND_NONE) return BadUsage(COMMAND_NONE, "unknown command " + first);
  int rest = argc - 2;
  char** arguments = argv + 2;
  for (int i = 0; i < rest; ++i) {
    if (IsHelp(arguments[i])) {
      std::fputs(UsageOf(command), stdout);
      return EXIT_OK;
    }
  }
  switch (command) {
    case COMMAND_SERVICES_PATH: return ServicesPathCommand(rest, arguments);
    case COMMAND_PREVIEW: return PreviewCommand(rest, arguments);
    case COMMAND_RESOLVE: return ResolveCommand(rest, arguments);
    case COMMAND_CAT: return CatCommand(rest, arguments);
    case COMMAND_ALIASES: return AliasesCommand(rest, arguments);
    case COMMAND_CHECK: return CheckCommand(rest, arguments);
    case COMMAND_UNREGISTER: return UnregisterCommand(rest, arguments);
    case COMMAND_NONE: break;
  }
  return BadUsage(COMMAND_NONE, "unknown command " + first);
}
