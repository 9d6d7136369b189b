// Bulk transfers through the connection manager (NetSend, NetReceive)
// beside the bare channel's own rate, over each transport, in both
// directions, in one run: the client hands over or takes the bytes in
// pieces of 64 KiB, as the bare client writes and reads them. The bare
// channel is also timed in pieces of NET_BUFFER_SIZE bytes, the size in
// which the manager's buffers hand bytes to a transport: the part of the
// difference that the buffer size alone makes.
//
//   bulk_bench [MIB] [ROUNDS]     (defaults: 256, 3)
//
// Up: the client sends MIB MiB and waits for the peer's one-byte answer
// that all arrived. Down: the peer sends MIB MiB. The fastest round of
// each counts. Not a test: nothing here asserts a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/channel.h"
#include "bench/ratio.h"
#include "net/manager.h"
#include "runtime/diag.h"
#include "tests/support/peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kPiece = 64 * 1024;

double MegabytesPerSecond(int64_t bytes, Clock::time_point start) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// The pattern the peer sends, checked at the start and end of each piece.
bool Spot(const char* piece, int64_t offset, int32_t length) {
  int64_t first = offset % kPiece, last = (offset + length - 1) % kPiece;
  return piece[0] == BenchByte(first) && piece[length - 1] == BenchByte(last);
}

double RawUp(const PeerAddress& peer, int64_t bytes, int32_t size) {
  RawChannel channel;
  if (!RawOpen(peer, &channel)) return -1;
  std::vector<char> piece(static_cast<size_t>(size), 'u');
  std::string header = BenchHeader('u', bytes);
  auto start = Clock::now();
  bool ok = RawWrite(&channel, header.data(), BENCH_HEADER_SIZE);
  for (int64_t left = bytes; ok && left > 0; left -= size)
    ok = RawWrite(&channel, piece.data(), left < size ? static_cast<int32_t>(left) : size);
  char answer = 0;
  ok = ok && RawReadExactly(&channel, &answer, 1) && answer == 'k';
  double rate = MegabytesPerSecond(bytes, start);
  RawClose(&channel);
  return ok ? rate : -1;
}

// Reads with single reads of at most `size` bytes, as a transport does.
double RawDown(const PeerAddress& peer, int64_t bytes, int32_t size) {
  RawChannel channel;
  if (!RawOpen(peer, &channel)) return -1;
  std::vector<char> piece(static_cast<size_t>(size));
  std::string header = BenchHeader('d', bytes);
  auto start = Clock::now();
  bool ok = RawWrite(&channel, header.data(), BENCH_HEADER_SIZE);
  for (int64_t done = 0; ok && done < bytes;) {
    int32_t got = RawRead(&channel, piece.data(), bytes - done < size ? static_cast<int32_t>(bytes - done) : size);
    ok = got > 0 && Spot(piece.data(), done, got);
    done += got;
  }
  double rate = MegabytesPerSecond(bytes, start);
  RawClose(&channel);
  return ok ? rate : -1;
}

// A connection of the manager to the peer, in an environment of its own.
struct ManagerConnection {
  DiagArea* area = DiagCreate(nullptr);
  int32_t environment = 0;
  int32_t connection = 0;
  explicit ManagerConnection(const PeerAddress& peer) {
    std::string connect = PeerConnectString(peer);
    environment = NetAllocEnv(area, nullptr, 0);
    if (environment != 0) connection = NetConnect(area, environment, connect.c_str(), SQL_NTS, nullptr);
  }
  ~ManagerConnection() {
    if (connection != 0) NetDisconnect(area, connection);
    if (environment != 0) NetFreeEnv(area, environment);
    DiagDestroy(area);
  }
  bool Ok() const { return connection != 0 && DiagReturnCode(area) == SQL_SUCCESS; }
};

double ManagerUp(const PeerAddress& peer, int64_t bytes) {
  ManagerConnection link(peer);
  if (!link.Ok()) return -1;
  std::vector<char> piece(kPiece, 'u');
  std::string header = BenchHeader('u', bytes);
  auto start = Clock::now();
  NetSend(link.area, link.connection, header.data(), BENCH_HEADER_SIZE);
  for (int64_t left = bytes; link.Ok() && left > 0; left -= kPiece)
    NetSend(link.area, link.connection, piece.data(), left < kPiece ? static_cast<int32_t>(left) : kPiece);
  NetSend(link.area, link.connection, nullptr, 0);
  char answer = 0;
  NetReceive(link.area, link.connection, &answer, 1);
  double rate = MegabytesPerSecond(bytes, start);
  return link.Ok() && answer == 'k' ? rate : -1;
}

