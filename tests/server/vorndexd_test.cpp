// vorndexd as its clients and administrators meet it: the exchange byte for
// byte over TCP and as a --stdio child, many clients at once, held
// connections, the bounds (connections and files open at once), clients
// that misbehave, the stop and the command line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/wire.h"
#include "platform/error.h"
#include "tests/server/client.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

// A local server that accepts nobody:  stalled-local PATH
// It prints PATH once clients can connect and runs until its input ends.
int StalledLocalPeer(int argc, char** argv) {
  if (argc != 2) return 2;
  PlatformLocalServer server = PlatformLocalServerCreate(argv[1], 1);
  if (server == nullptr) return 1;
  std::printf("%s\n", argv[1]);
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  PlatformLocalServerClose(server);
  return 0;
}
VX_PEER("stalled-local", StalledLocalPeer);

// A server that ends without removing its socket:  leave-socket PATH
int LeaveSocketPeer(int argc, char** argv) {
  if (argc != 2) return 2;
  if (PlatformLocalServerCreate(argv[1], 1) == nullptr) return 1;
  std::_Exit(0);
}
VX_PEER("leave-socket", LeaveSocketPeer);

// A served directory with a file of numbered lines.
class VorndexdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lines;
    for (int i = 1; i <= kLines; ++i) lines += "line " + std::to_string(i) + " of the served file\n";
    ASSERT_TRUE(WriteBytes(root_.File("lines.txt"), lines));
  }
  static std::string Expected(int i) { return "line " + std::to_string(i) + " of the served file\n"; }

  // A server on a free TCP port with the given extra options.
  std::unique_ptr<Vorndexd> Serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--root", root_.Path(), "--tcp", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Vorndexd>(arguments);
    EXPECT_TRUE(server->Started());
    EXPECT_TRUE(server->WaitListening());
    return server;
  }

  // Greets, names "StdIO" and opens the lines file; the handle.
  static std::string Greet(RawClient* client) {
    std::string handle;
    long error = -1;
    EXPECT_TRUE(client->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)));
    EXPECT_TRUE(client->Open("lines.txt", "r", &handle, &error));
    EXPECT_EQ(0, error);
    return handle;
  }

  static constexpr int kLines = 1000;
  TempDir root_;
};

