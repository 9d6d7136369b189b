#include "tests/support/script_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "platform/process.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

void Put(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

int ScriptPeerMain(int argc, char** argv) {
  if (argc < 2) return 2;
  PlatformBinaryStdio();
  std::ifstream script(argv[1]);
  FILE* record = nullptr;
  std::string line;
  // Reads up to `count` bytes (until the end of the input for -1), records
  // them, and hands them back.
  auto take = [&](long count) {
    std::string got;
    char chunk[4096];
    while (count < 0 || static_cast<long>(got.size()) < count) {
      size_t want = count < 0 ? sizeof chunk : std::min(sizeof chunk, static_cast<size_t>(count) - got.size());
      size_t n = std::fread(chunk, 1, want, stdin);
      if (n == 0) break;
      got.append(chunk, n);
      if (record != nullptr) {
        std::fwrite(chunk, 1, n, record);
        std::fflush(record);
      }
    }
    return got;
  };
  while (std::getline(script, line)) {
    std::istringstream step(line);
    std::string op;
    step >> op;
    if (op == "record") {
      std::string path;
      std::getline(step >> std::ws, path);
      record = PlatformFileOpen(path.c_str(), "ab");
    } else if (op == "read" || op == "echo") {
      long count = 0;
      step >> count;
      std::string got = take(count);
      if (op == "echo") Put(got);
    } else if (op == "write") {
      std::string hex;
      step >> hex;
      Put(Unhex(hex));
    } else if (op == "fill") {
      long count = 0;
      std::string byte;
      step >> count >> byte;
      Put(std::string(static_cast<size_t>(count), Unhex(byte)[0]));
    } else if (op == "drain") {
      take(-1);
    }
  }
  if (record != nullptr) std::fclose(record);
  return 0;
}

}  // namespace

VX_PEER("script", ScriptPeerMain);

PeerScript& PeerScript::Record(const std::string& path) {
  steps_.push_back("record " + path);
  return *this;
}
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
