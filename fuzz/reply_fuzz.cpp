// The client's reading of replies: the input's first byte picks what the
// client asks and with which buffer size, the rest is the peer's whole
// answer, which a TCP peer in this process writes as soon as the client
// connects and then ends. What the client sends is left unread.
//
//   what & 3 == 0: texts, numbers, error numbers and status blocks, read in
//                  turn until the stream ends;
//   what & 3 == 1: a remote file opened, read line by line to its end and
//                  closed (FILE_OPEN, FILE_GETS, FILE_CLOSE replies);
//   what & 3 == 2: a path resolved on the aliased server (text and status
//                  block of "Base" 5);
//   what & 3 == 3: a translation set on a remote file, one line read.
//   what & 4:      the server's texts pass through a translation table.
//   what >> 3:     the buffer size, from 0 to 31.
//
// Checked on every input: every call returns, a line or text stays within
// its buffer and ends in a NUL, a failed open or close sets errno, a line
// read that succeeds consumed at least a byte of the answer (so the reads
// end), and the manager's and TCP transport's handle tables and the file
// registry are empty again afterwards.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/remotefile.h"
#include "config/translation.h"
#include "net/manager.h"
#include "net/request.h"
#include "net/transports/tcp.h"
#include "platform/env.h"
#include "platform/listen.h"
#include "runtime/diag.h"

namespace {

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) std::abort();
}

// The answering peer: accepts every connection on a loopback port, writes
// the current answer to it and shuts its side down; the streams are kept
// until the input is done, so that the client's unread requests never
// reset a connection before its answer is read.
class Peer {
 public:
  Peer() {
    if (!PlatformSocketsStart()) std::abort();
    listener_ = PlatformTcpListen("127.0.0.1", 0);
    if (listener_ == nullptr) std::abort();
    std::thread([this] { Serve(); }).detach();
  }
  int32_t Port() const { return PlatformListenerPort(listener_); }
  void Answer(const char* bytes, size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    answer_.assign(bytes, size);
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    for (PlatformStream stream : held_) PlatformStreamClose(stream);
    held_.clear();
  }

 private:
  void Serve() {
    for (;;) {
      PlatformStream stream = PlatformListenerAccept(listener_, nullptr);
      if (stream == nullptr) continue;
      std::lock_guard<std::mutex> hold(lock_);
      if (!answer_.empty()) PlatformStreamWrite(stream, answer_.data(), static_cast<int32_t>(answer_.size()));
      PlatformStreamShutdown(stream);
      held_.push_back(stream);
    }
  }
  PlatformListener listener_ = nullptr;
  std::mutex lock_;
  std::string answer_;
  std::vector<PlatformStream> held_;
};

// The Windows directory of this process with the profile that aliases
// "peer" (plain) and "tpeer" (through a table) to the peer.
struct Setting {
  Peer peer;
  std::filesystem::path dir;
  std::string table;
  Setting() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("vx-reply-fuzz-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    table = (dir / "upper.tbl").string();
    Write(table, "97:65 98:66 32:95\n");
    std::string connect = "Connect='Protocol=TCP;Host=127.0.0.1;Port=" + std::to_string(peer.Port()) + "'\n";
    Write(dir / "vorndex.ini", "[peer]\n" + connect + "[tpeer]\n" + connect + "CodeTranslation=" + table + "\n");
    PlatformSetEnvironment("VORNDEX_WINDIR", dir.string().c_str());
  }
  ~Setting() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Setting& TheSetting() {
  static Setting setting;
  return setting;
}

bool Ended(const DiagArea* area) {
  SqlReturn code = DiagReturnCode(area);
  return code < 0 || code == SQL_NO_DATA;
}

// A text of `size` bytes stays within them and ends in a NUL.
void CheckText(const char* buffer, int32_t size) {
  if (size > 0 && std::memchr(buffer, '\0', static_cast<size_t>(size)) == nullptr) std::abort();
}

void ReadElements(const TranslationTable* table, int32_t size, const char* connectString) {
  DiagArea* area = DiagCreate(nullptr);
  if (area == nullptr) std::abort();
  int32_t environment = NetAllocEnv(area, nullptr, 0);
  int32_t connection = NetConnect(area, environment, connectString, SQL_NTS, nullptr);
  if (connection == 0) std::abort();
  char guard[64];
  for (int turn = 0; !Ended(area); ++turn) {
    std::memset(guard, 'x', sizeof guard);
    switch (turn % 4) {
      case 0:
        ReceiveString(area, connection, table, guard, size);
        CheckText(guard, size);
        if (size < static_cast<int32_t>(sizeof guard) && guard[size] != 'x') std::abort();
        break;
      case 1:
        ReceiveNumber(area, connection, table);
        break;
      case 2:
        ReceiveErrno(area, connection);
        break;
      default: {
        DiagArea* target = DiagCreate(nullptr);
        if (target == nullptr) std::abort();
        ReceiveStatus(area, connection, table, target);
        DiagDestroy(target);
      }
    }
    if (turn > 100000) std::abort();
  }
  NetFreeEnv(nullptr, environment);
  DiagDestroy(area);
}

void ReadFile(const char* path, int32_t size, size_t answerSize, bool setTranslation) {
  errno = 0;
  RemoteFile* file = RemoteFileOpen(path, "r");
  if (file == nullptr) {
    if (errno == 0) std::abort();
    return;
  }
  if (setTranslation) RemoteFileSetTranslation("upper.tbl", file);
  char line[40];
  size_t lines = 0;
  while (RemoteFileGets(line, size, file) != nullptr) {
    CheckText(line, size);
    if (++lines > answerSize) std::abort();
    if (setTranslation) break;
  }
  errno = 0;
  if (RemoteFileClose(file) != 0 && errno == 0) std::abort();
}

void Resolve(const char* server, int32_t size) {
  DiagArea* area = DiagCreate(nullptr);
  if (area == nullptr) std::abort();
  char out[40];
  std::memset(out, 'x', sizeof out);
  ResolveRemotePath(area, server, SQL_NTS, "etc\\drivers", SQL_NTS, "services", SQL_NTS, out, size);
  CheckText(out, size);
  DiagDestroy(area);
  ResolveRemotePath(nullptr, server, SQL_NTS, "etc", SQL_NTS, "x", SQL_NTS, out, size);
  CheckText(out, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Setting& setting = TheSetting();
  const uint8_t what = data[0];
  const bool translated = (what & 4) != 0;
  const int32_t bufferSize = what >> 3;
  setting.peer.Answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* server = translated ? "tpeer" : "peer";
  std::string remotePath = std::string("//") + server + "/etc/services";
  const TranslationTable* table = translated ? TranslationFind(setting.table.c_str()) : nullptr;
  if (translated && table == nullptr) std::abort();
  std::string connect = "Protocol=TCP;Host=127.0.0.1;Port=" + std::to_string(setting.peer.Port());

  switch (what & 3) {
    case 0: ReadElements(table, bufferSize, connect.c_str()); break;
    case 1: ReadFile(remotePath.c_str(), bufferSize, size, false); break;
    case 2: Resolve(server, bufferSize); break;
    default: ReadFile(remotePath.c_str(), bufferSize, size, true); break;
  }

  if (NetHandleTable.slots.load() != nullptr || TcpHandleTable.slots.load() != nullptr) std::abort();
  for (const ConnectionRecord* record : ConnectionRecords)
    if (record != nullptr) std::abort();
  if (FileRegistryState()->files != nullptr) std::abort();
  setting.peer.Release();
  return 0;
}