// The same exchanges over each way of serving.
class OverEveryTransport : public VorndexdTest, public ::testing::WithParamInterface<Transport> {
 protected:
  std::unique_ptr<Vorndexd> Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"--root", root_.Path()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    switch (GetParam()) {
      case Transport::kTcp:
        arguments.insert(arguments.end(), {"--tcp", "0"});
        break;
      case Transport::kLocal:
        arguments.insert(arguments.end(), {"--local", PlatformLocalPipeName("vorndexd-test")});
        break;
      case Transport::kStdio:
        arguments.push_back("--stdio");
        return std::make_unique<Vorndexd>(arguments, true);
    }
    auto server = std::make_unique<Vorndexd>(arguments);
    EXPECT_TRUE(server->WaitListening());
    return server;
  }
  static std::unique_ptr<RawClient> Connect(Vorndexd* server) {
    switch (GetParam()) {
      case Transport::kTcp: return std::make_unique<RawClient>(server->Port());
      case Transport::kLocal: return std::make_unique<RawClient>(server->PipeName());
      default: return std::make_unique<RawClient>(server->Child());
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Vorndexd, OverEveryTransport,
                         ::testing::Values(Transport::kTcp, Transport::kLocal, Transport::kStdio), NameOf);

TEST_P(OverEveryTransport, AnswersByteForByte) {
  auto server = Start();
  ASSERT_TRUE(server->Started());
  auto client = Connect(server.get());
  ASSERT_TRUE(client->Connected());
  std::string request = T("VORNDEX") + T("StdIO") + C(FILE_OPEN) + T("lines.txt") + T("r") + C(FILE_GETS) +
                        T("512") + T("1") + C(FILE_CLOSE) + T("1") + T("Base") + C(BASE_RESOLVE_PATH) +
                        T("sub\\dir") + T("x.ini") + C(BASE_END) + T("StdIO") + C(FILE_OPEN) + T("../x") + T("r");
  ASSERT_TRUE(client->Send(request));
  std::string expected = T("1") + T("0") + T("1") + T("0") + T("512") + T(Expected(1)) + T("0") + T("0") +
                         T("sub/dir/x.ini") + T("0") + T("1") + T("0") + T("1");
  std::string got;
  while (got.size() < expected.size()) {
    int byte = client->ReadByte();
    if (byte < 0) break;
    got += static_cast<char>(byte);
  }
  EXPECT_EQ(expected, got);
  client->Close();
  if (GetParam() == Transport::kStdio) PlatformPipedCloseInput(server->Child());
  std::string errors;
  if (GetParam() == Transport::kStdio || server->Stop()) {
    EXPECT_EQ(0, server->Wait(&errors)) << errors;
  }
  if (GetParam() == Transport::kStdio) {
    EXPECT_EQ("", errors);  // a client may join a child's standard error to its output
  }
}

// Every client reads the whole file line by line at the same time as the
// others; each line must come back exactly.
TEST_P(OverEveryTransport, ManyClientsAtOnceReadEveryLineRight) {
  if (GetParam() == Transport::kStdio) GTEST_SKIP() << "a --stdio server has one client";
  auto server = Start();
  constexpr int kClients = 32;
  std::atomic<int> wrong{0};
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      auto client = Connect(server.get());
      std::string handle = Greet(client.get());
      std::string line;
      long error = 0;
      int i = 1;
      for (; client->Gets(handle, 512, &line, &error); ++i)
        if (line != Expected(i)) ++wrong;
      if (i == kLines + 1 && error == 0) ++complete;
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(kClients, complete.load());
}

// A client past --max-connections is accepted, logged and closed, whatever
// it sends or does not send; the clients being served go on. (A Windows
// named pipe has no instance for it: its open finds the pipe busy, waits
// and fails.)
TEST_P(OverEveryTransport, ConnectionsPastTheBoundAreRefusedWithoutHarmToOthers) {
  if (GetParam() == Transport::kStdio) GTEST_SKIP() << "a --stdio server has one client";
  auto server = Start({"--max-connections", "2"});
  auto first = Connect(server.get());
  auto second = Connect(server.get());
  std::string firstHandle = Greet(first.get());
  std::string secondHandle = Greet(second.get());
  auto third = Connect(server.get());
  if (third->Connected()) {
    third->Send(T(WIRE_GREETING));
    EXPECT_TRUE(third->Ended());
  }
  std::string line;
  long error = -1;
  ASSERT_TRUE(first->Gets(firstHandle, 512, &line, &error));
  EXPECT_EQ(Expected(1), line);
  ASSERT_TRUE(second->Gets(secondHandle, 512, &line, &error));
  EXPECT_EQ(Expected(1), line);
  // A place freed is taken by the next client.
  first->Close();
  for (;;) {
    auto next = Connect(server.get());
    next->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO));
    std::string handle;
    if (next->Open("lines.txt", "r", &handle, &error)) {
      EXPECT_EQ("1", handle);
      break;
    }
  }
  std::string errors;
  if (server->Stop()) {
    EXPECT_EQ(0, server->Wait(&errors));
    EXPECT_NE(std::string::npos, errors.find("refused")) << errors;
  }
}

// Clients that connect and say nothing hold up no one: the server accepts
// without waiting for a client's bytes. (Five seconds is a bound for a
// server that waits on each silent client, not a measure of speed: one
// that gave each of them a second would take ten. It is wide, for a loaded
// machine.)
TEST_P(OverEveryTransport, SilentClientsDoNotHoldUpANewOne) {
  if (GetParam() == Transport::kStdio) GTEST_SKIP() << "a --stdio server has one client";
  auto server = Start();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(Connect(server.get()));
    ASSERT_TRUE(silent.back()->Connected()) << i;
  }
  auto start = std::chrono::steady_clock::now();
  auto client = Connect(server.get());
  EXPECT_EQ("1", Greet(client.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(VorndexdTest, StdioChildWritesNothingButProtocolBytes) {
  Vorndexd server({"--root", root_.Path(), "--stdio"}, true);
  ASSERT_TRUE(server.Started());
  RawClient client(server.Child());
  std::string handle = Greet(&client);
  EXPECT_EQ("1", handle);
  std::string line;
  long error = -1;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client.Gets(handle, 512, &line, &error));
    EXPECT_EQ(Expected(i), line);
  }
  ASSERT_TRUE(client.Send(C(FILE_CLOSE) + T(handle)));
  long result = -1;
  ASSERT_TRUE(client.ReadNumber(&result) && client.ReadNumber(&error));
  EXPECT_EQ(0, result);
  PlatformPipedCloseInput(server.Child());
  EXPECT_TRUE(client.Ended());  // not one byte more on standard output
  std::string errors;
  EXPECT_EQ(0, server.Wait(&errors));
  EXPECT_EQ("", errors);
}

