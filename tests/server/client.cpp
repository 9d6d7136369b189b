/*
 * Starts vorndexd as a child process and speaks its request protocol byte by byte. Vorndexd
 * launches the server, either directly or behind a launcher program. It keeps the "listening ..."
 * lines the server prints, and from them it takes the TCP port or the local pipe name. Each
 * RawClient constructor opens one of three connections: a TCP stream, the child's pipes or a local
 * pipe. Replies are read through one 4096-byte buffer and parsed as NUL-ended texts and decimal
 * numbers. ServeOver combines both to produce a connection string for each transport.
 */
#include "tests/server/client.h"

#include <cstdlib>
#include <cstring>

#include "net/wire.h"
#include "platform/error.h"

// The NUL is appended as a one-character string, because appending the literal "\0" would add
// nothing; T("r") is the two bytes 'r' and 0.
std::string T(const std::string& text) { return text + std::string(1, '\0'); }
std::string C(uint8_t code) { return std::string(1, static_cast<char>(code)); }

Vorndexd::Vorndexd(const std::vector<std::string>& arguments, bool pipeInput) {
  // argv[0] is the server path itself, and the trailing nullptr ends the array for the start call.
  std::vector<const char*> argv{VX_VORNDEXD_PATH};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  child_ = PlatformPipedStart(VX_VORNDEXD_PATH, argv.data(), pipeInput);
}

Vorndexd::Vorndexd(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments) {
  std::vector<const char*> argv;
  for (const std::string& argument : launcher) argv.push_back(argument.c_str());
  argv.push_back(VX_VORNDEXD_PATH);
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  // argv[0] here is the launcher's first word, so the launcher is what runs; {prlimit,
  // "--nofile=40:40"} gives prlimit --nofile=40:40 <server path> <arguments>.
  child_ = PlatformPipedStart(argv[0], argv.data(), false);
}

Vorndexd::~Vorndexd() {
  if (child_ != nullptr) {
    // Wait follows Stop so the child has ended before the object goes away.
    Stop();
    Wait();
  }
}

bool Vorndexd::WaitListening(size_t count) {
  std::string line;
  while (child_ != nullptr && listening_.size() < count) {
    if (!PlatformPipedReadLine(child_, &line)) return false;
    if (line.rfind("listening ", 0) == 0) listening_.push_back(line.substr(10));
  }
  return child_ != nullptr;
}

bool Vorndexd::WaitListeningThrough(const std::string& prefix) {
  for (;;) {
    // Asking for one more line each round keeps earlier lines with other prefixes in listening_.
    if (!WaitListening(listening_.size() + 1)) return false;
    if (listening_.back().rfind(prefix, 0) == 0) return true;
  }
}

int32_t Vorndexd::Port() const {
  // The port is the digits after the last ':', so "tcp [::1]:5000" gives 5000 despite the colons
  // in the address; atoi gives 0 when there are no digits.
  for (const std::string& line : listening_)
    if (line.rfind("tcp ", 0) == 0) return std::atoi(line.substr(line.rfind(':') + 1).c_str());
  return 0;
}

std::string Vorndexd::PipeName() const {
  for (const std::string& line : listening_)
    if (line.rfind("local ", 0) == 0) return line.substr(6);
  return "";
}

// Also false when there is no child.
bool Vorndexd::Stop() { return child_ != nullptr && PlatformPipedStop(child_); }

int Vorndexd::Wait(std::string* errors) {
  if (child_ == nullptr) return -1;
  int code = PlatformPipedWait(child_, errors);
  // Once child_ is cleared, the destructor skips Stop and Wait, and a second Wait returns -1.
  child_ = nullptr;
  return code;
}

RawClient::RawClient(int32_t port) : stream_(PlatformTcpDial("127.0.0.1", port)) {}
RawClient::RawClient(const std::string& address, int32_t port) : stream_(PlatformTcpDial(address.c_str(), port)) {}
RawClient::RawClient(const std::string& source, const std::string& host, int32_t port)
    : stream_(PlatformTcpDialFrom(source.c_str(), host.c_str(), port)) {}
RawClient::RawClient(PlatformPiped child) : child_(child) {}
// As the Local transport does: while every instance is busy, it waits up
// to 5 seconds for a free one.
RawClient::RawClient(const std::string& pipe) : pipe_(PlatformLocalOpen(pipe.c_str(), 5000)) {}
RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  PlatformStreamClose(stream_);
  PlatformLocalClose(pipe_);
  stream_ = nullptr;
  pipe_ = PLATFORM_NO_HANDLE;
  child_ = nullptr;
}

