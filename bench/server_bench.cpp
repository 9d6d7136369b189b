// vorndexd holding many idle connections: what one held connection costs in
// the server's resident memory, and whether a fresh client is slowed by
// them. One run measures the baseline and the loaded case side by side.
//
//   server_bench [HELD]     (default 1000)
//
// Two servers run: on one, HELD connections are opened, each greeted and
// with the file open, and left idle (its resident memory is taken before
// and after); the other stays idle. A fresh client then reads a 2000-line
// file line by line (one FILE_GETS per line) from each in turn, several
// rounds; the fastest round of each counts. Every held connection then
// reads its next line. Not a test: nothing here asserts a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/lines.h"
#include "net/wire.h"
#include "platform/listen.h"
#include "tests/server/client.h"
#include "tests/support/support.h"

namespace {

constexpr int kLines = 2000;
constexpr int kRounds = 15;

bool Greet(RawClient* client, std::string* handle) {
  long error = -1;
  return client->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)) && client->Open("lines.txt", "r", handle, &error) &&
         error == 0;
}

// One fresh client reading the whole file; its time in ms, or -1 when a
// line was wrong.
double ReadAll(int32_t port) {
  auto start = std::chrono::steady_clock::now();
  RawClient client(port);
  std::string handle;
  if (!Greet(&client, &handle)) return -1;
  std::string line;
  long error = 0;
  int i = 1;
  for (; client.Gets(handle, 512, &line, &error); ++i)
    if (line != LineOf(i)) return -1;
  if (i != kLines + 1) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int held = argc > 1 ? std::atoi(argv[1]) : 1000;
  // This process holds one descriptor per connection too.
  PlatformRaiseOpenFileLimit(held + 256, nullptr);
  TempDir root;
  if (!WriteLines(root.File("lines.txt"), kLines)) return 1;

  // Two servers of the same build on the same tree: one stays idle, the
  // other holds the connections. The fresh client's rounds alternate
  // between them, so that whatever else the machine does weighs on both
  // cases alike.
  Vorndexd idle({"--root", root.Path(), "--tcp", "0"});
  Vorndexd server({"--root", root.Path(), "--tcp", "0"});
  if (!idle.WaitListening() || !server.WaitListening()) {
    std::fprintf(stderr, "vorndexd did not start\n");
    return 1;
  }
  int32_t port = server.Port();
  if (ReadAll(port) < 0 || ReadAll(idle.Port()) < 0) {
    std::fprintf(stderr, "a fresh client read a wrong line\n");
    return 1;
  }
  uint64_t before = PlatformPipedResidentBytes(server.Child());

  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> handles(static_cast<size_t>(held));
  for (int i = 0; i < held; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    if (!clients.back()->Connected() || !Greet(clients.back().get(), &handles[static_cast<size_t>(i)])) {
      std::fprintf(stderr, "held connection %d could not be opened\n", i + 1);
      return 1;
    }
  }
  uint64_t after = PlatformPipedResidentBytes(server.Child());

  double idleMs = 1e300;
  double loadedMs = 1e300;
  for (int round = 0; round < kRounds && idleMs >= 0 && loadedMs >= 0; ++round) {
    double idleRound = ReadAll(idle.Port());
    double loadedRound = ReadAll(port);
    idleMs = idleRound < 0 ? -1 : std::min(idleMs, idleRound);
    loadedMs = loadedRound < 0 ? -1 : std::min(loadedMs, loadedRound);
  }

  int answered = 0;
  for (int i = 0; i < held; ++i) {
    std::string line;
    long error = -1;
    if (clients[static_cast<size_t>(i)]->Gets(handles[static_cast<size_t>(i)], 512, &line, &error) &&
        line == LineOf(1))
      ++answered;
  }
  clients.clear();

  if (idleMs < 0 || loadedMs < 0) {
    std::fprintf(stderr, "a fresh client read a wrong line\n");
    return 1;
  }
  double perConnectionKiB = held > 0 && after > before ? (after - before) / 1024.0 / held : 0;
  std::printf("server resident memory: %.0f KiB idle, %.0f KiB holding %d connections\n", before / 1024.0,
              after / 1024.0, held);
  std::printf("fresh client, %d lines: %.2f ms on the idle server, %.2f ms beside %d held connections\n", kLines,
              idleMs, loadedMs, held);
  std::printf("held connections that answered afterwards: %d of %d\n", answered, held);
  std::printf("per-connection memory: %.1f KiB (aim: at most 32)\n", perConnectionKiB);
  std::printf("loaded/idle ratio: %.2f (aim: at most 1.5)\n", loadedMs / idleMs);
  return answered == held ? 0 : 1;
}
