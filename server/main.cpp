// vorndexd: the reference server of the request protocol, serving one
// directory tree over TCP, local pipes or its standard input and output;
// under systemd with the sockets it hands over, on Windows as a service.
#include <cstdio>
#include <cstring>
#include <string>

#include "server/server.h"

namespace {

// A --stdio child writes nothing but protocol bytes, not even about its
// own command line: a client that joins the child's standard error to its
// output would read the complaint as an answer. Its exit status (2) says it.
bool AskedForStdio(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--stdio") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string error;
  if (!ServerParseOptions(argc, argv, &options, &error)) {
    if (!AskedForStdio(argc, argv)) std::fprintf(stderr, "vorndexd: %s\n\n%s", error.c_str(), ServerUsage());
    return 2;
  }
  if (options.help) {
    std::fputs(ServerUsage(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("vorndexd 1.0");
    return 0;
  }
  if (options.installService) return ServerInstallService(options);
  if (options.uninstallService) return ServerUninstallService();
  if (options.service) return ServerRunAsService(options);
  return ServerRun(options);
}
