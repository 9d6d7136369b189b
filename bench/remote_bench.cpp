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
// The kinds run in turn within each round; the fastest round of each
// counts. Not a test: nothing here asserts a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/channel.h"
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

double Microseconds(Clock::time_point start, int operations) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / operations;
}

std::string LineOf(int i) { return "line " + std::to_string(i) + " of the benchmark's file, long enough to matter\n"; }

// µs per round trip of kEchoSize bytes to the echo peer on one connection;
// -1 on failure.
double EchoRoundTrips(const PeerAddress& peer, int count) {
  RawChannel channel;
  if (!RawOpen(peer, &channel)) return -1;
  std::string message = BenchHeader('e', 0);
  char bytes[kEchoSize], back[kEchoSize];
  for (int32_t i = 0; i < kEchoSize; ++i) bytes[i] = BenchByte(i);
  bool ok = RawWrite(&channel, message.data(), BENCH_HEADER_SIZE);
  auto start = Clock::now();
  for (int i = 0; ok && i < count; ++i)
    ok = RawWrite(&channel, bytes, kEchoSize) && RawReadExactly(&channel, back, kEchoSize);
  double us = Microseconds(start, count);
  RawClose(&channel);
  return ok ? us : -1;
}

// µs per FILE_GETS in raw protocol bytes over `client`; -1 on failure.
double ProtocolLineReads(RawClient* client, int lines) {
  std::string handle, line;
  long error = -1;
  if (!client->Connected() || !client->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)) ||
      !client->Open("lines.txt", "r", &handle, &error) || error != 0)
    return -1;
  auto start = Clock::now();
  int i = 1;
  for (; client->Gets(handle, kLineBuffer, &line, &error); ++i)
    if (line != LineOf(i)) return -1;
  double us = Microseconds(start, lines);
  return i == lines + 1 ? us : -1;
}

// µs per RemoteFileGets of the served file; -1 on failure.
double LibraryLineReads(int lines) {
  RemoteFile* file = RemoteFileOpen("//srv/lines.txt", "r");
  if (file == nullptr) {
    std::fprintf(stderr, "RemoteFileOpen failed: errno %d\n", errno);
    return -1;
  }
  char line[kLineBuffer];
  auto start = Clock::now();
  int i = 1;
  bool same = true;
  for (; RemoteFileGets(line, sizeof line, file) != nullptr; ++i) same = same && LineOf(i) == line;
  double us = Microseconds(start, lines);
  RemoteFileClose(file);
  return same && i == lines + 1 ? us : -1;
}

// µs per bare connect, one round trip of kEchoSize bytes and close.
double EchoConnects(const PeerAddress& peer, int count) {
  std::string message = BenchHeader('e', 0);
  for (int32_t i = 0; i < kEchoSize; ++i) message += BenchByte(i);
  char back[kEchoSize];
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    RawChannel channel;
    bool ok = RawOpen(peer, &channel) && RawWrite(&channel, message.data(), static_cast<int32_t>(message.size())) &&
              RawReadExactly(&channel, back, kEchoSize);
    RawClose(&channel);
    if (!ok) return -1;
  }
  return Microseconds(start, count);
}

// µs per "Base" request 5 in raw protocol bytes on a connection of its own.
double ProtocolResolves(int32_t port, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    RawClient client(port);
    std::string path;
    long code = -1, flag = -1;
    if (!client.Send(T(WIRE_GREETING) + T(WIRE_SERVICE_BASE) + C(BASE_RESOLVE_PATH) + T("sub\\dir") + T("x.ini")) ||
        !client.ReadText(&path) || !client.ReadNumber(&code) || !client.ReadNumber(&flag) || code != 0 ||
        path != "sub/dir/x.ini" || !client.Send(C(BASE_END)))
      return -1;
  }
  return Microseconds(start, count);
}

