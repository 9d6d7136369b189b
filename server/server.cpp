#include "server/server.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

#include "platform/confined.h"
#include "platform/error.h"
#include "platform/listen.h"
#include "platform/netdb.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "server/session.h"

namespace {

constexpr const char* kUsage =
    "usage: vorndexd --root DIR [--tcp [ADDRESS:]PORT|SERVICE]... [--local NAME]... [--stdio]\n"
    "                [--max-connections N] [--max-open-files N] [--idle-timeout SECONDS]\n"
    "                [--log FILE]\n"
    "                [--install-service | --uninstall-service] [--help] [--version]\n"
    "\n"
    "Serves the directory DIR to clients of the request protocol (the \"Base\" and\n"
    "\"StdIO\" services). Every path a client names is taken relative to DIR and may\n"
    "not leave it; files are only ever opened for reading.\n"
    "\n"
    "  --root DIR              the directory served; required\n"
    "  --tcp [ADDRESS:]PORT    listen on TCP at ADDRESS (default 127.0.0.1) and PORT, a\n"
    "                          number (0 picks a free port) or a service name looked up\n"
    "                          in the services database; may be repeated\n"
    "  --local NAME            listen on a local pipe: on Windows the named pipe NAME\n"
    "                          (\\\\.\\pipe\\NAME when NAME has no prefix), elsewhere a\n"
    "                          Unix-domain stream socket at the path NAME, which replaces\n"
    "                          only a socket left by a stopped server (anything else\n"
    "                          there stops the start); may be repeated\n"
    "  --stdio                 serve one connection on standard input and output (as the\n"
    "                          child of a client's connection); nothing else is written\n"
    "  --max-connections N     connections served at once (default 1024); one more is\n"
    "                          accepted and closed at once\n"
    "  --max-open-files N      files open at once across all connections; past it an\n"
    "                          open is answered with error number 6 (default: what the\n"
    "                          open-files limit leaves after the connections and 64)\n"
    "  --idle-timeout SECONDS  close a connection that sends nothing this long (default\n"
    "                          300; 0 never)\n"
    "  --log FILE              append the log lines to FILE instead of standard error\n"
    "  --install-service       Windows: register the service \"vorndexd\", started with\n"
    "                          the system, with the other options given here\n"
    "  --uninstall-service     Windows: stop and remove the service \"vorndexd\"\n"
    "  --help                  print this text\n"
    "  --version               print the version\n"
    "\n"
    "Sockets handed over by the service manager (systemd's socket activation,\n"
    "LISTEN_FDS) are served beside the listeners named here. Without --tcp, --local,\n"
    "--stdio or handed sockets the server listens on TCP at 127.0.0.1 and the port of\n"
    "the service \"vorndex\". Once every listener is open it prints one line per\n"
    "listener (\"listening tcp ADDRESS:PORT\", \"listening local NAME\"). It logs to\n"
    "standard error (a service without --log: to the event log) and stops cleanly\n"
    "on Ctrl+C, SIGINT, SIGTERM or the service's stop control. Exit status: 0 after\n"
    "a stop, 1 when it cannot start, 2 for a bad command line.\n"
    "\n"
    "Bounds: texts of 1023 bytes, 32 open files per connection, lines read in pieces\n"
    "of at most 16383 bytes, translation files of at most 1 MiB (a larger one is\n"
    "refused with error number 4 without being read whole).\n";

bool ParseCount(const char* text, int32_t minimum, int32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (*end != '\0' || parsed < minimum || parsed > 1000000) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// A socket listener: a --tcp one or one handed over by the service manager.
constexpr int32_t LISTENER_SOCKET = 1;
constexpr int32_t LISTENER_LOCAL = 2;

// Where log lines go.
constexpr int32_t LOG_NONE = 0;       // a --stdio child: its standard error joins the protocol stream
constexpr int32_t LOG_STDERR = 1;
constexpr int32_t LOG_FILE = 2;
constexpr int32_t LOG_EVENTS = 3;     // the system's event log

// One listener of the running server.
struct Listener {
  int32_t kind;               // LISTENER_SOCKET or LISTENER_LOCAL
  PlatformListener tcp;
  PlatformLocalServer local;
  PlatformThread acceptor;
  std::string description;    // "tcp 127.0.0.1:PORT", "local NAME"
  struct Server* server;
};

struct Server {
  PlatformRoot root;
  SessionShared shared;        // the root and the files open across all connections
  int32_t maxConnections;
  int32_t idleTimeout;
  int32_t log;                 // LOG_...
  FILE* logFile;               // LOG_FILE
  PlatformMutex lock;          // guards the fields below
  bool stopping;
  int32_t live;
  int64_t served;              // connections numbered in order of acceptance
  PlatformStream* streams;     // maxConnections slots; null: free
};

struct Connection {
  Server* server;
  PlatformStream stream;
  int32_t slot;
  int64_t number;
  Session session;
};

void Write(const Server* server, bool error, const char* format, va_list arguments) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  switch (server->log) {
    case LOG_STDERR:
      std::fprintf(stderr, "vorndexd: %s\n", line);
      break;
    case LOG_FILE: {
      // One write per line, flushed, so that lines of several threads stay
      // whole and a reader sees each at once.
      char stamp[32] = "";
      std::time_t now = std::time(nullptr);
      if (const std::tm* utc = std::gmtime(&now)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", utc);
      std::fprintf(server->logFile, "%s vorndexd: %s\n", stamp, line);
      std::fflush(server->logFile);
      break;
    }
    case LOG_EVENTS:
      PlatformEventLogWrite(SERVER_WINDOWS_SERVICE, error, line);
      break;
    default:
      break;
  }
}

void Log(const Server* server, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(const Server* server, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Write(server, false, format, arguments);
  va_end(arguments);
}

// A failure that keeps the server from starting.
void Fail(const Server* server, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(const Server* server, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Write(server, true, format, arguments);
  va_end(arguments);
}

std::string LastErrorText() {
  uint32_t code = PlatformGetLastError();
  char text[256];
  if (PlatformFormatMessage(code, text, sizeof text) == 0) std::snprintf(text, sizeof text, "error %u", code);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
  return text;
}

void ServeConnection(void* raw) {
  auto* connection = static_cast<Connection*>(raw);
  Server* server = connection->server;
  SessionInitStream(&connection->session, &server->shared, server->idleTimeout, connection->stream);
  int32_t end = SessionRun(&connection->session);
  PlatformMutexWait(server->lock);
  if (server->stopping && end != SESSION_END_CLOSED) end = SESSION_END_STOPPED;
  server->streams[connection->slot] = nullptr;
  PlatformMutexRelease(server->lock);
  Log(server, "connection %lld ended: %s", static_cast<long long>(connection->number), SessionEndText(end));
  PlatformStreamClose(connection->stream);
  // The count drops last, so that a stopping server waits for the close.
  PlatformMutexWait(server->lock);
  --server->live;
  PlatformMutexRelease(server->lock);
  delete connection;
}

// Hands an accepted stream to a thread of its own, or refuses it when the
// server is full or stopping.
void Admit(Server* server, PlatformStream stream, const std::string& where) {
  PlatformMutexWait(server->lock);
  int32_t slot = -1;
  if (!server->stopping && server->live < server->maxConnections)
    for (int32_t i = 0; i < server->maxConnections; ++i)
      if (server->streams[i] == nullptr) {
        slot = i;
        break;
      }
  int64_t number = ++server->served;
  if (slot >= 0) {
    server->streams[slot] = stream;
    ++server->live;
  }
  int32_t live = server->live;
  PlatformMutexRelease(server->lock);
  if (slot < 0) {
    Log(server, "connection %lld on %s refused: %d connections are being served", static_cast<long long>(number),
        where.c_str(), live);
    PlatformStreamClose(stream);
    return;
  }
  auto* connection = new (std::nothrow) Connection;
  if (connection != nullptr) {
    connection->server = server;
    connection->stream = stream;
    connection->slot = slot;
    connection->number = number;
    Log(server, "connection %lld on %s", static_cast<long long>(number), where.c_str());
    if (PlatformThreadStart(ServeConnection, connection, SERVER_THREAD_STACK, false) != nullptr) return;
    Log(server, "connection %lld refused: no thread: %s", static_cast<long long>(number), LastErrorText().c_str());
    delete connection;
  } else {
    Log(server, "connection %lld refused: out of memory", static_cast<long long>(number));
  }
  PlatformMutexWait(server->lock);
  server->streams[slot] = nullptr;
  --server->live;
  PlatformMutexRelease(server->lock);
  PlatformStreamClose(stream);
}

void AcceptLoop(void* raw) {
  auto* listener = static_cast<Listener*>(raw);
  Server* server = listener->server;
  for (;;) {
    int stopped = 0;
    PlatformStream stream = nullptr;
    switch (listener->kind) {
      case LISTENER_SOCKET:
        stream = PlatformListenerAccept(listener->tcp, &stopped);
        break;
      case LISTENER_LOCAL: {
        PlatformHandle connection = PlatformLocalServerAccept(listener->local);
        stream = PlatformLocalStream(listener->local, connection);
        break;
      }
      default:
        return;
    }
    if (stream != nullptr) {
      Admit(server, stream, listener->description);
      continue;
    }
    PlatformMutexWait(server->lock);
    bool stopping = server->stopping;
    PlatformMutexRelease(server->lock);
    if (stopping || stopped) return;
    // Out of descriptors or memory: the pending client waits while served
    // ones finish.
    Log(server, "accept on %s failed: %s", listener->description.c_str(), LastErrorText().c_str());
    PlatformSleepMilliseconds(100);
  }
}

void ServeStdio(void* raw) {
  auto* server = static_cast<Server*>(raw);
  PlatformStream stream = PlatformStdioStream();
  if (stream != nullptr) {
    auto* session = new (std::nothrow) Session;
    if (session != nullptr) {
      SessionInitStream(session, &server->shared, server->idleTimeout, stream);
      SessionRun(session);
      delete session;
    }
    PlatformStreamClose(stream);
  }
  PlatformStopRequest();
}

// The port of a --tcp value: a number, or a service of the services
// database. -1 when it is neither.
int32_t PortOf(const std::string& text) {
  int32_t port = 0;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    return ParseCount(text.c_str(), 0, &port) && port <= 65535 ? port : -1;
  if (!text.empty() && PlatformGetServicePort(text.c_str(), "tcp", &port) == 1) return port;
  return -1;
}

// Raises the open-files limit for the connections and their files, and
// settles the bound on files open at once across all connections:
// `maxOpenFiles` when given, else what the limit leaves after the
// connections (where they take places under it) and a reserve, but never
// less than one connection's share.
int32_t SetFileBounds(Server* server, int32_t maxOpenFiles) {
  int64_t connections = server->maxConnections;
  int64_t perConnection = PlatformOpenFileLimitHoldsConnections() ? 1 : 0;
  int64_t most = connections * SESSION_FILES_MAX;
  int64_t wanted = connections * perConnection + most + SERVER_FILE_RESERVE;
  int64_t hard = 0;
  int64_t now = PlatformRaiseOpenFileLimit(wanted, &hard);
  int64_t files = maxOpenFiles;
  if (files <= 0) {
    files = now < 0 ? most : now - connections * perConnection - SERVER_FILE_RESERVE;
    if (files < SESSION_FILES_MAX) files = SESSION_FILES_MAX;
    if (files > most) files = most;
  }
  if (files > INT32_MAX) files = INT32_MAX;
  int64_t needed = connections * perConnection + files + SERVER_FILE_RESERVE;
  if (now >= 0 && now < needed)
    Log(server,
        "open-files limit is %lld (hard limit %lld), below the %lld that %lld connections and %lld open files "
        "may need; opens past it are answered with error number 5",
        static_cast<long long>(now), static_cast<long long>(hard), static_cast<long long>(needed),
        static_cast<long long>(connections), static_cast<long long>(files));
  else if (now >= 0)
    Log(server, "open-files limit %lld", static_cast<long long>(now));
  return static_cast<int32_t>(files);
}

}  // namespace

const char* ServerUsage() { return kUsage; }

bool ServerParseOptions(int argc, char** argv, ServerOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const char* value = nullptr;
    size_t equals = option.find('=');
    std::string inlineValue;
    if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = option.substr(equals + 1);
      option.resize(equals);
      value = inlineValue.c_str();
    }
    bool takesValue = option == "--root" || option == "--tcp" || option == "--local" ||
                      option == "--max-connections" || option == "--max-open-files" || option == "--idle-timeout" ||
                      option == "--log";
    if (takesValue && value == nullptr) {
      if (i + 1 >= argc) {
        *error = option + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!takesValue && value != nullptr) {
      *error = option + " takes no value";
      return false;
    }
    if (option == "--root") {
      options->root = value;
    } else if (option == "--tcp") {
      std::string text = value;
      ServerTcpAddress address;
      size_t colon = text.rfind(':');
      if (colon != std::string::npos) {
        address.address = text.substr(0, colon);
        address.port = text.substr(colon + 1);
      } else {
        address.port = text;
      }
      if (address.port.empty()) {
        *error = "--tcp needs a port or service name";
        return false;
      }
      options->tcp.push_back(address);
    } else if (option == "--local") {
      if (*value == '\0') {
        *error = "--local needs a name";
        return false;
      }
      options->local.push_back(value);
    } else if (option == "--stdio") {
      options->stdio = true;
    } else if (option == "--max-connections") {
      if (!ParseCount(value, 1, &options->maxConnections)) {
        *error = std::string("--max-connections needs a number of 1 or more: ") + value;
        return false;
      }
    } else if (option == "--max-open-files") {
      if (!ParseCount(value, 1, &options->maxOpenFiles)) {
        *error = std::string("--max-open-files needs a number of 1 or more: ") + value;
        return false;
      }
    } else if (option == "--idle-timeout") {
      if (!ParseCount(value, 0, &options->idleTimeout)) {
        *error = std::string("--idle-timeout needs a number of seconds: ") + value;
        return false;
      }
    } else if (option == "--log") {
      if (*value == '\0') {
        *error = "--log needs a file name";
        return false;
      }
      options->log = value;
    } else if (option == "--install-service") {
      options->installService = true;
    } else if (option == "--uninstall-service") {
      options->uninstallService = true;
    } else if (option == "--service") {
      options->service = true;
    } else if (option == "--help") {
      options->help = true;
    } else if (option == "--version") {
      options->version = true;
    } else {
      *error = "unknown option " + option;
      return false;
    }
  }
  if (options->help || options->version) return true;
  if (options->installService + options->uninstallService + options->service > 1) {
    *error = "--install-service, --uninstall-service and --service exclude each other";
    return false;
  }
  if (options->uninstallService) return true;
  if (options->root.empty()) {
    *error = "--root DIR is required";
    return false;
  }
  if (options->stdio && (!options->tcp.empty() || !options->local.empty())) {
    *error = "--stdio serves its one connection alone; it takes no --tcp or --local";
    return false;
  }
  if (options->stdio && (options->installService || options->service)) {
    *error = "--stdio is started by a client, never as a service";
    return false;
  }
  return true;
}

int ServerRun(const ServerOptions& options) {
  Server server;
  server.maxConnections = options.maxConnections;
  server.idleTimeout = options.idleTimeout;
  server.log = options.stdio ? LOG_NONE : PlatformServiceActive() ? LOG_EVENTS : LOG_STDERR;
  server.logFile = nullptr;
  if (!options.log.empty()) {
    server.logFile = std::fopen(options.log.c_str(), "a");
    if (server.logFile == nullptr) {
      Fail(&server, "cannot open the log file %s: %s", options.log.c_str(), std::strerror(errno));
      return 1;
    }
    server.log = LOG_FILE;
  }
  struct LogCloser {
    FILE* file;
    ~LogCloser() {
      if (file != nullptr) std::fclose(file);
    }
  } logCloser{server.logFile};
  server.stopping = false;
  server.live = 0;
  server.served = 0;
  server.root = PlatformRootOpen(options.root.c_str());
  if (server.root == nullptr) {
    // In --stdio mode nothing may reach standard error; the client sees its
    // connection end.
    Fail(&server, "the root %s is not a directory", options.root.c_str());
    return 1;
  }
  struct RootCloser {
    PlatformRoot root;
    ~RootCloser() { PlatformRootClose(root); }
  } rootCloser{server.root};
  SessionSharedInit(&server.shared, server.root, options.maxOpenFiles);
  PlatformStopInstall();
  server.lock = PlatformMutexCreate(false);
  if (server.lock == nullptr) return 1;

  if (options.stdio) {
    server.streams = nullptr;
    if (PlatformThreadStart(ServeStdio, &server, 0, false) == nullptr) return 1;
    PlatformStopWait();
    std::fflush(stdout);
    // A session still blocked on standard input is ended with the process.
    std::_Exit(0);
  }

  server.streams = new PlatformStream[static_cast<size_t>(server.maxConnections)]();
  SessionSharedInit(&server.shared, server.root, SetFileBounds(&server, options.maxOpenFiles));

  std::vector<Listener*> listeners;
  bool failed = false;
  PlatformHandedSockets handed;
  std::string problem;
  if (!PlatformInheritedListeners(&handed, &problem)) {
    Fail(&server, "%s", problem.c_str());
    failed = true;
  }
  for (PlatformListener socket : handed.tcp)
    listeners.push_back(
        new Listener{LISTENER_SOCKET, socket, nullptr, nullptr, PlatformListenerDescription(socket), &server});
  for (size_t i = 0; i < handed.local.size(); ++i)
    listeners.push_back(
        new Listener{LISTENER_LOCAL, nullptr, handed.local[i], nullptr, "local " + handed.localNames[i], &server});
  // Handed sockets take the place of the default listener.
  std::vector<ServerTcpAddress> tcp = options.tcp;
  if (!failed && tcp.empty() && options.local.empty() && listeners.empty())
    tcp.push_back(ServerTcpAddress{"", SERVER_SERVICE_NAME});
  for (size_t i = 0; !failed && i < tcp.size(); ++i) {
    const ServerTcpAddress& address = tcp[i];
    int32_t port = PortOf(address.port);
    std::string host = address.address.empty() ? "127.0.0.1" : address.address;
    if (port < 0) {
      Fail(&server, "%s is neither a port number nor a TCP service in the services database", address.port.c_str());
      failed = true;
      break;
    }
    // The service manager may hold the very address the settings name (the
    // socket unit and the service's own options agree on the port): the
    // handed socket serves it.
    std::string wanted = "tcp " + host + ":" + std::to_string(port);
    bool handedAlready = false;
    for (size_t h = 0; h < handed.tcp.size(); ++h) handedAlready = handedAlready || listeners[h]->description == wanted;
    if (handedAlready) {
      Log(&server, "%s is served on the socket handed over", wanted.c_str());
      continue;
    }
    PlatformListener tcpListener = PlatformTcpListen(host.c_str(), port);
    if (tcpListener == nullptr) {
      uint32_t code = PlatformGetLastError();
      std::string text = LastErrorText();
      if (code == 10048)
        Fail(&server, "port %s:%d is in use", host.c_str(), port);
      else
        Fail(&server, "cannot listen on %s:%d: %s", host.c_str(), port, text.c_str());
      failed = true;
      break;
    }
    auto* listener = new Listener{LISTENER_SOCKET, tcpListener, nullptr, nullptr, "", &server};
    listener->description = "tcp " + host + ":" + std::to_string(PlatformListenerPort(tcpListener));
    listeners.push_back(listener);
  }
  for (size_t i = 0; !failed && i < options.local.size(); ++i) {
    std::string shown;
    std::string holder;
    PlatformLocalServer local =
        PlatformLocalListen(options.local[i].c_str(), server.maxConnections, &shown, &holder);
    if (local == nullptr) {
      if (PlatformGetLastError() == PLATFORM_ERROR_ACCESS_DENIED && !holder.empty())
        Fail(&server, "local name %s is taken by %s; it is left as it is", shown.c_str(), holder.c_str());
      else
        Fail(&server, "cannot listen on local name %s: %s", shown.c_str(), LastErrorText().c_str());
      failed = true;
      break;
    }
    listeners.push_back(new Listener{LISTENER_LOCAL, nullptr, local, nullptr, "local " + shown, &server});
  }
  if (!failed) {
    Log(&server, "serving %s, at most %d connections and %d open files, idle time-out %d s",
        PlatformRootPath(server.root), server.maxConnections, server.shared.maxOpenFiles, server.idleTimeout);
    for (Listener* listener : listeners) {
      listener->acceptor = PlatformThreadStart(AcceptLoop, listener, 0, true);
      if (listener->acceptor == nullptr) failed = true;
    }
  }
  if (!failed) {
    for (Listener* listener : listeners) {
      std::printf("listening %s\n", listener->description.c_str());
      // Standard output leads nowhere for a service; its log says it.
      if (server.log != LOG_STDERR) Log(&server, "listening %s", listener->description.c_str());
    }
    std::fflush(stdout);
    PlatformServiceReportRunning();
    PlatformStopWait();
    Log(&server, "stopping");
  }

  PlatformMutexWait(server.lock);
  server.stopping = true;
  PlatformMutexRelease(server.lock);
  // Each listener is shut down first (its accept returns, and so does any
  // later one) and closed once its thread is gone: the thread may be about
  // to accept again, and a closed listener is gone.
  for (Listener* listener : listeners) {
    if (listener->kind == LISTENER_SOCKET)
      PlatformListenerShutdown(listener->tcp);
    else
      PlatformLocalServerShutdown(listener->local);
  }
  for (Listener* listener : listeners) {
    if (listener->acceptor != nullptr) PlatformThreadJoin(listener->acceptor);
    if (listener->kind == LISTENER_SOCKET)
      PlatformListenerClose(listener->tcp);
    else
      PlatformLocalServerClose(listener->local);
    delete listener;
  }
  // Every session wakes to the end of its stream, closes its files and
  // leaves; the streams are closed by their own threads.
  for (;;) {
    PlatformMutexWait(server.lock);
    for (int32_t i = 0; i < server.maxConnections; ++i)
      if (server.streams[i] != nullptr) PlatformStreamShutdown(server.streams[i]);
    int32_t live = server.live;
    PlatformMutexRelease(server.lock);
    if (live == 0) break;
    PlatformSleepMilliseconds(20);
  }
  delete[] server.streams;
  PlatformMutexClose(server.lock);
  if (!failed) Log(&server, "stopped");
  return failed ? 1 : 0;
}

namespace {

// Why the service calls failed, in an administrator's words.
std::string ServiceErrorText() {
  switch (PlatformGetLastError()) {
    case 50: return "not available on this host: Windows services only (systemd starts vorndexd from its unit)";
    case PLATFORM_ERROR_ACCESS_DENIED: return "access denied: run it as an administrator";
    case 1060: return std::string("the service \"") + SERVER_WINDOWS_SERVICE + "\" is not installed";
    case 1072: return std::string("the service \"") + SERVER_WINDOWS_SERVICE + "\" is marked for removal already";
    case 1073: return std::string("the service \"") + SERVER_WINDOWS_SERVICE + "\" is installed already";
    default: return LastErrorText();
  }
}

int ServiceMain(void* context) { return ServerRun(*static_cast<const ServerOptions*>(context)); }

}  // namespace

int ServerInstallService(const ServerOptions& options) {
  if (!PlatformHasServices()) {
    PlatformSetLastError(50);
    std::fprintf(stderr, "vorndexd: --install-service: %s\n", ServiceErrorText().c_str());
    return 1;
  }
  // A service starts in the system directory: every path is made absolute
  // now, and the root must exist now.
  std::string root = PlatformRealDirectory(options.root.c_str());
  if (root.empty()) {
    std::fprintf(stderr, "vorndexd: the root %s is not a directory\n", options.root.c_str());
    return 1;
  }
  std::vector<std::string> arguments{"--service", "--root", root};
  for (const ServerTcpAddress& address : options.tcp) {
    arguments.push_back("--tcp");
    arguments.push_back(address.address.empty() ? address.port : address.address + ":" + address.port);
  }
  for (const std::string& local : options.local) {
    arguments.push_back("--local");
    arguments.push_back(local);
  }
  arguments.insert(arguments.end(), {"--max-connections", std::to_string(options.maxConnections), "--idle-timeout",
                                     std::to_string(options.idleTimeout)});
  if (options.maxOpenFiles > 0)
    arguments.insert(arguments.end(), {"--max-open-files", std::to_string(options.maxOpenFiles)});
  if (!options.log.empty()) {
    std::error_code failed;
    std::filesystem::path log = std::filesystem::absolute(options.log, failed);
    arguments.insert(arguments.end(), {"--log", failed ? options.log : log.string()});
  }
  if (!PlatformServiceInstall(SERVER_WINDOWS_SERVICE, "vorndexd request protocol server",
                              "Serves a directory tree to clients of the vorndex request protocol.", arguments)) {
    std::fprintf(stderr, "vorndexd: cannot install the service: %s\n", ServiceErrorText().c_str());
    return 1;
  }
  std::printf("installed the service %s\n", SERVER_WINDOWS_SERVICE);
  return 0;
}

int ServerUninstallService() {
  if (!PlatformServiceUninstall(SERVER_WINDOWS_SERVICE)) {
    std::fprintf(stderr, "vorndexd: cannot remove the service: %s\n", ServiceErrorText().c_str());
    return 1;
  }
  std::printf("removed the service %s\n", SERVER_WINDOWS_SERVICE);
  return 0;
}

int ServerRunAsService(const ServerOptions& options) {
  if (!PlatformServiceDispatch(SERVER_WINDOWS_SERVICE, ServiceMain, const_cast<ServerOptions*>(&options))) {
    std::fprintf(stderr, "vorndexd: --service: not started by the service control manager: %s\n",
                 ServiceErrorText().c_str());
    return 1;
  }
  return 0;
}
