/*
 * Implements the bare channels that the benchmarks time and the peer at their other end. RawOpen
 * stores the handles of one transport in a RawChannel, and RawWrite, RawRead and RawClose switch
 * on its channel field to reach the same platform calls. On the peer side, Serve reads one header
 * per command on a connection and runs the command. The TCP and local peers print where they
 * listen on their first output line, then accept connections on a thread until the parent ends
 * their standard input.
 */
#include "bench/channel.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/peer.h"

const char* ChannelName(Channel channel) {
  switch (channel) {
    case Channel::kTcp: return "tcp";
    case Channel::kLocal: return "local";
    default: return "stdio";
  }
}

std::string BenchHeader(char command, int64_t count) {
  char header[BENCH_HEADER_SIZE + 1];
  // For example ('u', 256) gives "u000000000000256": the letter and 15 zero-padded digits fill the
  // 16 bytes, and the extra byte holds only snprintf's terminator, which the returned string
  // leaves out.
  std::snprintf(header, sizeof header, "%c%015lld", command, static_cast<long long>(count));
  return std::string(header, BENCH_HEADER_SIZE);
}

bool RawOpen(const PeerAddress& address, RawChannel* channel) {
  *channel = RawChannel{};
  channel->channel = address.channel;
  switch (address.channel) {
    case Channel::kTcp:
      // For TCP, `where` holds the port text that the peer printed.
      channel->stream = PlatformTcpDial("127.0.0.1", std::atoi(address.where.c_str()));
      return channel->stream != nullptr;
    case Channel::kLocal:
      channel->pipe = PlatformLocalOpen(address.where.c_str(), 5000);
      return channel->pipe != PLATFORM_NO_HANDLE;
    default:
      // For stdio, `where` is the command line, and the child's input and output become childWrite
      // and childRead.
      return PlatformChildStart(address.where.c_str(), &channel->childRead, &channel->childWrite, &channel->child) == 1;
  }
}

bool RawWrite(RawChannel* channel, const char* bytes, int32_t count) {
  switch (channel->channel) {
    case Channel::kTcp: return PlatformStreamWrite(channel->stream, bytes, count) == 1;
    case Channel::kLocal: return PlatformLocalWrite(channel->pipe, bytes, count) == 1;
    default: return PlatformChildWrite(channel->childWrite, bytes, count) == 1;
  }
}

int32_t RawRead(RawChannel* channel, char* buffer, int32_t capacity) {
  // Only the local and child reads fill `got`; TCP returns its count directly, and any other
  // result of the other two calls becomes -1.
  int32_t got = 0;
  switch (channel->channel) {
    case Channel::kTcp: return PlatformStreamRead(channel->stream, buffer, capacity, 0);
    case Channel::kLocal: return PlatformLocalRead(channel->pipe, buffer, capacity, &got) == 1 ? got : -1;
    default: return PlatformChildRead(channel->childRead, buffer, capacity, &got) == 1 ? got : -1;
  }
}

bool RawReadExactly(RawChannel* channel, char* buffer, int32_t count) {
  // One read may give fewer bytes than asked, so this loops until `count` bytes arrive or a read
  // gives 0 or less.
  while (count > 0) {
    int32_t got = RawRead(channel, buffer, count);
    if (got <= 0) return false;
    buffer += got;
    count -= got;
  }
  return true;
}

void RawClose(RawChannel* channel) {
  switch (channel->channel) {
    case Channel::kTcp:
      PlatformStreamClose(channel->stream);
      break;
    case Channel::kLocal:
      PlatformLocalClose(channel->pipe);
      break;
    default:
      // The child reads the end of its input and ends by itself.
      PlatformChildClosePipe(channel->childWrite);
      PlatformChildClosePipe(channel->childRead);
      PlatformChildStop(&channel->child);
      break;
  }
  *channel = RawChannel{};
}

std::string PeerConnectString(const PeerAddress& address) {
  switch (address.channel) {
    // Braces keep a command line that holds spaces or semicolons as one value of the connection
    // string.
    case Channel::kTcp: return "Protocol=TCP;Host=127.0.0.1;Port=" + address.where;
    case Channel::kLocal: return "Protocol=Local;Path=" + address.where;
    default: return "Protocol=DetachedServer;Command={" + address.where + "}";
  }
}