// Named-pipe and TCP clients held at once on one server, all answered.
TEST_F(VorndexdTest, PipeAndTcpClientsHeldTogetherAreAllAnswered) {
  std::string pipe = PlatformLocalPipeName("held");
  auto server = std::make_unique<Vorndexd>(
      std::vector<std::string>{"--root", root_.Path(), "--tcp", "0", "--local", pipe});
  ASSERT_TRUE(server->WaitListening(2));
  constexpr int kEach = 64;
  std::vector<std::unique_ptr<RawClient>> held;
  std::vector<std::string> handles;
  for (int i = 0; i < 2 * kEach; ++i) {
    held.push_back(i % 2 == 0 ? std::make_unique<RawClient>(server->Port())
                              : std::make_unique<RawClient>(server->PipeName()));
    ASSERT_TRUE(held.back()->Connected()) << i;
    handles.push_back(Greet(held.back().get()));
  }
  std::string line;
  long error = -1;
  for (int round = 1; round <= 2; ++round)
    for (size_t i = 0; i < held.size(); ++i) {
      ASSERT_TRUE(held[i]->Gets(handles[i], 512, &line, &error)) << i;
      EXPECT_EQ(Expected(round), line);
    }
}

TEST_F(VorndexdTest, ASecondServerCannotTakeALiveLocalName) {
  Vorndexd first({"--root", root_.Path(), "--local", PlatformLocalPipeName("taken")});
  ASSERT_TRUE(first.WaitListening());
  Vorndexd second({"--root", root_.Path(), "--local", first.PipeName()});
  if (second.WaitListening()) {
    second.Stop();
    second.Wait();
    GTEST_SKIP() << "this host lets a second server create instances of a held pipe name";
  }
  std::string errors;
  EXPECT_EQ(1, second.Wait(&errors));
  EXPECT_NE(std::string::npos, errors.find("taken")) << errors;
}

// What stands at a path, as far as a test can see it: its type, a file's
// bytes, a link's target, and the time it was last written.
std::string Snapshot(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code failed;
  fs::file_status status = fs::symlink_status(path, failed);
  std::string seen = std::to_string(static_cast<int>(status.type()));
  std::string bytes;
  if (fs::is_regular_file(status) && ReadBytes(path, &bytes)) seen += " bytes " + bytes;
  if (fs::is_symlink(status)) seen += " link " + fs::read_symlink(path, failed).string();
  if (!fs::is_symlink(status))
    seen += " written " + std::to_string(fs::last_write_time(path, failed).time_since_epoch().count());
  return seen;
}

