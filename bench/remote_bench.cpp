// The client library's requests against vorndexd beside the bare channel
// they travel over, in one run:
//   - remote line reads (RemoteFileGets, one FILE_GETS request per line)
//     over TCP, a local pipe and a stdio child, beside one round trip of a
//     small message over the same kind of channel to an echo peer;
//   - ResolveRemotePath over TCP (a connection of its own per call) beside
//     a bare connect, one round trip and close.
// Between the two stands the same request in raw protocol bytes to
// vorndexd, so that the server's share and the client library's share of
// the difference can be told apart.
//
//   remote_bench [LINES] [ROUNDS]     (defaults: 2000, 7)
//
// Within a round the three ways of a kind take their turns operation by
// operation, so that the load of a busy machine weighs alike on all three;
// each operation is timed, and the medians make the ratios. Not a test:
// nothing here asserts a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/channel.h"
#include "bench/lines.h"
#include "bench/ratio.h"
#include "config/remotefile.h"
#include "net/request.h"
#include "net/wire.h"
#include "platform/env.h"
#include "runtime/diag.h"
#include "tests/server/client.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kEchoSize = 64;
constexpr int32_t kLineBuffer = 512;
constexpr int kResolves = 200;

double Since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

// The three ways of one kind, each timed per operation, taken in turn so
// that the machine's load weighs alike on all three.
struct Timings {
  std::vector<double> raw, protocol, library;
};

// One round of line reads over `channel`: an echo connection, a raw
// protocol client (greeted when `greet`; else it goes on where an earlier
// round left it) and a remote file, read in step. False on a failure.
bool LineRound(const PeerAddress& echo, RawClient* client, bool greet, int lines, Timings* timings) {
  RawChannel channel;
  if (!RawOpen(echo, &channel)) return false;
  std::string header = BenchHeader('e', 0);
  char bytes[kEchoSize], back[kEchoSize];
  for (int32_t i = 0; i < kEchoSize; ++i) bytes[i] = BenchByte(i);
  std::string handle, rawLine;
  long error = -1;
  bool ok = RawWrite(&channel, header.data(), BENCH_HEADER_SIZE) && client->Connected() &&
            client->Send((greet ? T(WIRE_GREETING) : "") + T(WIRE_SERVICE_STDIO)) &&
            client->Open("lines.txt", "r", &handle, &error) && error == 0;
  RemoteFile* file = ok ? RemoteFileOpen("//srv/lines.txt", "r") : nullptr;
  if (ok && file == nullptr) std::fprintf(stderr, "RemoteFileOpen failed: errno %d\n", errno);
  ok = ok && file != nullptr;
  char line[kLineBuffer];
  for (int i = 1; ok && i <= lines; ++i) {
    auto start = Clock::now();
    ok = RawWrite(&channel, bytes, kEchoSize) && RawReadExactly(&channel, back, kEchoSize);
    timings->raw.push_back(Since(start));
    start = Clock::now();
    ok = ok && client->Gets(handle, kLineBuffer, &rawLine, &error);
    timings->protocol.push_back(Since(start));
    start = Clock::now();
    ok = ok && RemoteFileGets(line, sizeof line, file) != nullptr;
    timings->library.push_back(Since(start));
    ok = ok && rawLine == LineOf(i) && LineOf(i) == line;
  }
  // Both readers are at the end of the file now.
  ok = ok && !client->Gets(handle, kLineBuffer, &rawLine, &error) && RemoteFileGets(line, sizeof line, file) == nullptr;
  long closed = -1;
  ok = ok && client->Send(C(FILE_CLOSE) + T(handle)) && client->ReadNumber(&closed) && client->ReadNumber(&error) &&
       closed == 0;
  if (file != nullptr) RemoteFileClose(file);
  RawClose(&channel);
  return ok;
}

// One round of path resolutions over TCP, each on a connection of its own:
// a bare connect, one round trip of kEchoSize bytes and close; "Base"
// request 5 in raw protocol bytes; ResolveRemotePath.
bool ResolveRound(const PeerAddress& echo, int32_t port, int count, Timings* timings) {
  std::string message = BenchHeader('e', 0);
  for (int32_t i = 0; i < kEchoSize; ++i) message += BenchByte(i);
  std::string request = T(WIRE_GREETING) + T(WIRE_SERVICE_BASE) + C(BASE_RESOLVE_PATH) + T("sub\\dir") + T("x.ini");
  char back[kEchoSize];
  DiagArea* area = DiagCreate(nullptr);
  char out[256];
  bool ok = area != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    auto start = Clock::now();
    RawChannel channel;
    ok = RawOpen(echo, &channel) && RawWrite(&channel, message.data(), static_cast<int32_t>(message.size())) &&
         RawReadExactly(&channel, back, kEchoSize);
    RawClose(&channel);
    timings->raw.push_back(Since(start));

    start = Clock::now();
    {
      RawClient client(port);
      std::string path;
      long code = -1, flag = -1;
      ok = ok && client.Send(request) && client.ReadText(&path) && client.ReadNumber(&code) &&
           client.ReadNumber(&flag) && code == 0 && path == "sub/dir/x.ini" && client.Send(C(BASE_END));
    }
    timings->protocol.push_back(Since(start));

    DiagClear(area);
    start = Clock::now();
    ok = ok && ResolveRemotePath(area, "srv", 3, "sub\\dir", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out) == SQL_SUCCESS;
    timings->library.push_back(Since(start));
    ok = ok && std::string(out) == "sub/dir/x.ini";
  }
  DiagDestroy(area);
  return ok;
}

