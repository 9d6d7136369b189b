/*
 * Builds byte scripts for tests and plays them back as a peer role. Each PeerScript builder call
 * adds one text step, and Save writes the steps one per line. The child started by
 * ScriptPeerCommand or TcpScriptPeer reads the file back in PlayScript, where the same step words
 * choose the action. The "script" role plays over standard input and output. The "script-tcp" role
 * first prints its port as the line PeerServer reads, then plays over one accepted connection.
 */
#include "tests/support/script_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/listen.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

// Two lowercase digits per byte, high nibble first, so byte 0x0A becomes "0a" and any bytes
// survive the whitespace-split parsing of a step.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Reads whole pairs only, so a trailing odd digit is dropped: "0a1" gives one byte.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

// A peer gives up a read after this many seconds without a byte, so that a
// failing test never leaves it waiting for ever.
constexpr int32_t READ_LIMIT_SECONDS = 30;

// Plays the script file `scriptPath` over `stream`.
int PlayScript(const char* scriptPath, PlatformStream stream) {
  std::ifstream script(scriptPath);
  FILE* record = nullptr;
  // Reads up to `count` bytes (until the end of the input for -1), records
  // them, and hands them back.
  auto take = [&](long count) {
    std::string got;
    char chunk[4096];
    // A request never exceeds the bytes still missing. With count 5000, the first read asks for
    // 4096 and the second for 904.
    while (count < 0 || static_cast<long>(got.size()) < count) {
      int32_t want = static_cast<int32_t>(
          count < 0 ? sizeof chunk : std::min(sizeof chunk, static_cast<size_t>(count) - got.size()));
      int32_t n = PlatformStreamRead(stream, chunk, want, READ_LIMIT_SECONDS);
      // A timeout, an error or the end of input stops early, so a read step can give fewer bytes
      // than asked.
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
      // Each chunk is flushed as it arrives, so the record on disk holds it before the next step
      // writes an answer.
      if (record != nullptr) {
        std::fwrite(chunk, 1, static_cast<size_t>(n), record);
        std::fflush(record);
      }
    }
    return got;
  };
  auto put = [&](const std::string& bytes) {
    PlatformStreamWrite(stream, bytes.data(), static_cast<int32_t>(bytes.size()));
  };
  std::string line;
  // A line with an unknown op is skipped. A step whose number is missing reads it as 0, so read or
  // echo then takes nothing.
  while (std::getline(script, line)) {
    std::istringstream step(line);
    std::string op;
    step >> op;
    if (op == "record") {
      std::string path;
      // The rest of the line after the op is the path, so a path containing spaces stays whole.
      std::getline(step >> std::ws, path);
      record = PlatformFileOpen(path.c_str(), "ab");
    } else if (op == "read" || op == "echo") {
      long count = 0;
      step >> count;
      std::string got = take(count);
      if (op == "echo") put(got);
    } else if (op == "write") {
      std::string hex;
      step >> hex;
      put(Unhex(hex));
    } else if (op == "fill") {
      long count = 0;
      std::string byte;
      step >> count >> byte;
      put(std::string(static_cast<size_t>(count), Unhex(byte)[0]));
    } else if (op == "drain") {
      take(-1);
    }
  }
  if (record != nullptr) std::fclose(record);
  return 0;
}

// Over the standard input and output: the child of a "DetachedServer".
int ScriptPeerMain(int argc, char** argv) {
  // argv[0] is the role name, so argv[1] is the script path.
  if (argc < 2) return 2;
  PlatformStream stream = PlatformStdioStream();
  int result = PlayScript(argv[1], stream);
  PlatformStreamClose(stream);
  return result;
}

// Over one TCP connection: prints the port it listens on, plays the script
// with the one client it accepts, and ends.
int TcpScriptPeerMain(int argc, char** argv) {
  if (argc < 2 || !PlatformSocketsStart()) return 2;
  // Port 0 lets the system choose a free port. Printing and flushing it gives the parent its first
  // line.
  PlatformListener listener = PlatformTcpListen("127.0.0.1", 0);
  if (listener == nullptr) return 3;
  std::printf("%d\n", PlatformListenerPort(listener));
  std::fflush(stdout);
  PlatformStream stream = PlatformListenerAccept(listener, nullptr);
  // Exit status 2 means a missing argument or sockets that failed to start, 3 a failed listen, and
  // 4 a failed accept.
  int result = stream != nullptr ? PlayScript(argv[1], stream) : 4;
  PlatformStreamClose(stream);
  PlatformListenerClose(listener);
  return result;
}

}  // namespace

VX_PEER("script", ScriptPeerMain);
VX_PEER("script-tcp", TcpScriptPeerMain);

PeerScript& PeerScript::Record(const std::string& path) {
  steps_.push_back("record " + path);
  return *this;
}
// Counts are written in decimal; only byte data goes through Hex.
PeerScript& PeerScript::Read(size_t count) {
  steps_.push_back("read " + std::to_string(count));
  return *this;
}
PeerScript& PeerScript::Echo(size_t count) {
  steps_.push_back("echo " + std::to_string(count));
  return *this;
}
PeerScript& PeerScript::Write(const std::string& bytes) {
  steps_.push_back("write " + Hex(bytes));
  return *this;
}
PeerScript& PeerScript::Fill(size_t count, unsigned char byte) {
  steps_.push_back("fill " + std::to_string(count) + " " + Hex(std::string(1, static_cast<char>(byte))));
  return *this;
}
PeerScript& PeerScript::Drain() {
  steps_.push_back("drain");
  return *this;
}

bool PeerScript::Save(const std::string& path) const {
  std::string text;
  for (const std::string& step : steps_) text += step + "\n";
  return WriteBytes(path, text);
}

std::string ScriptPeerCommand(const std::string& scriptPath) { return PeerCommandLine("script", {scriptPath}); }

std::string ScriptPeerConnection(const std::string& scriptPath) {
  return "Protocol=DetachedServer;Command={" + ScriptPeerCommand(scriptPath) + "}";
}

// By the time this returns, the PeerServer constructor has already read the port line, or found
// the peer missing.
TcpScriptPeer::TcpScriptPeer(const std::string& scriptPath) : server_("script-tcp", {scriptPath}) {}

std::string TcpScriptPeer::Connection() const {
  // The port is empty when the peer printed no first line.
  return "Protocol=TCP;Host=127.0.0.1;Port=" + server_.FirstLine();
}

int TcpScriptPeer::Finish() { return server_.Finish().exitCode; }