// What may stand at a --local path. Only a socket left behind by a server
// that ended is replaced; anything else stops the start with a message that
// names the path and what stands there, and stays as it was. Probing a
// socket never blocks, not even one of a live server whose queue is full
// (the server is run under a time limit: one stuck in the probe is killed
// and fails the row).
TEST_F(VorndexdTest, ALocalPathIsTakenOnlyFromAServerThatEnded) {
  if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "local pipe names are no paths on this host";
  const std::string activator = "/usr/bin/systemd-socket-activate";
  const bool activate = FileExists(activator);
  TempDir places;
  ASSERT_TRUE(WriteBytes(places.File("target"), "the target's bytes\n"));
  std::vector<PlatformHandle> queued;
  struct Row {
    const char* holder;  // in the message; null: the path is taken over
    std::function<std::unique_ptr<RunningPeer>(const std::string&)> make;
  } rows[] = {
      {"a regular file",
       [](const std::string& path) {
         EXPECT_TRUE(WriteBytes(path, "a file's own bytes\n"));
         return nullptr;
       }},
      {"a directory",
       [](const std::string& path) {
         EXPECT_TRUE(std::filesystem::create_directory(path));
         return nullptr;
       }},
      {"a FIFO",
       [](const std::string& path) {
         EXPECT_EQ(0, RunProgram("mkfifo", {path}).exitCode);
         return nullptr;
       }},
      {"a symbolic link",
       [&](const std::string& path) {
         std::filesystem::create_symlink(places.File("target"), path);
         return nullptr;
       }},
      {"a socket of another type",
       [&](const std::string& path) {
         return activate ? RunningPeer::Program(activator + " --datagram -l " + path + " cat") : nullptr;
       }},
      {"a running server",
       [&](const std::string& path) {
         return activate ? RunningPeer::Program(activator + " -l " + path + " --accept --inetd cat") : nullptr;
       }},
      {"a running server whose queue of waiting clients is full",
       [&](const std::string& path) {
         auto peer = std::make_unique<RunningPeer>("stalled-local", std::vector<std::string>{path});
         for (PlatformHandle pipe; queued.size() < 16 && (pipe = PlatformLocalOpen(path.c_str(), 0)) != PLATFORM_NO_HANDLE;)
           queued.push_back(pipe);
         EXPECT_EQ(PLATFORM_ERROR_PIPE_BUSY, PlatformGetLastError());
         return peer;
       }},
      {nullptr,
       [](const std::string& path) {
         EXPECT_EQ(0, RunProgram(SelfPath(), {"--peer=leave-socket", path}).exitCode);
         return nullptr;
       }},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder != nullptr ? row.holder : "a socket left behind");
    std::string path = places.File(("place-" + std::to_string(++number)).c_str());
    std::unique_ptr<RunningPeer> holder = row.make(path);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
      ASSERT_FALSE(activate) << "nothing was made at " << path;
      continue;  // a socket of systemd's activator, which is not installed
    }
    std::string before = Snapshot(path);
    if (row.holder == nullptr) {
      Vorndexd server({"--root", root_.Path(), "--local", path});
      ASSERT_TRUE(server.WaitListening());
      RawClient client(path);
      EXPECT_EQ("1", Greet(&client));
      ASSERT_TRUE(server.Stop());
      EXPECT_EQ(0, server.Wait());
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "the socket was left behind";
      continue;
    }
    Vorndexd server({"/usr/bin/timeout", "-s", "KILL", "30"}, {"--root", root_.Path(), "--local", path});
    std::string errors;
    EXPECT_EQ(1, server.Wait(&errors)) << errors;
    EXPECT_NE(std::string::npos, errors.find("local name " + path + " is taken by " + row.holder)) << errors;
    EXPECT_EQ(before, Snapshot(path));
    if (std::string(row.holder) == "a running server") {
      RawClient client(path);  // still the activator's: cat writes back
      ASSERT_TRUE(client.Send("ping"));
      std::string echo;
      for (int i = 0; i < 4; ++i) echo += static_cast<char>(client.ReadByte());
      EXPECT_EQ("ping", echo);
    }
    for (PlatformHandle pipe : queued) PlatformLocalClose(pipe);
    queued.clear();
  }
  std::string target;
  EXPECT_TRUE(ReadBytes(places.File("target"), &target));
  EXPECT_EQ("the target's bytes\n", target);
}

// At its stop the server removes its socket only when the path still holds
// the very socket it made.
TEST_F(VorndexdTest, AtItsStopTheServerRemovesOnlyItsOwnSocket) {
  if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "local pipe names are no paths on this host";
  TempDir places;
  std::string path = places.File("served.socket");
  Vorndexd server({"--root", root_.Path(), "--local", path});
  ASSERT_TRUE(server.WaitListening());
  std::filesystem::remove(path);
  ASSERT_TRUE(WriteBytes(path, "put here meanwhile\n"));
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(0, server.Wait());
  std::string bytes;
  EXPECT_TRUE(ReadBytes(path, &bytes));
  EXPECT_EQ("put here meanwhile\n", bytes);
}

