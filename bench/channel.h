// The bare channels beneath the three transports, for the benchmarks'
// baselines: a TCP connection, a local pipe and a child over its standard
// input and output, each read and written with the platform's own calls and
// nothing in between; and the peer at their other end, which the benchmark
// binary runs itself (`--peer=bench-tcp`, `--peer=bench-local NAME`,
// `--peer=bench-stdio`).
//
// Every connection to the peer starts with a header of BENCH_HEADER_SIZE
// bytes: a command letter and a decimal count.
//   'e': echo every byte read until the client ends the connection;
//   'u': read the count's bytes, then answer the one byte 'k';
//   'd': write the count's bytes (of the pattern BenchByte).
// After 'u' or 'd' the next header may follow on the same connection.
#pragma once
#include <cstdint>
#include <string>

#include "platform/child.h"
#include "platform/listen.h"
#include "platform/localpipe.h"

enum class Channel { kTcp, kLocal, kStdio };
const char* ChannelName(Channel channel);

inline constexpr int32_t BENCH_HEADER_SIZE = 16;
std::string BenchHeader(char command, int64_t count);
inline char BenchByte(int64_t position) { return static_cast<char>('a' + position % 23); }

// Where a client finds the peer: the TCP port or the pipe name that the
// peer printed, or the command line that starts a stdio peer.
struct PeerAddress {
  Channel channel;
  std::string where;
};

// One open bare channel to the peer.
struct RawChannel {
  Channel channel = Channel::kTcp;
  PlatformStream stream = nullptr;         // TCP
  PlatformHandle pipe = PLATFORM_NO_HANDLE;  // local pipe
  PlatformHandle childRead = PLATFORM_NO_HANDLE;
  PlatformHandle childWrite = PLATFORM_NO_HANDLE;
  PlatformChildInfo child{};
};

bool RawOpen(const PeerAddress& address, RawChannel* channel);
bool RawWrite(RawChannel* channel, const char* bytes, int32_t count);
// One read of what is there, at most `capacity` bytes: the count, or 0 or
// less at the end or on failure.
int32_t RawRead(RawChannel* channel, char* buffer, int32_t capacity);
bool RawReadExactly(RawChannel* channel, char* buffer, int32_t count);
void RawClose(RawChannel* channel);

// The connection string of the client library for the peer.
std::string PeerConnectString(const PeerAddress& address);