struct Kind {
  Channel channel;
  PeerAddress echo;
  std::unique_ptr<RunningPeer> echoPeer;
  std::unique_ptr<Vorndexd> server;  // a listening vorndexd, or the stdio child for the raw client
  std::string connect;               // the library's connection string to vorndexd
  Timings timings;
};

bool WriteProfile(const std::string& windir, const std::string& connect) {
  return WriteBytes(windir + "/vorndex.ini", "[srv]\nConnect='" + connect + "'\n");
}

}  // namespace

int main(int argc, char** argv) {
  int peer = PeerDispatch(argc, argv);
  if (peer >= 0) return peer;
  int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (lines < 1) lines = 1;
  if (rounds < 1) rounds = 1;

  TempDir net, windows;
  std::string served = ServeLines(net, lines);
  if (served.empty()) return 1;
  PlatformSetEnvironment("VORNDEX_WINDIR", windows.Path().c_str());

  std::vector<Kind> kinds;
  for (Channel channel : {Channel::kTcp, Channel::kLocal, Channel::kStdio}) {
    Kind kind;
    kind.channel = channel;
    kind.echo.channel = channel;
    switch (channel) {
      case Channel::kTcp:
        kind.echoPeer = std::make_unique<RunningPeer>("bench-tcp", std::vector<std::string>{});
        kind.server = std::make_unique<Vorndexd>(std::vector<std::string>{"--root", served, "--tcp", "0"});
        break;
      case Channel::kLocal:
        kind.echoPeer = std::make_unique<RunningPeer>(
            "bench-local", std::vector<std::string>{PlatformLocalPipeName("bench-echo")});
        kind.server = std::make_unique<Vorndexd>(
            std::vector<std::string>{"--root", served, "--local", PlatformLocalPipeName("bench-vorndexd")});
        break;
      case Channel::kStdio:
        kind.echo.where = PeerCommandLine("bench-stdio", {});
        kind.server = std::make_unique<Vorndexd>(std::vector<std::string>{"--root", served, "--stdio"}, true);
        kind.connect = std::string("Protocol=DetachedServer;Command={") + VX_VORNDEXD_PATH + " --root " + served +
                       " --stdio}";
        break;
    }
    if (kind.echoPeer != nullptr) {
      if (!kind.echoPeer->Started()) {
        std::fprintf(stderr, "the %s echo peer did not start\n", ChannelName(channel));
        return 1;
      }
      kind.echo.where = kind.echoPeer->FirstLine();
    }
    if (channel != Channel::kStdio) {
      if (!kind.server->WaitListening()) {
        std::fprintf(stderr, "vorndexd on %s did not start\n", ChannelName(channel));
        return 1;
      }
      kind.connect = channel == Channel::kTcp
                         ? "Protocol=TCP;Host=127.0.0.1;Port=" + std::to_string(kind.server->Port())
                         : "Protocol=Local;Path=" + kind.server->PipeName();
    }
    kinds.push_back(std::move(kind));
  }

  // The stdio child serves one connection for the whole run; its raw
  // client opens the file anew in each round.
  RawClient stdioClient(kinds[2].server->Child());
  Timings resolves;
  bool ok = true;
  for (int round = 0; ok && round < rounds; ++round) {
    for (Kind& kind : kinds) {
      if (!WriteProfile(windows.Path(), kind.connect)) return 1;
      std::unique_ptr<RawClient> own;
      if (kind.channel == Channel::kTcp) own = std::make_unique<RawClient>(kind.server->Port());
      if (kind.channel == Channel::kLocal) own = std::make_unique<RawClient>(kind.server->PipeName());
      ok = ok && LineRound(kind.echo, own != nullptr ? own.get() : &stdioClient, own != nullptr || round == 0, lines,
                           &kind.timings);
      if (!ok) std::fprintf(stderr, "line reads over %s failed\n", ChannelName(kind.channel));
    }
    if (!WriteProfile(windows.Path(), kinds[0].connect)) return 1;
    ok = ok && ResolveRound(kinds[0].echo, kinds[0].server->Port(), kResolves, &resolves);
    if (!ok) std::fprintf(stderr, "path resolution failed\n");
  }
  if (!ok) return 1;

  std::printf("line reads: %d lines of %zu bytes, %d rounds; us per line, median (fastest)\n", lines,
              LineOf(1).size(), rounds);
  std::printf("  %-6s %18s %18s %18s\n", "", "echo", "raw protocol", "RemoteFileGets");
  for (const Kind& kind : kinds)
    std::printf("  %-6s %9.2f (%6.2f) %9.2f (%6.2f) %9.2f (%6.2f)\n", ChannelName(kind.channel),
                Median(kind.timings.raw), Fastest(kind.timings.raw), Median(kind.timings.protocol),
                Fastest(kind.timings.protocol), Median(kind.timings.library), Fastest(kind.timings.library));
  std::printf("resolve over tcp: %d calls, %d rounds; us per call, median (fastest)\n", kResolves, rounds);
  std::printf("  connect+echo+close %8.2f (%6.2f)   raw protocol %8.2f (%6.2f)   ResolveRemotePath %8.2f (%6.2f)\n",
              Median(resolves.raw), Fastest(resolves.raw), Median(resolves.protocol), Fastest(resolves.protocol),
              Median(resolves.library), Fastest(resolves.library));
  for (const Kind& kind : kinds) {
    std::string name = std::string("remote-gets-") + ChannelName(kind.channel) + "/echo";
    PrintRatio(name.c_str(), Median(kind.timings.library) / Median(kind.timings.raw), 1.5, true);
  }
  PrintRatio("resolve-tcp/connect-echo-close", Median(resolves.library) / Median(resolves.raw), 2.0, true);
  return 0;
}
