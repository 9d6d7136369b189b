#include "server/server.h"

#include <cctype>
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
#include "server/allow.h"
#include "server/session.h"

namespace {

constexpr const char* kUsage =
    "usage: vorndexd --root DIR [--tcp [ADDRESS:]PORT|SERVICE]... [--local NAME]... [--stdio]\n"
    "                [--local-mode MODE] [--max-connections N] [--max-per-client N]\n"
    "                [--max-open-files N] [--idle-timeout SECONDS] [--allow NETWORK]...\n"
    "                [--log FILE]\n"
    "                [--install-service | --uninstall-service] [--help] [--version]\n"
    "\n"
    "Serves the directory DIR to clients of the request protocol (the \"Base\" and\n"
    "\"StdIO\" services). Every path a client names is taken relative to DIR and may\n"
    "not leave it; files are only ever opened for reading.\n"
    "\n"
    "  --root DIR              the directory served; required\n"
    "  --tcp [ADDRESS:]PORT    listen on TCP at ADDRESS (default 127.0.0.1) and PORT, a\n"
    "                          number from 0 to 65535 (0 picks a free port) or a service\n"
    "                          name looked up in the services file the client library\n"
    "                          reads; ADDRESS is an IPv4 address, an IPv6 address in\n"
    "                          brackets ([::1]:PORT) or a host name, whose every address\n"
    "                          is listened on, all on one port; may be repeated\n"
    "  --local NAME            listen on a local pipe: on Windows the named pipe NAME\n"
    "                          (\\\\.\\pipe\\NAME when NAME has no prefix), elsewhere a\n"
    "                          Unix-domain stream socket at the path NAME, which replaces\n"
    "                          only a socket left by a stopped server (anything else\n"
    "                          there stops the start); may be repeated\n"
    "  --local-mode MODE       POSIX: the permission bits of every --local socket, in\n"
    "                          octal (default 0666), whatever the umask; refused on\n"
    "                          Windows, where a named pipe's access is a fixed security\n"
    "                          descriptor (see vorndexd(8))\n"
    "  --stdio                 serve one connection on standard input and output (as the\n"
    "                          child of a client's connection); nothing else is written\n"
    "  --max-connections N     connections served at once (default 1024); one more is\n"
    "                          accepted and closed at once\n"
    "  --max-per-client N      connections served at once from one TCP client address\n"
    "                          or one local user (default 0: no bound); one more is\n"
    "                          accepted and closed at once. On loopback every client\n"
    "                          of 127.0.0.1 has the same address\n"
    "  --max-open-files N      files open at once across all connections; past it an\n"
    "                          open is answered with error number 6 (default: what the\n"
    "                          open-files limit leaves after the connections and 64)\n"
    "  --idle-timeout SECONDS  close a connection that sends nothing this long, or does\n"
    "                          not take a reply this long (default 300; 0 never)\n"
    "  --allow NETWORK         serve only TCP clients in NETWORK: an IPv4 or IPv6\n"
    "                          address with an optional /BITS (an IPv4 network also\n"
    "                          covers its clients seen as IPv4-mapped IPv6); may be\n"
    "                          repeated; any other client is closed before a byte is\n"
    "                          read, and logged (default: every client)\n"
    "  --log FILE              append the log lines to FILE instead of standard error;\n"
    "                          SIGHUP reopens it (after the file was rotated)\n"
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
    "listener (\"listening tcp ADDRESS:PORT\", \"listening tcp [IPV6]:PORT\",\n"
    "\"listening local NAME\"). It logs to standard error (a service without --log:\n"
    "to the event log), naming each connection's client, and stops cleanly on\n"
    "Ctrl+C, SIGINT, SIGTERM or the service's stop control; SIGUSR1 is ignored.\n"
    "Exit status: 0 after a stop, 1 when it cannot start, 2 for a bad command line.\n"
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

// Whom --max-per-client counts a connection for: a TCP client's address, a
// local client's user; nobody when the host does not tell.
struct ClientKey {
  int32_t kind;               // PLATFORM_PEER_TCP or _LOCAL; PLATFORM_PEER_UNKNOWN: not counted
  uint8_t address[16];
  int64_t user;
};

bool SameClient(const ClientKey& a, const ClientKey& b) {
  if (a.kind != b.kind || a.kind == PLATFORM_PEER_UNKNOWN) return false;
  return a.kind == PLATFORM_PEER_TCP ? std::memcmp(a.address, b.address, sizeof a.address) == 0 : a.user == b.user;
}

struct Server {
  PlatformRoot root;
  SessionShared shared;        // the root and the files open across all connections
  int32_t maxConnections;
  int32_t maxPerClient;        // 0: no bound
  int32_t idleTimeout;
  std::vector<AllowNetwork> allow;  // empty: every client
  int32_t log;                 // LOG_...
  std::string logPath;         // LOG_FILE
  FILE* logFile;               // LOG_FILE; replaced under logLock when reopened
  PlatformMutex logLock;
  PlatformMutex lock;          // guards the fields below
  bool stopping;
  int32_t live;
  int64_t served;              // connections numbered in order of acceptance
  PlatformStream* streams;     // maxConnections slots; null: free
  ClientKey* clients;          // whom each slot serves
};

struct Connection {
  Server* server;
  PlatformStream stream;
  int32_t slot;
  std::string name;            // "connection 7 from 127.0.0.1:40112", as its log lines begin
  Session session;
};

void Write(const Server* server, bool error, const char* format, va_list arguments) {
  char line[2048];
  std::vsnprintf(line, sizeof line, format, arguments);
  switch (server->log) {
    case LOG_STDERR:
      std::fprintf(stderr, "vorndexd: %s\n", line);
      break;
    case LOG_FILE: {
      // One write per line, flushed, so that lines of several threads stay
      // whole and a reader sees each at once. The lock also guards gmtime's
      // one static result.
      if (server->logLock != nullptr) PlatformMutexWait(server->logLock);
      char stamp[32] = "";
      std::time_t now = std::time(nullptr);
      if (const std::tm* utc = std::gmtime(&now)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", utc);
      std::fprintf(server->logFile, "%s vorndexd: %s\n", stamp, line);
      std::fflush(server->logFile);
      if (server->logLock != nullptr) PlatformMutexRelease(server->logLock);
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

// A session's line for the log.
void LogFromSession(void* context, const char* line) { Log(static_cast<const Server*>(context), "%s", line); }

// SIGHUP: the log file is opened again by its name, so that after a
// rotation moved it the lines go to a new file. Should the new one not
// open, the lines go on to the old.
void ReopenLog(Server* server) {
  if (server->log != LOG_FILE) return;
  FILE* fresh = std::fopen(server->logPath.c_str(), "a");
  if (fresh == nullptr) {
    Log(server, "cannot reopen the log file %s: %s; logging on to the file open before", server->logPath.c_str(),
        std::strerror(errno));
    return;
  }
  PlatformMutexWait(server->logLock);
  FILE* old = server->logFile;
  server->logFile = fresh;
  PlatformMutexRelease(server->logLock);
  std::fclose(old);
  Log(server, "reopened the log file %s", server->logPath.c_str());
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
  connection->session.client = connection->name.c_str();
  int32_t end = SessionRun(&connection->session);
  PlatformMutexWait(server->lock);
  if (server->stopping && end != SESSION_END_CLOSED) end = SESSION_END_STOPPED;
  server->streams[connection->slot] = nullptr;
  server->clients[connection->slot] = ClientKey{};
  PlatformMutexRelease(server->lock);
  Log(server, "%s ended: %s", connection->name.c_str(), SessionEndText(end));
  PlatformStreamClose(connection->stream);
  // The count drops last, so that a stopping server waits for the close.
  PlatformMutexWait(server->lock);
  --server->live;
  PlatformMutexRelease(server->lock);
  delete connection;
}

// Who a peer is, as the log names it: "127.0.0.1:40112", "[::1]:40112",
// "user 1000 process 4242", "process 4242"; empty when the host tells
// nothing.
std::string PeerText(const PlatformPeer& peer) {
  switch (peer.kind) {
    case PLATFORM_PEER_TCP: {
      std::string address = AllowAddressText(peer.address);
      if (address.find(':') != std::string::npos) address = "[" + address + "]";
      return address + ":" + std::to_string(peer.port);
    }
    case PLATFORM_PEER_LOCAL: {
      std::string text;
      if (peer.user >= 0) text = "user " + std::to_string(peer.user);
      if (peer.process >= 0) text += (text.empty() ? "" : " ") + std::string("process ") + std::to_string(peer.process);
      return text;
    }
    default:
      return "";
  }
}

bool Allowed(const Server* server, const PlatformPeer& peer) {
  if (server->allow.empty() || peer.kind != PLATFORM_PEER_TCP) return true;
  for (const AllowNetwork& network : server->allow)
    if (AllowMatches(network, peer.address)) return true;
  return false;
}

// Hands an accepted stream to a thread of its own, or refuses it: a TCP
// client outside every --allow network, and any client when the server is
// full, the client holds its --max-per-client share, or the server is
// stopping. A refused stream is closed before a byte of it is read.
void Admit(Server* server, PlatformStream stream, const std::string& where) {
  PlatformPeer peer;
  PlatformStreamPeer(stream, &peer);
  ClientKey key{};
  key.kind = peer.kind == PLATFORM_PEER_LOCAL && peer.user < 0 ? PLATFORM_PEER_UNKNOWN : peer.kind;
  std::memcpy(key.address, peer.address, sizeof key.address);
  key.user = peer.user;
  std::string client = PeerText(peer);
  bool allowed = Allowed(server, peer);

  PlatformMutexWait(server->lock);
  int32_t slot = -1;
  int32_t same = 0;
  for (int32_t i = 0; i < server->maxConnections; ++i) {
    if (server->streams[i] == nullptr) {
      if (slot < 0) slot = i;
    } else if (SameClient(server->clients[i], key)) {
      ++same;
    }
  }
  int64_t number = ++server->served;
  std::string name = "connection " + std::to_string(number) + (client.empty() ? "" : " from " + client);
  const char* refusal = nullptr;
  if (!allowed)
    refusal = "outside every --allow network";
  else if (server->stopping)
    refusal = "the server is stopping";
  else if (slot < 0 || server->live >= server->maxConnections)
    refusal = "every connection place is taken";
  else if (server->maxPerClient > 0 && same >= server->maxPerClient)
    refusal = "this client holds its --max-per-client connections";
  if (refusal == nullptr) {
    server->streams[slot] = stream;
    server->clients[slot] = key;
    ++server->live;
  }
  int32_t live = server->live;
  PlatformMutexRelease(server->lock);
  if (refusal != nullptr) {
    Log(server, "%s on %s refused: %s (%d connections served, %d from this client)", name.c_str(), where.c_str(),
        refusal, live, same);
    PlatformStreamClose(stream);
    return;
  }
  if (server->idleTimeout > 0) PlatformStreamSetSendLimit(stream, server->idleTimeout);
  auto* connection = new (std::nothrow) Connection;
  if (connection != nullptr) {
    connection->server = server;
    connection->stream = stream;
    connection->slot = slot;
    connection->name = name;
    Log(server, "%s on %s", name.c_str(), where.c_str());
    if (PlatformThreadStart(ServeConnection, connection, SERVER_THREAD_STACK, false) != nullptr) return;
    Log(server, "%s refused: no thread: %s", name.c_str(), LastErrorText().c_str());
    delete connection;
  } else {
    Log(server, "%s refused: out of memory", name.c_str());
  }
  PlatformMutexWait(server->lock);
  server->streams[slot] = nullptr;
  server->clients[slot] = ClientKey{};
  --server->live;
  PlatformMutexRelease(server->lock);
  PlatformStreamClose(stream);
}

// The longest pause between two accepts that failed.
constexpr int32_t kAcceptPauseMostMs = 500;

void AcceptLoop(void* raw) {
  auto* listener = static_cast<Listener*>(raw);
  Server* server = listener->server;
  int64_t failures = 0;
  int32_t pause = 0;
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
      if (failures > 0)
        Log(server, "accepting on %s again after %lld failed accepts", listener->description.c_str(),
            static_cast<long long>(failures));
      failures = 0;
      pause = 0;
      Admit(server, stream, listener->description);
      continue;
    }
    std::string why = LastErrorText();
    PlatformMutexWait(server->lock);
    bool stopping = server->stopping;
    PlatformMutexRelease(server->lock);
    if (stopping || stopped) return;
    // Out of descriptors or memory: the client stays queued while served
    // ones finish. The accept is tried again after a pause that grows, so
    // that a lasting shortage costs neither the processor nor the log; one
    // line tells of it, and one of its end.
    if (failures++ == 0)
      Log(server, "accept on %s failed: %s; trying again as connections end", listener->description.c_str(),
          why.c_str());
    pause = pause == 0 ? 10 : (pause * 2 < kAcceptPauseMostMs ? pause * 2 : kAcceptPauseMostMs);
    PlatformSleepMilliseconds(static_cast<uint32_t>(pause));
  }
}

void ServeStdio(void* raw) {
  auto* server = static_cast<Server*>(raw);
  PlatformStream stream = PlatformStdioStream();
  if (stream != nullptr) {
    auto* session = new (std::nothrow) Session;
    if (server->idleTimeout > 0) PlatformStreamSetSendLimit(stream, server->idleTimeout);
    if (session != nullptr) {
      SessionInitStream(session, &server->shared, server->idleTimeout, stream);
      SessionRun(session);
      delete session;
    }
    PlatformStreamClose(stream);
  }
  PlatformStopRequest();
}

// The port of a --tcp value (ParseTcpValue took it): a number, or a
// service of the services file that the client library's TCP transport
// reads. -1 when it is neither.
int32_t PortOf(const std::string& text) {
  int32_t port = 0;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    return ParseCount(text.c_str(), 0, &port) && port <= 65535 ? port : -1;
  if (!text.empty() && PlatformGetServicePort(text.c_str(), "tcp", &port) == 1) return port;
  return -1;
}

// Splits a --tcp value: "PORT", "ADDRESS:PORT" (an IPv4 address or a host
// name), "[IPV6]:PORT". PORT is a number from 0 to 65535 or a service name
// (a letter or digit, then letters, digits, '.', '_' or '-'). False, with
// `error` saying what is wrong, for anything else.
bool ParseTcpValue(const std::string& text, ServerTcpAddress* address, std::string* error) {
  const std::string what = "--tcp " + text + ": ";
  std::string port = text;
  address->address.clear();
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string::npos) {
      *error = what + "an IPv6 address in brackets lacks its \"]\"";
      return false;
    }
    address->address = text.substr(1, end - 1);
    // Hexadecimal groups, colons, an IPv4 tail, a "%" zone.
    std::string groups = address->address.substr(0, address->address.find('%'));
    if (groups.find(':') == std::string::npos || groups.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        address->address.find_first_of("[]/ \t") != std::string::npos) {
      *error = what + "no IPv6 address in the brackets";
      return false;
    }
    if (end + 1 >= text.size() || text[end + 1] != ':') {
      *error = what + "a \":PORT\" must follow the \"]\"";
      return false;
    }
    port = text.substr(end + 2);
  } else if (size_t colon = text.find(':'); colon != std::string::npos) {
    address->address = text.substr(0, colon);
    if (text.find(':', colon + 1) != std::string::npos) {
      *error = what + "an IPv6 address goes in brackets: [ADDRESS]:PORT";
      return false;
    }
    if (address->address.empty() || address->address.find_first_of("[] \t") != std::string::npos) {
      *error = what + "no address before the \":\"";
      return false;
    }
    port = text.substr(colon + 1);
  }
  if (port.empty()) {
    *error = what + "no port or service name";
    return false;
  }
  int32_t number = 0;
  bool digits = port.find_first_not_of("0123456789") == std::string::npos;
  bool name = std::isalnum(static_cast<unsigned char>(port[0])) &&
              port.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                  std::string::npos;
  if (digits ? !ParseCount(port.c_str(), 0, &number) || number > 65535 : !name) {
    *error = what + port + " is neither a port number from 0 to 65535 nor a service name";
    return false;
  }
  address->port = port;
  return true;
}

// A --local-mode value: octal permission bits from 0 to 0777.
bool ParseMode(const char* text, int32_t* mode) {
  size_t length = std::strlen(text);
  if (length == 0 || length > 4 || std::strspn(text, "01234567") != length) return false;
  long parsed = std::strtol(text, nullptr, 8);
  if (parsed > 0777) return false;
  *mode = static_cast<int32_t>(parsed);
  return true;
}

// An address and port as a listening line shows them: "127.0.0.1:7000",
// "[::1]:7000".
std::string Endpoint(const std::string& address, int32_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Opens the listeners of one --tcp value, appended to `listeners`: one on
// each address its host stands for, all on one port. With port 0 the
// first address's listener picks a free port and the others take the same;
// where another address has that port in use already, they are all closed
// and a port picked again, up to SERVER_PORT_TRIES times. An address of a
// name that this host does not have, or of a family it lacks (an IPv6
// address where there is no IPv6), is skipped with a log line while
// another address of the value listens. An address that a socket handed
// over serves (among the first `handed` of `listeners`) is served there.
// False, logged, when the server cannot start.
bool ListenTcp(Server* server, const ServerTcpAddress& value, size_t handed, std::vector<Listener*>* listeners) {
  int32_t port = PortOf(value.port);
  std::string host = value.address.empty() ? "127.0.0.1" : value.address;
  if (port < 0) {
    Fail(server, "%s is neither a port number nor a TCP service in the services file", value.port.c_str());
    return false;
  }
  std::vector<std::string> addresses;
  std::string problem;
  if (!PlatformTcpResolve(host.c_str(), &addresses, &problem)) {
    Fail(server, "cannot listen on %s: %s", host.c_str(), problem.c_str());
    return false;
  }
  // The service manager may hold the very address the settings name (the
  // socket unit and the service's own options agree on the port): the
  // handed socket serves it.
  std::vector<std::string> wanted;
  for (const std::string& address : addresses) {
    std::string shown = "tcp " + Endpoint(address, port);
    bool handedAlready = false;
    for (size_t h = 0; port != 0 && h < handed; ++h) handedAlready = handedAlready || (*listeners)[h]->description == shown;
    if (handedAlready)
      Log(server, "%s is served on the socket handed over", shown.c_str());
    else
      wanted.push_back(address);
  }
  for (int32_t attempt = 1; !wanted.empty(); ++attempt) {
    std::vector<Listener*> opened;
    int32_t bound = port;
    uint32_t code = 0;
    std::string failedAt;
    for (const std::string& address : wanted) {
      PlatformListener tcp = PlatformTcpListen(address.c_str(), bound);
      if (tcp == nullptr) {
        code = PlatformGetLastError();
        if ((code == 10049 || code == 10047) && wanted.size() > 1) {
          Log(server, "%s of %s skipped: %s", Endpoint(address, bound).c_str(), host.c_str(), LastErrorText().c_str());
          continue;
        }
        failedAt = Endpoint(address, bound);
        break;
      }
      if (bound == 0) bound = PlatformListenerPort(tcp);
      opened.push_back(new Listener{LISTENER_SOCKET, tcp, nullptr, nullptr, PlatformListenerDescription(tcp), server});
    }
    if (failedAt.empty() && !opened.empty()) {
      listeners->insert(listeners->end(), opened.begin(), opened.end());
      return true;
    }
    std::string text = LastErrorText();
    for (Listener* listener : opened) {
      PlatformListenerClose(listener->tcp);
      delete listener;
    }
    if (code == 10048 && port == 0 && !opened.empty() && attempt < SERVER_PORT_TRIES) continue;
    if (failedAt.empty())
      Fail(server, "cannot listen on any address of %s", host.c_str());
    else if (code == 10048)
      Fail(server, "port %s is in use", failedAt.c_str());
    else
      Fail(server, "cannot listen on %s: %s", failedAt.c_str(), text.c_str());
    return false;
  }
  return true;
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
    bool takesValue = option == "--root" || option == "--tcp" || option == "--local" || option == "--local-mode" ||
                      option == "--max-connections" || option == "--max-per-client" ||
                      option == "--max-open-files" || option == "--idle-timeout" || option == "--allow" ||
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
      ServerTcpAddress address;
      if (!ParseTcpValue(value, &address, error)) return false;
      options->tcp.push_back(address);
    } else if (option == "--local") {
      if (*value == '\0') {
        *error = "--local needs a name";
        return false;
      }
      options->local.push_back(value);
    } else if (option == "--local-mode") {
      if (!PlatformLocalNameIsPath()) {
        *error = "--local-mode: a named pipe has no mode; its access is the security descriptor vorndexd(8) describes";
        return false;
      }
      if (!ParseMode(value, &options->localMode)) {
        *error = std::string("--local-mode needs octal permission bits from 0 to 0777: ") + value;
        return false;
      }
    } else if (option == "--stdio") {
      options->stdio = true;
    } else if (option == "--max-connections") {
      if (!ParseCount(value, 1, &options->maxConnections)) {
        *error = std::string("--max-connections needs a number of 1 or more: ") + value;
        return false;
      }
    } else if (option == "--max-per-client") {
      if (!ParseCount(value, 0, &options->maxPerClient)) {
        *error = std::string("--max-per-client needs a number of 0 or more: ") + value;
        return false;
      }
    } else if (option == "--allow") {
      AllowNetwork network;
      if (!AllowParse(value, &network)) {
        *error = std::string("--allow needs an IPv4 or IPv6 address with an optional /BITS: ") + value;
        return false;
      }
      options->allow.push_back(value);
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
  server.maxPerClient = options.maxPerClient;
  server.idleTimeout = options.idleTimeout;
  for (const std::string& text : options.allow) {
    AllowNetwork network;
    if (AllowParse(text.c_str(), &network)) server.allow.push_back(network);
  }
  server.log = options.stdio ? LOG_NONE : PlatformServiceActive() ? LOG_EVENTS : LOG_STDERR;
  server.logFile = nullptr;
  server.logLock = nullptr;
  if (!options.log.empty()) {
    server.logFile = std::fopen(options.log.c_str(), "a");
    if (server.logFile == nullptr) {
      Fail(&server, "cannot open the log file %s: %s", options.log.c_str(), std::strerror(errno));
      return 1;
    }
    server.log = LOG_FILE;
    server.logPath = options.log;
  }
  struct LogCloser {
    Server* server;
    ~LogCloser() {
      if (server->logFile != nullptr) std::fclose(server->logFile);
      if (server->logLock != nullptr) PlatformMutexClose(server->logLock);
    }
  } logCloser{&server};
  server.logLock = PlatformMutexCreate(false);
  if (server.logLock == nullptr) return 1;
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
    server.clients = nullptr;
    if (PlatformThreadStart(ServeStdio, &server, 0, false) == nullptr) return 1;
    while (PlatformStopWait() != PLATFORM_WAKE_STOP) {
    }
    std::fflush(stdout);
    // A session still blocked on standard input is ended with the process.
    std::_Exit(0);
  }

  server.streams = new PlatformStream[static_cast<size_t>(server.maxConnections)]();
  server.clients = new ClientKey[static_cast<size_t>(server.maxConnections)]();
  SessionSharedInit(&server.shared, server.root, SetFileBounds(&server, options.maxOpenFiles));
  server.shared.log = LogFromSession;
  server.shared.logContext = &server;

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
  for (size_t i = 0; !failed && i < tcp.size(); ++i) failed = !ListenTcp(&server, tcp[i], handed.tcp.size(), &listeners);
  for (size_t i = 0; !failed && i < options.local.size(); ++i) {
    std::string shown;
    std::string holder;
    PlatformLocalServer local =
        PlatformLocalListen(options.local[i].c_str(), server.maxConnections, options.localMode, &shown, &holder);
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
    Log(&server, "serving %s, at most %d connections (%d per client; 0: no bound) and %d open files, idle time-out %d s",
        PlatformRootPath(server.root), server.maxConnections, server.maxPerClient, server.shared.maxOpenFiles,
        server.idleTimeout);
    for (const std::string& network : options.allow) Log(&server, "allowing TCP clients of %s", network.c_str());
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
    while (PlatformStopWait() == PLATFORM_WAKE_REOPEN) ReopenLog(&server);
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
  delete[] server.clients;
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
    std::string host = address.address.find(':') != std::string::npos ? "[" + address.address + "]" : address.address;
    arguments.push_back(host.empty() ? address.port : host + ":" + address.port);
  }
  for (const std::string& local : options.local) {
    arguments.push_back("--local");
    arguments.push_back(local);
  }
  arguments.insert(arguments.end(), {"--max-connections", std::to_string(options.maxConnections), "--idle-timeout",
                                     std::to_string(options.idleTimeout)});
  if (options.maxPerClient > 0)
    arguments.insert(arguments.end(), {"--max-per-client", std::to_string(options.maxPerClient)});
  for (const std::string& network : options.allow) arguments.insert(arguments.end(), {"--allow", network});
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