double ManagerDown(const PeerAddress& peer, int64_t bytes) {
  ManagerConnection link(peer);
  if (!link.Ok()) return -1;
  std::vector<char> piece(kPiece);
  std::string header = BenchHeader('d', bytes);
  auto start = Clock::now();
  NetSend(link.area, link.connection, header.data(), BENCH_HEADER_SIZE);
  NetSend(link.area, link.connection, nullptr, 0);
  bool same = true;
  for (int64_t done = 0; link.Ok() && done < bytes; done += kPiece) {
    int32_t length = bytes - done < kPiece ? static_cast<int32_t>(bytes - done) : kPiece;
    NetReceive(link.area, link.connection, piece.data(), length);
    same = same && Spot(piece.data(), done, length);
  }
  double rate = MegabytesPerSecond(bytes, start);
  return link.Ok() && same ? rate : -1;
}

double Best(const std::vector<double>& rates) {
  double best = -1;
  for (double rate : rates) best = rate > best ? rate : best;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int peer = PeerDispatch(argc, argv);
  if (peer >= 0) return peer;
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib < 1) mib = 1;
  if (rounds < 1) rounds = 1;
  const int64_t bytes = mib * 1024 * 1024;

  RunningPeer tcp("bench-tcp", {});
  RunningPeer local("bench-local", {PlatformLocalPipeName("bench-bulk")});
  if (!tcp.Started() || !local.Started()) {
    std::fprintf(stderr, "a peer did not start\n");
    return 1;
  }
  std::vector<PeerAddress> peers{{Channel::kTcp, tcp.FirstLine()},
                                 {Channel::kLocal, local.FirstLine()},
                                 {Channel::kStdio, PeerCommandLine("bench-stdio", {})}};
  struct Rates {
    std::vector<double> rawUp, rawUpSmall, up, rawDown, rawDownSmall, down;
  };
  std::vector<Rates> rates(peers.size());
  for (int round = 0; round < rounds; ++round)
    for (size_t i = 0; i < peers.size(); ++i) {
      rates[i].rawUp.push_back(RawUp(peers[i], bytes, kPiece));
      rates[i].rawUpSmall.push_back(RawUp(peers[i], bytes, NET_BUFFER_SIZE));
      rates[i].up.push_back(ManagerUp(peers[i], bytes));
      rates[i].rawDown.push_back(RawDown(peers[i], bytes, kPiece));
      rates[i].rawDownSmall.push_back(RawDown(peers[i], bytes, NET_BUFFER_SIZE));
      rates[i].down.push_back(ManagerDown(peers[i], bytes));
    }

  std::printf("bulk: %lld MiB each way, %d rounds, fastest round, MB/s; raw in pieces of %d and of %d bytes\n",
              static_cast<long long>(mib), rounds, kPiece, NET_BUFFER_SIZE);
  std::printf("  %-6s %9s %9s %9s %9s %9s %10s\n", "", "raw up", "raw16k up", "NetSend", "raw down", "raw16k dn",
              "NetReceive");
  bool failed = false;
  for (size_t i = 0; i < peers.size(); ++i) {
    const Rates& r = rates[i];
    std::printf("  %-6s %9.0f %9.0f %9.0f %9.0f %9.0f %10.0f\n", ChannelName(peers[i].channel), Best(r.rawUp),
                Best(r.rawUpSmall), Best(r.up), Best(r.rawDown), Best(r.rawDownSmall), Best(r.down));
    for (const auto* each : {&r.rawUp, &r.rawUpSmall, &r.up, &r.rawDown, &r.rawDownSmall, &r.down})
      failed = failed || Best(*each) <= 0;
  }
  if (failed) {
    std::fprintf(stderr, "a transfer failed (shown as -1)\n");
    return 1;
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    std::string up = std::string("bulk-up-") + ChannelName(peers[i].channel) + " NetSend/raw";
    std::string down = std::string("bulk-down-") + ChannelName(peers[i].channel) + " NetReceive/raw";
    PrintRatio(up.c_str(), Best(rates[i].up) / Best(rates[i].rawUp), 0.8, false);
    PrintRatio(down.c_str(), Best(rates[i].down) / Best(rates[i].rawDown), 0.8, false);
  }
  // The same beside the bare channel in the manager's piece size: what is
  // left once the buffer size, which the design fixes, is taken out.
  for (size_t i = 0; i < peers.size(); ++i) {
    std::string up = std::string("bulk-up-") + ChannelName(peers[i].channel) + " NetSend/raw16k";
    std::string down = std::string("bulk-down-") + ChannelName(peers[i].channel) + " NetReceive/raw16k";
    PrintRatio(up.c_str(), Best(rates[i].up) / Best(rates[i].rawUpSmall), 0.8, false);
    PrintRatio(down.c_str(), Best(rates[i].down) / Best(rates[i].rawDownSmall), 0.8, false);
  }
  return 0;
}
