// vorndexd's command line and its run: listeners, one thread per
// connection, the bounds, the log and the clean stop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int32_t SERVER_DEFAULT_MAX_CONNECTIONS = 1024;
inline constexpr int32_t SERVER_DEFAULT_IDLE_TIMEOUT = 300;
// Descriptors kept back from the default --max-open-files for the
// listeners, the log, and what the system and the C library open.
inline constexpr int32_t SERVER_FILE_RESERVE = 64;
inline constexpr const char* SERVER_SERVICE_NAME = "vorndex";
// A --local socket's permission bits unless --local-mode gives them.
inline constexpr int32_t SERVER_DEFAULT_LOCAL_MODE = 0666;
// Rounds of picking a free port for a --tcp value of port 0 whose host
// stands for several addresses, each of which must get the same port.
inline constexpr int32_t SERVER_PORT_TRIES = 10;
// The name of the Windows service that --install-service registers.
inline constexpr const char* SERVER_WINDOWS_SERVICE = "vorndexd";
// Each connection's thread runs on a stack this small: a session keeps its
// buffers in its own record, and no request goes deep.
inline constexpr uint32_t SERVER_THREAD_STACK = 64 * 1024;

struct ServerTcpAddress {
  std::string address;  // an IPv4 or IPv6 address (no brackets) or a host name; empty: 127.0.0.1
  std::string port;     // a number or a service name
};

struct ServerOptions {
  std::string root;
  std::vector<ServerTcpAddress> tcp;
  std::vector<std::string> local;
  int32_t localMode = SERVER_DEFAULT_LOCAL_MODE;  // POSIX: the --local sockets' permission bits
  bool stdio = false;
  int32_t maxConnections = SERVER_DEFAULT_MAX_CONNECTIONS;
  int32_t idleTimeout = SERVER_DEFAULT_IDLE_TIMEOUT;
  int32_t maxOpenFiles = 0;    // files open at once across all connections; 0: from the open-files limit
  int32_t maxPerClient = 0;    // connections at once per TCP address or local user; 0: no bound
  std::vector<std::string> allow;  // --allow networks (checked by ServerParseOptions); none: every client
  std::string log;             // a file the log lines are appended to; empty: standard error
  bool installService = false; // register a Windows service with these options
  bool uninstallService = false;
  bool service = false;        // run under the service control manager
  bool help = false;
  bool version = false;
};

// Reads the command line (argv[0] is the program). False with `error` set
// to what was wrong.
bool ServerParseOptions(int argc, char** argv, ServerOptions* options, std::string* error);

// The usage text that --help prints and a bad option repeats.
const char* ServerUsage();

// Serves until stopped; the process's exit status: 0 after a clean stop,
// 1 when the server could not start (root missing, a port in use, a socket
// path taken).
int ServerRun(const ServerOptions& options);

// --install-service and --uninstall-service: the Windows service
// SERVER_WINDOWS_SERVICE, started with the system, whose command line holds
// --service and the server options (paths made absolute). The process's exit
// status: 0 done, 1 failed or not available on this host.
int ServerInstallService(const ServerOptions& options);
int ServerUninstallService();
// --service: runs the server as the service SERVER_WINDOWS_SERVICE under the
// service control manager, reported running once every listener is open and
// stopped after a clean stop. Log lines go to --log or to the event log.
// 1 when the process was not started as a service.
int ServerRunAsService(const ServerOptions& options);