double LibraryResolves(int count) {
  DiagArea* area = DiagCreate(nullptr);
  char out[256];
  auto start = Clock::now();
  bool ok = area != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    DiagClear(area);
    ok = ResolveRemotePath(area, "srv", 3, "sub\\dir", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out) == SQL_SUCCESS &&
         std::string(out) == "sub/dir/x.ini";
  }
  double us = Microseconds(start, count);
  DiagDestroy(area);
  return ok ? us : -1;
}

struct Kind {
  Channel channel;
  PeerAddress echo;
  std::unique_ptr<RunningPeer> echoPeer;
  std::unique_ptr<Vorndexd> server;  // a listening vorndexd, or the stdio child for the raw client
  std::string connect;               // the library's connection string to vorndexd
  std::vector<double> raw, protocol, library;
};

// Best of a kind's rounds; failed rounds (-1) do not count, all failed gives -1.
double Best(const std::vector<double>& times) {
  double best = -1;
  for (double t : times)
    if (t >= 0 && (best < 0 || t < best)) best = t;
  return best;
}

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
  std::string served = net.File("srv");
  std::filesystem::create_directories(served);
  std::string text;
  for (int i = 1; i <= lines; ++i) text += LineOf(i);
  if (!WriteBytes(served + "/lines.txt", text)) return 1;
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
  std::vector<double> resolveRaw, resolveProtocol, resolveLibrary;
  for (int round = 0; round < rounds; ++round) {
    for (Kind& kind : kinds) {
      kind.raw.push_back(EchoRoundTrips(kind.echo, lines));
      if (kind.channel == Channel::kStdio) {
        kind.protocol.push_back(ProtocolLineReads(&stdioClient, lines));
      } else {
        std::unique_ptr<RawClient> client = kind.channel == Channel::kTcp
                                                ? std::make_unique<RawClient>(kind.server->Port())
                                                : std::make_unique<RawClient>(kind.server->PipeName());
        kind.protocol.push_back(ProtocolLineReads(client.get(), lines));
      }
      if (!WriteProfile(windows.Path(), kind.connect)) return 1;
      kind.library.push_back(LibraryLineReads(lines));
    }
    if (!WriteProfile(windows.Path(), kinds[0].connect)) return 1;
    resolveRaw.push_back(EchoConnects(kinds[0].echo, kResolves));
    resolveProtocol.push_back(ProtocolResolves(kinds[0].server->Port(), kResolves));
    resolveLibrary.push_back(LibraryResolves(kResolves));
  }

  bool failed = false;
  std::printf("line reads: %d lines of %zu bytes, %d rounds, fastest round, us per line\n", lines, LineOf(1).size(),
              rounds);
  std::printf("  %-6s %12s %14s %14s\n", "", "echo", "raw protocol", "RemoteFileGets");
  for (const Kind& kind : kinds) {
    std::printf("  %-6s %12.2f %14.2f %14.2f\n", ChannelName(kind.channel), Best(kind.raw), Best(kind.protocol),
                Best(kind.library));
    failed = failed || Best(kind.raw) <= 0 || Best(kind.protocol) <= 0 || Best(kind.library) <= 0;
  }
  std::printf("resolve over tcp: %d calls, %d rounds, fastest round, us per call\n", kResolves, rounds);
  std::printf("  connect+echo+close %8.2f   raw protocol %8.2f   ResolveRemotePath %8.2f\n", Best(resolveRaw),
              Best(resolveProtocol), Best(resolveLibrary));
  failed = failed || Best(resolveRaw) <= 0 || Best(resolveProtocol) <= 0 || Best(resolveLibrary) <= 0;
  if (failed) {
    std::fprintf(stderr, "a measurement failed (shown as -1)\n");
    return 1;
  }
  for (const Kind& kind : kinds) {
    std::string name = std::string("remote-gets-") + ChannelName(kind.channel) + "/echo";
    PrintRatio(name.c_str(), Best(kind.library) / Best(kind.raw), 1.5, true);
  }
  PrintRatio("resolve-tcp/connect-echo-close", Best(resolveLibrary) / Best(resolveRaw), 2.0, true);
  return 0;
}
