// The tests' side of vorndexd: the server as a child process, and a raw
// client of the request protocol that puts exact bytes on a TCP connection
// or on the child's standard input and reads the replies back element by
// element.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/listen.h"
#include "platform/localpipe.h"
#include "platform/piped.h"

// A text on the wire (its bytes and a NUL) and a request code byte.
std::string T(const std::string& text);
std::string C(uint8_t code);

// vorndexd started with `arguments`; for a listening server, the
// "listening ..." lines it printed once every listener was open.
class Vorndexd {
 public:
  explicit Vorndexd(const std::vector<std::string>& arguments, bool pipeInput = false);
  // vorndexd started by another program that execs it (a socket activator):
  // `launcher` is that program's whole command line before vorndexd's path.
  Vorndexd(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments);
  ~Vorndexd();
  bool Started() const { return child_ != nullptr; }
  // Reads the listening lines, `count` of them. False when the server
  // ended first.
  bool WaitListening(size_t count = 1);
  const std::vector<std::string>& Listening() const { return listening_; }
  // Reads listening lines up to and including the first that starts with
  // `prefix` ("local "). False when the server ended first.
  bool WaitListeningThrough(const std::string& prefix);
  // The port of the first "listening tcp" line, the name of the first
  // "listening local" line.
  int32_t Port() const;
  std::string PipeName() const;
  // Asks the server to stop as SIGTERM does; false where only a hard stop
  // is possible.
  bool Stop();
  // Waits for the end: the exit status, and standard error in `errors`.
  int Wait(std::string* errors = nullptr);
  PlatformPiped Child() const { return child_; }

 private:
  PlatformPiped child_ = nullptr;
  std::vector<std::string> listening_;
};

// One connection to the server, over TCP, a local pipe or the server
// child's standard input and output; it puts nothing on the connection but
// the bytes it is given.
class RawClient {
 public:
  explicit RawClient(int32_t port);           // dials 127.0.0.1:port
  RawClient(const std::string& address, int32_t port);  // a numeric IPv4 or IPv6 address
  // Dials `host` (an IPv4 or IPv6 literal) and `port` from the local
  // address `source` (127.0.0.2, ::1, ...).
  RawClient(const std::string& source, const std::string& host, int32_t port);
  explicit RawClient(PlatformPiped child);    // speaks to a --stdio child
  // Opens the local pipe of that name, waiting up to 5 seconds while it is
  // busy, as the Local transport does.
  explicit RawClient(const std::string& pipe);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Connected() const { return stream_ != nullptr || child_ != nullptr || pipe_ != PLATFORM_NO_HANDLE; }
  bool Send(const std::string& bytes);
  // One byte, or -1 at the end of the stream.
  int ReadByte();
  // A text up to its NUL; false when the stream ended first.
  bool ReadText(std::string* text);
  bool ReadNumber(long* value);
  // True when the server ended the connection: the next read finds the end.
  bool Ended();
  void Close();

  // The requests, each one flushed and answered: FILE_OPEN's handle text
  // and error number; FILE_GETS's line (false at the end of the file or on
  // an error, with the error number).
  bool Open(const std::string& path, const std::string& mode, std::string* handle, long* error);
  bool Gets(const std::string& handle, long size, std::string* line, long* error);

 private:
  PlatformStream stream_ = nullptr;
  PlatformPiped child_ = nullptr;
  PlatformHandle pipe_ = PLATFORM_NO_HANDLE;
  char buffer_[4096];
  int32_t start_ = 0;
  int32_t end_ = 0;
};

// A TCP port of 127.0.0.1 that was free a moment ago; 0 when no listener
// could be made.
int32_t FreeTcpPort();

// Greets the server as a "StdIO" client over `client`, opens `file` and
// reads its first line, which must be `line`.
void ExpectFirstLine(RawClient* client, const std::string& file, const std::string& line);

// The three ways the client library reaches vorndexd, and their names for
// parameterised tests.
enum class Transport { kTcp, kLocal, kStdio };
std::string NameOf(const testing::TestParamInfo<Transport>& info);

// Serves `root` over `transport` and returns the connection string that
// reaches it: a vorndexd started into `server` for TCP (a free port) and
// for a local pipe named after `pipeName`; for the stdio child nothing is
// started, the connection string's "Command" starts it. Empty when the
// server did not come up.
std::string ServeOver(Transport transport, const std::string& root, const char* pipeName,
                      std::unique_ptr<Vorndexd>* server);