// Many connections held open and idle, each with a file open; a new client
// is served, and every held one still answers.
TEST_F(VorndexdTest, HeldConnectionsStayServedAndDoNotHoldUpANewClient) {
  auto server = Serve();
  constexpr int kHeld = 300;
  std::vector<std::unique_ptr<RawClient>> held;
  std::vector<std::string> handles;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(held.back()->Connected()) << i;
    handles.push_back(Greet(held.back().get()));
  }
  RawClient fresh(server->Port());
  std::string handle = Greet(&fresh);
  std::string line;
  long error = -1;
  for (int i = 1; i <= kLines; ++i) {
    ASSERT_TRUE(fresh.Gets(handle, 512, &line, &error));
    ASSERT_EQ(Expected(i), line);
  }
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(held[i]->Gets(handles[i], 512, &line, &error)) << i;
    EXPECT_EQ(Expected(1), line);
  }
}

// --max-open-files bounds the files open at once across all connections:
// past it an open is answered "file table full", and a file closed on one
// connection makes room on another.
TEST_F(VorndexdTest, FilesOpenAcrossConnectionsAreBoundedByMaxOpenFiles) {
  auto server = Serve({"--max-open-files", "3"});
  RawClient first(server->Port());
  RawClient second(server->Port());
  std::string firstHandle = Greet(&first);
  std::string handle;
  long error = -1;
  ASSERT_TRUE(first.Open("lines.txt", "r", &handle, &error));
  EXPECT_EQ(0, error);
  Greet(&second);
  ASSERT_TRUE(second.Open("lines.txt", "r", &handle, &error));
  EXPECT_EQ("0", handle);
  EXPECT_EQ(SERVER_FILE_TABLE_FULL, error);
  ASSERT_TRUE(first.Send(C(FILE_CLOSE) + T(firstHandle)));
  long result = -1;
  ASSERT_TRUE(first.ReadNumber(&result) && first.ReadNumber(&error));
  EXPECT_EQ(0, result);
  ASSERT_TRUE(second.Open("lines.txt", "r", &handle, &error));
  EXPECT_EQ(0, error);
  std::string line;
  ASSERT_TRUE(second.Gets(handle, 512, &line, &error));
  EXPECT_EQ(Expected(1), line);
  // A connection's end gives its files' places back.
  first.Close();
  RawClient third(server->Port());
  ASSERT_TRUE(third.Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)));
  // The server may not have seen the first client leave yet.
  for (int tries = 0; tries < 500; ++tries) {
    ASSERT_TRUE(third.Open("lines.txt", "r", &handle, &error));
    if (error != SERVER_FILE_TABLE_FULL) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, error);
  ASSERT_TRUE(third.Open("lines.txt", "r", &handle, &error));
  EXPECT_EQ(SERVER_FILE_TABLE_FULL, error);
}

TEST_F(VorndexdTest, MisbehavingClientsEndOnlyTheirOwnConnection) {
  auto server = Serve();
  RawClient good(server->Port());
  std::string handle = Greet(&good);
  const std::vector<std::string> bad = {
      T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO) + C(FILE_GETS) + T("512"),  // leaves inside a request
      T("HELLO"),                                                            // no greeting
      T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO) + C(FILE_OPEN) + std::string(5000, 'x'),  // overlong text
      T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO) + C(42),                     // unknown request
  };
  for (const std::string& bytes : bad) {
    RawClient client(server->Port());
    client.Send(bytes);
    if (bytes.find("512") != std::string::npos) {
      client.Close();
    } else {
      EXPECT_TRUE(client.Ended());
    }
  }
  std::string line;
  long error = -1;
  ASSERT_TRUE(good.Gets(handle, 512, &line, &error));
  EXPECT_EQ(Expected(1), line);
  if (server->Stop()) {
    std::string errors;
    EXPECT_EQ(0, server->Wait(&errors));
    // (The client that left inside a request is not waited for, so its
    // line may come after the stop; the session tests show that end.)
    for (const char* logged : {"no greeting", "text too long", "malformed request"})
      EXPECT_NE(std::string::npos, errors.find(logged)) << logged << "\n" << errors;
  }
}