bool RawClient::Send(const std::string& bytes) {
  // Stream and local writes report success as 1, while the piped write returns a bool. The first
  // connection that is set wins.
  if (stream_ != nullptr) return PlatformStreamWrite(stream_, bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
  if (child_ != nullptr) return PlatformPipedWrite(child_, bytes.data(), static_cast<int32_t>(bytes.size()));
  if (pipe_ != PLATFORM_NO_HANDLE) return PlatformLocalWrite(pipe_, bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
  return false;
}

int RawClient::ReadByte() {
  if (start_ == end_) {
    // Both indices are reset so each refill starts at the front of the buffer.
    start_ = end_ = 0;
    if (stream_ != nullptr) {
      int32_t got = PlatformStreamRead(stream_, buffer_, sizeof buffer_, 0);
      if (got <= 0) return -1;
      end_ = got;
    } else if (child_ != nullptr) {
      // The child path refills only one byte per read.
      if (!PlatformPipedRead(child_, buffer_, 1)) return -1;
      end_ = 1;
    } else if (pipe_ != PLATFORM_NO_HANDLE) {
      int32_t got = 0;
      if (PlatformLocalRead(pipe_, buffer_, sizeof buffer_, &got) != 1 || got <= 0) return -1;
      end_ = got;
    } else {
      return -1;
    }
  }
  // The unsigned cast turns bytes 0x80–0xFF into 128–255, so they can never be mistaken for the -1
  // end value.
  return static_cast<unsigned char>(buffer_[start_++]);
}

bool RawClient::ReadText(std::string* text) {
  text->clear();
  for (;;) {
    int byte = ReadByte();
    if (byte < 0) return false;
    // The NUL ends the text and is not stored.
    if (byte == 0) return true;
    *text += static_cast<char>(byte);
  }
}

bool RawClient::ReadNumber(long* value) {
  std::string text;
  // Numbers arrive as decimal text; strtol yields 0 for text without digits.
  if (!ReadText(&text)) return false;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

bool RawClient::Ended() { return ReadByte() < 0; }

bool RawClient::Open(const std::string& path, const std::string& mode, std::string* handle, long* error) {
  // The request is a code byte, the path and the mode; the reply is a handle text, then an error
  // number. && stops at the first failure.
  return Send(C(FILE_OPEN) + T(path) + T(mode)) && ReadText(handle) && ReadNumber(error);
}

bool RawClient::Gets(const std::string& handle, long size, std::string* line, long* error) {
  long more = 0;
  long length = 0;
  line->clear();
  if (!Send(C(FILE_GETS) + T(std::to_string(size)) + T(handle)) || !ReadNumber(&more) || !ReadNumber(error))
    return false;
  // When the flag is 0, it returns false with the error filled in and the line left empty;
  // otherwise a length and then the line follow.
  return more != 0 && ReadNumber(&length) && ReadText(line);
}

int32_t FreeTcpPort() {
  // Port 0 lets the system choose. The probe is closed at once, so the port may be taken again
  // before it is used.
  PlatformListener probe = PlatformTcpListen("127.0.0.1", 0);
  if (probe == nullptr) return 0;
  int32_t port = PlatformListenerPort(probe);
  PlatformListenerClose(probe);
  return port;
}

void ExpectFirstLine(RawClient* client, const std::string& file, const std::string& line) {
  ASSERT_TRUE(client->Connected());
  std::string handle;
  std::string read;
  long error = -1;
  // The greeting and the service name come before any request.
  ASSERT_TRUE(client->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)));
  ASSERT_TRUE(client->Open(file, "r", &handle, &error));
  ASSERT_EQ(0, error);
  ASSERT_TRUE(client->Gets(handle, 512, &read, &error));
  EXPECT_EQ(line, read);
}

std::string NameOf(const testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kTcp: return "Tcp";
    case Transport::kLocal: return "Local";
    default: return "Stdio";
  }
}

// A command-line word as the C runtimes split it again.
static std::string Word(const std::string& word) {
  // "/tmp/a b" becomes "\"/tmp/a b\""; a word without a space is unchanged.
  return word.find(' ') == std::string::npos ? word : "\"" + word + "\"";
}

std::string ServeOver(Transport transport, const std::string& root, const char* pipeName,
                      std::unique_ptr<Vorndexd>* server) {
  switch (transport) {
    case Transport::kTcp:
      *server = std::make_unique<Vorndexd>(std::vector<std::string>{"--root", root, "--tcp", "0"});
      if (!(*server)->WaitListening()) return "";
      return "Protocol=TCP;Host=127.0.0.1;Port=" + std::to_string((*server)->Port());
    case Transport::kLocal:
      *server = std::make_unique<Vorndexd>(
          std::vector<std::string>{"--root", root, "--local", PlatformLocalPipeName(pipeName)});
      if (!(*server)->WaitListening()) return "";
      return "Protocol=Local;Path=" + (*server)->PipeName();
    default:
      // No server is started and *server is left as it was; the command in the connection string
      // starts the child.
      return "Protocol=DetachedServer;Command={" + Word(VX_VORNDEXD_PATH) + " --root " + Word(root) + " --stdio}";
  }
}