// ---- The peer ---------------------------------------------------------------

namespace {

constexpr int32_t kChunk = 64 * 1024;

bool ReadExactly(PlatformStream stream, char* buffer, int32_t count) {
  while (count > 0) {
    int32_t got = PlatformStreamRead(stream, buffer, count, 0);
    if (got <= 0) return false;
    buffer += got;
    count -= got;
  }
  return true;
}

// Serves one connection's commands until it ends, then closes it.
void Serve(PlatformStream stream) {
  std::vector<char> buffer(kChunk);
  char header[BENCH_HEADER_SIZE + 1] = {};
  // The header buffer has one zeroed byte past the 16 read, so atoll stops there.
  while (ReadExactly(stream, header, BENCH_HEADER_SIZE)) {
    long long count = std::atoll(header + 1);
    bool ok = true;
    if (header[0] == 'e') {
      int32_t got;
      // Echo writes back each read's bytes until the client ends the connection or a write fails.
      while (ok && (got = PlatformStreamRead(stream, buffer.data(), kChunk, 0)) > 0)
        ok = PlatformStreamWrite(stream, buffer.data(), got) == 1;
      break;
    } else if (header[0] == 'u') {
      for (long long left = count; ok && left > 0;) {
        // Each read asks for no more than what is left of the count, so the bytes of a following
        // header stay unread.
        int32_t got = PlatformStreamRead(stream, buffer.data(), left < kChunk ? static_cast<int32_t>(left) : kChunk, 0);
        ok = got > 0;
        left -= got;
      }
      ok = ok && PlatformStreamWrite(stream, "k", 1) == 1;
    } else if (header[0] == 'd') {
      for (int32_t i = 0; i < kChunk; ++i) buffer[static_cast<size_t>(i)] = BenchByte(i);
      // kChunk is a multiple of the pattern's period only by chance, so the
      // pattern restarts with each chunk on both sides.
      for (long long left = count; ok && left > 0; left -= kChunk)
        ok = PlatformStreamWrite(stream, buffer.data(), left < kChunk ? static_cast<int32_t>(left) : kChunk) == 1;
    } else {
      ok = false;
    }
    // A failed read or write, or an unknown command letter, ends the connection.
    if (!ok) break;
  }
  PlatformStreamClose(stream);
}

// Runs until the parent ends this process's standard input.
void WaitForInputEnd() {
  while (std::getchar() != EOF) {
  }
}

int TcpPeer(int, char**) {
  if (!PlatformSocketsStart()) return 3;
  PlatformListener listener = PlatformTcpListen(nullptr, 0);
  if (listener == nullptr) return 4;
  // The parent reads this first line as the peer's address.
  std::printf("%d\n", PlatformListenerPort(listener));
  std::fflush(stdout);
  std::thread([listener] {
    while (PlatformStream stream = PlatformListenerAccept(listener, nullptr)) std::thread(Serve, stream).detach();
  }).detach();
  WaitForInputEnd();
  return 0;
}

int LocalPeer(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string shown;
  PlatformLocalServer server = PlatformLocalListen(argv[1], 64, PLATFORM_LOCAL_MODE_DEFAULT, &shown, nullptr);
  if (server == nullptr) return 4;
  std::printf("%s\n", shown.c_str());
  std::fflush(stdout);
  std::thread accepting([server] {
    for (;;) {
      PlatformHandle connection = PlatformLocalServerAccept(server);
      if (connection == PLATFORM_NO_HANDLE) break;
      std::thread(Serve, PlatformLocalStream(server, connection)).detach();
    }
  });
  WaitForInputEnd();
  // Shutting down first makes accept return PLATFORM_NO_HANDLE, so the join can finish before the
  // server is closed.
  PlatformLocalServerShutdown(server);
  accepting.join();
  PlatformLocalServerClose(server);
  return 0;
}

int StdioPeer(int, char**) {
  // The stdio peer serves its own standard input and output as its single connection.
  Serve(PlatformStdioStream());
  return 0;
}

}  // namespace

VX_PEER("bench-tcp", TcpPeer);
VX_PEER("bench-local", LocalPeer);
VX_PEER("bench-stdio", StdioPeer);