TEST_F(VorndexdTest, AConnectionThatSendsNothingIsClosedAfterTheIdleTimeOut) {
  auto server = Serve({"--idle-timeout", "1"});
  RawClient silent(server->Port());
  EXPECT_TRUE(silent.Ended());
  RawClient greeted(server->Port());
  Greet(&greeted);
  EXPECT_TRUE(greeted.Ended());
  if (server->Stop()) {
    std::string errors;
    EXPECT_EQ(0, server->Wait(&errors));
    EXPECT_NE(std::string::npos, errors.find("idle time-out")) << errors;
  }
}

TEST_F(VorndexdTest, PathsStayInsideTheRootOverTheWire) {
  std::error_code failed;
  TempDir outside;
  ASSERT_TRUE(WriteBytes(outside.File("secret.txt"), "secret\n"));
  std::filesystem::create_directory_symlink(outside.Path(), root_.File("out"), failed);
  auto server = Serve();
  RawClient client(server->Port());
  client.Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO));
  for (std::string path : {"../lines.txt", "x/../../lines.txt", "/etc/passwd", "\\lines.txt", "c:lines.txt",
                           "out/secret.txt", "NUL"}) {
    SCOPED_TRACE(path);
    std::string handle;
    long error = -1;
    ASSERT_TRUE(client.Open(path, "r", &handle, &error));
    EXPECT_EQ("0", handle);
    // The link exists only where the host lets tests make one.
    if (path != "out/secret.txt" || !failed) {
      EXPECT_EQ(SERVER_ACCESS_DENIED, error);
    }
  }
  // "Base" judges links the same way, on the deepest part that exists.
  if (!failed) {
    std::string path;
    long code = 0;
    ASSERT_TRUE(client.Send(T(WIRE_SERVICE_BASE) + C(BASE_RESOLVE_PATH) + T("out") + T("new.txt") +
                            C(BASE_RESOLVE_PATH) + T("sub") + T("new.txt") + T(WIRE_SERVICE_STDIO)));
    ASSERT_TRUE(client.ReadText(&path) && client.ReadNumber(&code));
    EXPECT_EQ("", path);
    EXPECT_EQ(-1, code);
    std::string rest;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(client.ReadText(&rest));  // flag, record of four, flag
    ASSERT_TRUE(client.ReadText(&path) && client.ReadNumber(&code));
    EXPECT_EQ("sub/new.txt", path);
    EXPECT_EQ(0, code);
    ASSERT_TRUE(client.ReadText(&rest));
  }
  // A NUL ends the path text: what follows is read as the mode.
  std::string handle;
  long error = -1;
  ASSERT_TRUE(client.Send(C(FILE_OPEN) + T("lines.txt") + T("../x") + T("r")));
  ASSERT_TRUE(client.ReadText(&handle) && client.ReadNumber(&error));
  EXPECT_EQ("0", handle);
  EXPECT_EQ(SERVER_INVALID, error);
}

TEST_F(VorndexdTest, StopsCleanlyWithConnectionsOpen) {
  auto server = Serve();
  RawClient client(server->Port());
  Greet(&client);
  if (!server->Stop()) GTEST_SKIP() << "no stop signal can be aimed at one process on this host";
  std::string errors;
  EXPECT_EQ(0, server->Wait(&errors));
  EXPECT_TRUE(client.Ended());
  EXPECT_NE(std::string::npos, errors.find("stopped")) << errors;
}

