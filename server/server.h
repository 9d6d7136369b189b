// vorndexd's command line and its run: listeners, one thread per
// connection, the bounds, the log and the clean stop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int32_t SERVER_DEFAULT_MAX_CONNECTIONS = 1024;
inline constexpr int32_t SERVER_DEFAULT_IDLE_TIMEOUT = 300;
inline constexpr const char* SERVER_SERVICE_NAME = "vorndex";
// Each connection's thread runs on a stack this small: a session keeps its
// buffers in its own record, and no request goes deep.
inline constexpr uint32_t SERVER_THREAD_STACK = 64 * 1024;

struct ServerTcpAddress {
  std::string address;  // dotted IPv4; empty: 127.0.0.1
  std::string port;     // a number or a service name
};

struct ServerOptions {
  std::string root;
  std::vector<ServerTcpAddress> tcp;
  std::vector<std::string> local;
  bool stdio = false;
  int32_t maxConnections = SERVER_DEFAULT_MAX_CONNECTIONS;
  int32_t idleTimeout = SERVER_DEFAULT_IDLE_TIMEOUT;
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
