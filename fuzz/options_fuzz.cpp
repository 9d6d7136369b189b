// vorndexd's command line: the input, split at its NUL bytes, is the
// argument list after the program's name.
//
// Checked on every input: a refusal says why; an accepted line has only
// --tcp values whose port is a number from 0 to 65535 or a service name,
// whose address is not empty when given, and which read back the same when
// written out again as --install-service writes them; and a --local-mode
// from 0 to 0777.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server.h"

namespace {

bool IsPort(const std::string& port) {
  if (port.empty()) return false;
  if (port.find_first_not_of("0123456789") == std::string::npos) return std::strtoull(port.c_str(), nullptr, 10) <= 65535;
  return std::isalnum(static_cast<unsigned char>(port[0])) &&
         port.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == std::string::npos;
}

// A --tcp value as --install-service writes it.
std::string Written(const ServerTcpAddress& address) {
  std::string host = address.address.find(':') != std::string::npos ? "[" + address.address + "]" : address.address;
  return host.empty() ? address.port : host + ":" + address.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"vorndexd"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  for (std::string& each : words) argv.push_back(each.data());
  ServerOptions options;
  std::string error;
  if (!ServerParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (options.localMode < 0 || options.localMode > 0777) std::abort();
  for (const ServerTcpAddress& address : options.tcp) {
    if (!IsPort(address.port) || (address.address.empty() && Written(address) != address.port)) std::abort();
    std::string root = "--root=/", again = "--tcp=" + Written(address);
    char* line[] = {words[0].data(), root.data(), again.data()};
    ServerOptions reread;
    std::string rereadError;
    if (!ServerParseOptions(3, line, &reread, &rereadError) || reread.tcp.size() != 1 ||
        reread.tcp[0].address != address.address || reread.tcp[0].port != address.port)
      std::abort();
  }
  return 0;
}