TEST_F(VorndexdTest, CommandLineMistakesAndStartFailures) {
  auto first = Serve();
  std::string port = std::to_string(first->Port());
  struct Row {
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;
  } rows[] = {
      {{"--root", root_.Path(), "--bogus"}, 2, "unknown option --bogus"},
      {{"--tcp", "0"}, 2, "--root DIR is required"},
      {{"--root", root_.Path(), "--max-connections", "0"}, 2, "--max-connections"},
      {{"--root", root_.Path(), "--max-open-files", "0"}, 2, "--max-open-files"},
      {{"--root", root_.Path(), "--max-open-files", "many"}, 2, "--max-open-files"},
      {{"--root", root_.Path(), "--idle-timeout", "soon"}, 2, "--idle-timeout"},
      {{"--root", root_.Path(), "--max-per-client", "-1"}, 2, "--max-per-client"},
      {{"--root", root_.Path(), "--allow", "10.0.0.0/33"}, 2, "--allow needs"},
      {{"--root", root_.Path(), "--allow", "localhost"}, 2, "--allow needs"},
      {{"--root", root_.Path(), "--allow", "[::1]"}, 2, "--allow needs"},
      {{"--root", root_.Path(), "--allow"}, 2, "--allow needs a value"},
      {{"--root", root_.Path(), "--tcp"}, 2, "--tcp needs a value"},
      {{"--root", root_.Path(), "--tcp", "65536"}, 2, "65536 is neither a port number"},
      {{"--root", root_.Path(), "--tcp", "-1"}, 2, "-1 is neither a port number"},
      {{"--root", root_.Path(), "--tcp", "127.0.0.1:99999999999"}, 2, "is neither a port number"},
      {{"--root", root_.Path(), "--tcp", "127.0.0.1:"}, 2, "no port or service name"},
      {{"--root", root_.Path(), "--tcp", ":0"}, 2, "no address before"},
      {{"--root", root_.Path(), "--tcp", "[::1:0"}, 2, "lacks its \"]\""},
      {{"--root", root_.Path(), "--tcp", "[::1]"}, 2, "must follow the \"]\""},
      {{"--root", root_.Path(), "--tcp", "[localhost]:0"}, 2, "no IPv6 address in the brackets"},
      {{"--root", root_.Path(), "--tcp", "::1:0"}, 2, "goes in brackets"},
      {{"--root", root_.Path(), "--tcp", "no-such-host.invalid:0"}, 1, "cannot listen on no-such-host.invalid"},
      {{"--root", root_.Path(), "--tcp", port}, 1, "in use"},
      {{"--root", root_.File("missing"), "--tcp", "0"}, 1, "not a directory"},
      {{"--root", root_.Path(), "--tcp", "no-such-service-here"}, 1, "neither a port"},
      {{"--root", root_.Path(), "--tcp", "0", "--log", root_.File("missing/x.log")}, 1, "cannot open the log file"},
      {{"--root", root_.Path(), "--install-service", "--service"}, 2, "exclude each other"},
      // A --stdio child says nothing on its standard error, whatever is
      // wrong: its exit status tells.
      {{"--root", root_.Path(), "--stdio", "--tcp", "0"}, 2, ""},
      {{"--root", root_.Path(), "--stdio", "--service"}, 2, ""},
      {{"--stdio", "--root", root_.Path(), "--bogus"}, 2, ""},
      {{"--stdio", "--root"}, 2, ""},
      {{"--stdio", "--root", root_.File("missing")}, 1, ""},
  };
  // A mode on POSIX is octal bits up to 0777; Windows refuses any.
  std::vector<Row> modes;
  for (const char* mode : {"8", "0888", "01000", "-1", "rw-rw-rw-", "", "0x1b6"})
    modes.push_back({{"--root", root_.Path(), "--local-mode", mode, "--tcp", "0"}, 2, "--local-mode"});
  if (!PlatformLocalNameIsPath())
    modes.push_back({{"--root", root_.Path(), "--local-mode", "0600", "--tcp", "0"}, 2, "no mode"});
  std::vector<Row> all(std::begin(rows), std::end(rows));
  all.insert(all.end(), modes.begin(), modes.end());
  for (const Row& row : all) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    Vorndexd server(row.arguments);
    std::string errors;
    EXPECT_EQ(row.exitCode, server.Wait(&errors));
    if (*row.message == '\0') {
      EXPECT_EQ("", errors);
      continue;
    }
    EXPECT_NE(std::string::npos, errors.find(row.message)) << errors;
    if (row.exitCode == 2) {
      EXPECT_NE(std::string::npos, errors.find("usage: vorndexd")) << errors;
    }
  }
  PlatformProcessResult help = RunProgram(VX_VORNDEXD_PATH, {"--help"});
  EXPECT_EQ(0, help.exitCode);
  for (const char* option : {"--root", "--tcp", "--local", "--local-mode", "--stdio", "--max-connections",
                             "--max-per-client", "--max-open-files", "--idle-timeout", "--allow",
                             "--log", "--install-service", "--uninstall-service", "--help", "--version"})
    EXPECT_NE(std::string::npos, help.output.find(option)) << option;
}

}  // namespace
