// vorndexd exposed to clients it cannot trust, as an administrator runs it:
// clients that never read their replies, many connections from one
// client, clients outside the allowed networks, a server out of
// descriptors, and the log that names every client (and follows a
// rotation on SIGHUP).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/wire.h"
#include "platform/listen.h"
#include "platform/thread.h"
#include "tests/server/client.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

class ExposureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteBytes(root_.File("lines.txt"), "first line\nsecond line\n")); }

  // A server on a free TCP port of 127.0.0.1 with the given extra options.
  std::unique_ptr<Vorndexd> Serve(const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"--root", root_.Path(), "--tcp", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Vorndexd>(arguments);
    EXPECT_TRUE(server->WaitListening());
    return server;
  }

  // Greets, names "StdIO" and opens lines.txt: the handle ("1" on a fresh
  // connection), or "" when the connection ended first.
  static std::string Greet(RawClient* client) {
    std::string handle;
    long error = -1;
    if (!client->Connected() || !client->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)) ||
        !client->Open("lines.txt", "r", &handle, &error))
      return "";
    return handle;
  }

  // True when the server closed `client` without serving it: what it sends
  // is never answered.
  static bool Refused(RawClient* client) {
    if (!client->Connected()) return true;
    client->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO));
    return client->Ended();
  }

  // Stops the server and gives its log (its standard error).
  static std::string StopAndLog(Vorndexd* server) {
    std::string errors;
    if (server->Stop()) {
      EXPECT_EQ(0, server->Wait(&errors)) << errors;
    } else {
      server->Wait(&errors);
    }
    return errors;
  }

  TempDir root_;
};

// Requests whose replies are as long as they are: "Base" resolving a long
// directory name.
std::string RepliesThatPileUp() {
  std::string chunk;
  const std::string directory(900, 'd');
  for (int i = 0; i < 64; ++i) chunk += C(BASE_RESOLVE_PATH) + T(directory) + T("x.ini");
  return chunk;
}

// Clients that send requests and never read the replies: the server's
// writes stop, and the connection ends within the idle time-out instead of
// holding its place (and its queues) for ever; the places are free again.
// The clients send until their connection breaks; should a server never
// end it, they are ended by stopping the server once the wait runs out.
class NeverReadingClients : public ExposureTest, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Vorndexd, NeverReadingClients,
                         ::testing::Values(Transport::kTcp, Transport::kLocal, Transport::kStdio), NameOf);

TEST_P(NeverReadingClients, EndWithinTheIdleTimeOutAndFreeTheirPlaces) {
  PlatformSocketsStart();  // a write to a child that ended fails instead of signalling
  std::vector<std::string> arguments{"--root", root_.Path(), "--idle-timeout", "1"};
  std::unique_ptr<Vorndexd> server;
  std::vector<std::unique_ptr<RawClient>> clients;
  switch (GetParam()) {
    case Transport::kStdio:
      // A Windows child's standard output is an anonymous pipe, which
      // cannot be waited on for room.
      if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "writes to a Windows anonymous pipe cannot be bounded";
      arguments.push_back("--stdio");
      server = std::make_unique<Vorndexd>(arguments, true);
      clients.push_back(std::make_unique<RawClient>(server->Child()));
      break;
    case Transport::kTcp:
    case Transport::kLocal:
      arguments.insert(arguments.end(), {"--max-connections", "2"});
      if (GetParam() == Transport::kTcp)
        arguments.insert(arguments.end(), {"--tcp", "0"});
      else
        arguments.insert(arguments.end(), {"--local", PlatformLocalPipeName("never-read")});
      server = std::make_unique<Vorndexd>(arguments);
      ASSERT_TRUE(server->WaitListening());
      for (int i = 0; i < 2; ++i)
        clients.push_back(GetParam() == Transport::kTcp ? std::make_unique<RawClient>(server->Port())
                                                        : std::make_unique<RawClient>(server->PipeName()));
      break;
  }
  const std::string chunk = RepliesThatPileUp();
  std::atomic<int> ended{0};
  std::vector<std::thread> senders;
  for (auto& client : clients) {
    ASSERT_TRUE(client->Connected());
    senders.emplace_back([&, raw = client.get()] {
      if (raw->Send(T(WIRE_GREETING) + T(WIRE_SERVICE_BASE)))
        while (raw->Send(chunk)) {
        }
      ++ended;
    });
  }
  // A second of idle time-out, and the time it takes to fill the queues.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (ended.load() < static_cast<int>(clients.size()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(static_cast<int>(clients.size()), ended.load()) << "a client that never reads still holds its place";
  if (GetParam() == Transport::kStdio) {
    if (ended.load() < 1) server->Stop();
    for (std::thread& sender : senders) sender.join();
    std::string errors;
    EXPECT_EQ(0, server->Wait(&errors));
    EXPECT_EQ("", errors);  // nothing but protocol bytes from a child
    return;
  }
  if (ended.load() < static_cast<int>(clients.size())) server->Stop();
  for (std::thread& sender : senders) sender.join();
  // Both places are free again.
  auto next = GetParam() == Transport::kTcp ? std::make_unique<RawClient>(server->Port())
                                            : std::make_unique<RawClient>(server->PipeName());
  auto other = GetParam() == Transport::kTcp ? std::make_unique<RawClient>(server->Port())
                                             : std::make_unique<RawClient>(server->PipeName());
  EXPECT_EQ("1", Greet(next.get()));
  EXPECT_EQ("1", Greet(other.get()));
  std::string log = StopAndLog(server.get());
  EXPECT_NE(std::string::npos, log.find("ended: replies not read within the idle time-out")) << log;
}

// --max-per-client counts the connections of one client address: two
// loopback addresses are two clients. One connection too many is closed
// unserved and logged; the others go on, and a place given back is taken.
TEST_F(ExposureTest, MaxPerClientCountsEachTcpAddress) {
  auto server = Serve({"--max-per-client", "2"});
  const int32_t port = server->Port();
  RawClient first("127.0.0.2", "127.0.0.1", port);
  RawClient second("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(first.Connected()) << "no client can come from 127.0.0.2 on this host";
  EXPECT_EQ("1", Greet(&first));
  EXPECT_EQ("1", Greet(&second));
  RawClient third("127.0.0.2", "127.0.0.1", port);
  EXPECT_TRUE(Refused(&third));
  RawClient elsewhere("127.0.0.3", "127.0.0.1", port);
  EXPECT_EQ("1", Greet(&elsewhere));
  std::string line;
  long error = -1;
  ASSERT_TRUE(first.Gets("1", 512, &line, &error));
  EXPECT_EQ("first line\n", line);
  // The server may not have seen the close yet: the next client is tried
  // until it is served.
  second.Close();
  std::string handle;
  for (int attempt = 0; attempt < 200 && handle.empty(); ++attempt) {
    RawClient again("127.0.0.2", "127.0.0.1", port);
    handle = Greet(&again);
    if (handle.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("1", handle);
  std::string log = StopAndLog(server.get());
  EXPECT_TRUE(std::regex_search(log, std::regex("connection 3 from 127\\.0\\.0\\.2:[0-9]+ on tcp 127\\.0\\.0\\.1:[0-9]+ "
                                                "refused: this client holds its --max-per-client connections")))
      << log;
}

// On a POSIX local socket a client is its user: every connection of this
// test counts for one.
TEST_F(ExposureTest, MaxPerClientCountsEachLocalUser) {
  if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "named pipes tell no user";
  Vorndexd server({"--root", root_.Path(), "--local", root_.File("served.socket"), "--max-per-client", "1"});
  ASSERT_TRUE(server.WaitListening());
  RawClient first(server.PipeName());
  EXPECT_EQ("1", Greet(&first));
  RawClient second(server.PipeName());
  EXPECT_TRUE(Refused(&second));
  std::string log = StopAndLog(&server);
  EXPECT_TRUE(std::regex_search(log, std::regex("connection 2 from user [0-9]+ process [0-9]+ on local .* refused: "
                                                "this client holds its --max-per-client connections")))
      << log;
}

// --allow: a TCP client in none of the networks is closed before a byte of
// it is read, and logged; IPv4 clients of an IPv6 listener match IPv4
// networks. The IPv6 listener is one that systemd's activator opens (on
// every address, for IPv4 and IPv6 clients alike) and hands over.
TEST_F(ExposureTest, AllowServesOnlyTheNetworksNamed) {
  {
    auto server = Serve({"--allow", "127.0.0.2", "--allow", "10.0.0.0/8", "--allow", "::1"});
    RawClient inside("127.0.0.2", "127.0.0.1", server->Port());
    ASSERT_TRUE(inside.Connected()) << "no client can come from 127.0.0.2 on this host";
    EXPECT_EQ("1", Greet(&inside));
    RawClient outside("127.0.0.3", "127.0.0.1", server->Port());
    EXPECT_TRUE(Refused(&outside));
    RawClient usual(server->Port());
    EXPECT_TRUE(Refused(&usual));
    std::string log = StopAndLog(server.get());
    EXPECT_TRUE(std::regex_search(
        log, std::regex("connection 2 from 127\\.0\\.0\\.3:[0-9]+ on tcp 127\\.0\\.0\\.1:[0-9]+ refused: outside every "
                        "--allow network")))
        << log;
    EXPECT_NE(std::string::npos, log.find("connection 3 from 127.0.0.1:")) << log;
  }
  const std::string activator = "/usr/bin/systemd-socket-activate";
  if (!PlatformHasSocketActivation() || !FileExists(activator))
    GTEST_SKIP() << "no systemd-socket-activate on this host: no IPv6 listener";
  const int32_t port = FreeTcpPort();
  ASSERT_NE(0, port);
  Vorndexd server({activator, "-l", std::to_string(port)},
                  {"--root", root_.Path(), "--allow", "::1", "--allow", "127.0.0.2/32"});
  ASSERT_TRUE(server.Started());
  // The activator listens before it starts the server, which it does at the
  // first client; that client waits in the queue meanwhile.
  auto ipv6 = std::make_unique<RawClient>("::1", "::1", port);
  for (int attempt = 0; attempt < 500 && !ipv6->Connected(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ipv6 = std::make_unique<RawClient>("::1", "::1", port);
  }
  if (!ipv6->Connected()) GTEST_SKIP() << "no IPv6 loopback on this host";
  EXPECT_EQ("1", Greet(ipv6.get()));
  ASSERT_TRUE(server.WaitListening());
  RawClient mapped("127.0.0.2", "127.0.0.1", port);
  EXPECT_EQ("1", Greet(&mapped));
  RawClient outside("127.0.0.3", "127.0.0.1", port);
  EXPECT_TRUE(Refused(&outside));
  std::string log = StopAndLog(&server);
  EXPECT_TRUE(std::regex_search(log, std::regex("connection 1 from \\[::1\\]:[0-9]+ on tcp \\[::\\]:"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("connection 2 from 127\\.0\\.0\\.2:[0-9]+ on"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("connection 3 from 127\\.0\\.0\\.3:[0-9]+ on .* refused: outside"))) << log;
}

// --allow with an IPv6 listener of its own (--tcp [::1]:0), on every host:
// ::1 is served where it is allowed and refused, and logged, where not.
TEST_F(ExposureTest, AllowJudgesIPv6ClientsOfAnIPv6Listener) {
  PlatformListener probe = PlatformTcpListen("::1", 0);
  if (probe == nullptr) GTEST_SKIP() << "this host cannot listen on ::1";
  PlatformListenerClose(probe);
  for (const char* allowed : {"::1", "::/127", "127.0.0.1"}) {
    SCOPED_TRACE(allowed);
    const bool served = std::string(allowed) != "127.0.0.1";
    Vorndexd server({"--root", root_.Path(), "--tcp", "[::1]:0", "--allow", allowed, "--allow", "fe80::/10"});
    ASSERT_TRUE(server.WaitListening());
    RawClient client("::1", server.Port());
    if (served) {
      EXPECT_EQ("1", Greet(&client));
    } else {
      EXPECT_TRUE(Refused(&client));
    }
    std::string log = StopAndLog(&server);
    EXPECT_EQ(!served, std::regex_search(log, std::regex("connection 1 from \\[::1\\]:[0-9]+ on tcp \\[::1\\]:[0-9]+ "
                                                          "refused: outside every --allow network")))
        << log;
  }
}

// Each connection's first and last lines name the client; a refused path
// is logged with the client and the path, control bytes escaped and a long
// path cut.
TEST_F(ExposureTest, TheLogNamesTheClientOfEveryConnection) {
  TempDir logs;
  const std::string logPath = logs.File("vorndexd.log");
  auto server = Serve({"--log", logPath});
  {
    RawClient client(server->Port());
    ASSERT_EQ("1", Greet(&client));
    std::string handle;
    long error = -1;
    ASSERT_TRUE(client.Open("../x\x01y\"", "r", &handle, &error));
    EXPECT_EQ("0", handle);
    ASSERT_TRUE(client.Open("../" + std::string(400, 'a'), "r", &handle, &error));
    ASSERT_TRUE(client.Send(T(WIRE_SERVICE_BASE) + C(BASE_RESOLVE_PATH) + T("..\\up") + T("x.ini")));
    std::string path;
    ASSERT_TRUE(client.ReadText(&path));
    EXPECT_EQ("", path);
  }
  // The last line comes once the server has seen the client leave.
  std::string log;
  for (int attempt = 0; attempt < 500 && log.find(" ended: ") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReadBytes(logPath, &log);
  }
  std::smatch found;
  ASSERT_TRUE(std::regex_search(log, found, std::regex("connection 1 from (127\\.0\\.0\\.1:[0-9]+) on tcp 127\\.0\\.0\\.1:")))
      << log;
  const std::string who = "connection 1 from " + found[1].str();
  EXPECT_NE(std::string::npos, log.find(who + ": FILE_OPEN refused the path \"../x\\x01y\\x22\"")) << log;
  EXPECT_NE(std::string::npos, log.find(who + ": FILE_OPEN refused the path \"../" + std::string(157, 'a') + "...\""))
      << log;
  EXPECT_NE(std::string::npos, log.find(who + ": BASE_RESOLVE_PATH refused the path \"..\\x5Cup\" \"x.ini\"")) << log;
  EXPECT_NE(std::string::npos, log.find(who + " ended: closed by the client")) << log;
}

TEST_F(ExposureTest, TheLogNamesTheProcessOfALocalClient) {
  TempDir logs;
  const std::string logPath = logs.File("vorndexd.log");
  Vorndexd server({"--root", root_.Path(), "--local", PlatformLocalPipeName("log-names"), "--log", logPath});
  ASSERT_TRUE(server.WaitListening());
  {
    RawClient client(server.PipeName());
    ASSERT_EQ("1", Greet(&client));
  }
  std::string log;
  for (int attempt = 0; attempt < 500 && log.find(" ended: ") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReadBytes(logPath, &log);
  }
  // POSIX: the user and the process (SO_PEERCRED); Windows: the process
  // (GetNamedPipeClientProcessId), where the host tells it.
  const std::string who = PlatformLocalNameIsPath() ? "user [0-9]+ process [0-9]+" : "process [0-9]+";
  std::smatch found;
  bool named = std::regex_search(log, found, std::regex("connection 1 from (" + who + ") on local "));
  if (!named && !PlatformLocalNameIsPath() && log.find("connection 1 on local ") != std::string::npos)
    GTEST_SKIP() << "this host does not tell a named pipe's client process\n" << log;
  ASSERT_TRUE(named) << log;
  EXPECT_NE(std::string::npos, log.find("connection 1 from " + found[1].str() + " ended: closed by the client")) << log;
}

// SIGHUP reopens the log file by its name (a rotation moved the old one
// away); SIGUSR1 is ignored. Neither ends the server.
TEST_F(ExposureTest, SighupReopensTheLogFileAndSigusr1IsIgnored) {
  if (!PlatformHasSocketActivation()) GTEST_SKIP() << "no signals on this host";
  TempDir logs;
  const std::string path = logs.File("vorndexd.log");
  auto server = Serve({"--log", path});
  const std::string pid = std::to_string(PlatformPipedProcessId(server->Child()));
  {
    RawClient client(server->Port());
    EXPECT_EQ("1", Greet(&client));
  }
  std::filesystem::rename(path, logs.File("vorndexd.log.1"));
  ASSERT_EQ(0, RunProgram("kill", {"-HUP", pid}).exitCode);
  for (int attempt = 0; attempt < 500 && !FileExists(path); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(FileExists(path)) << "no new log file after SIGHUP";
  ASSERT_EQ(0, RunProgram("kill", {"-USR1", pid}).exitCode);
  {
    RawClient client(server->Port());
    EXPECT_EQ("1", Greet(&client));
  }
  ASSERT_TRUE(server->Stop());
  EXPECT_EQ(0, server->Wait());
  std::string before, after;
  ASSERT_TRUE(ReadBytes(logs.File("vorndexd.log.1"), &before));
  ASSERT_TRUE(ReadBytes(path, &after));
  EXPECT_NE(std::string::npos, before.find("connection 1 from 127.0.0.1:")) << before;
  EXPECT_EQ(std::string::npos, before.find("connection 2")) << before;
  EXPECT_NE(std::string::npos, after.find("reopened the log file " + path)) << after;
  EXPECT_NE(std::string::npos, after.find("connection 2 from 127.0.0.1:")) << after;
  EXPECT_NE(std::string::npos, after.find("stopped")) << after;
}

// Out of descriptors, a server stays alive without spinning: an accept
// that fails is tried again after a growing pause, told once in the log
// with the system's text, and the clients that wait meanwhile are served
// once connections end. The server runs under a low open-files limit
// (prlimit); its processor time while a client waits is checked against a
// generous bound, a tenth of the time waited.
class OutOfDescriptors : public ExposureTest, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Vorndexd, OutOfDescriptors, ::testing::Values(Transport::kTcp, Transport::kLocal), NameOf);

TEST_P(OutOfDescriptors, AcceptsBackOffAndServeAgainOnceConnectionsEnd) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!PlatformHasSocketActivation() || !FileExists(prlimit))
    GTEST_SKIP() << "no open-files limit to set for a child on this host";
  TempDir logs;
  const std::string logPath = logs.File("vorndexd.log");
  std::vector<std::string> arguments{"--root", root_.Path(), "--log", logPath};
  if (GetParam() == Transport::kTcp)
    arguments.insert(arguments.end(), {"--tcp", "0"});
  else
    arguments.insert(arguments.end(), {"--local", logs.File("served.socket")});
  Vorndexd server({prlimit, "--nofile=40:40"}, arguments);
  ASSERT_TRUE(server.WaitListening());
  auto connect = [&] {
    return GetParam() == Transport::kTcp ? std::make_unique<RawClient>(server.Port())
                                         : std::make_unique<RawClient>(server.PipeName());
  };
  // More clients than the server has descriptors: the last ones wait in
  // the listener's queue.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 48; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  std::string log;
  for (int attempt = 0; attempt < 500 && log.find("accept on ") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ReadBytes(logPath, &log);
  }
  ASSERT_NE(std::string::npos, log.find("accept on ")) << "the server never ran out of descriptors\n" << log;
  const double before = PlatformPipedCpuSeconds(server.Child());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = PlatformPipedCpuSeconds(server.Child()) - before;
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  if (before >= 0) {
    EXPECT_LT(used, waited / 10) << "processor seconds while a client waited " << waited << " s";
  }
  ReadBytes(logPath, &log);
  size_t failures = 0;
  for (size_t at = log.find("accept on "); at != std::string::npos; at = log.find("accept on ", at + 1)) ++failures;
  EXPECT_EQ(1u, failures) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("accept on [^\n]* failed: [A-Z][a-z][^\n]*; trying again"))) << log;
  EXPECT_EQ(std::string::npos, log.find("failed: error ")) << log;
  // Connections end: the last client, which waited, is served.
  for (size_t i = 0; i + 1 < held.size(); ++i) held[i]->Close();
  EXPECT_EQ("1", Greet(held.back().get()));
  ASSERT_TRUE(server.Stop());
  EXPECT_EQ(0, server.Wait());
  ReadBytes(logPath, &log);
  EXPECT_TRUE(std::regex_search(log, std::regex("accepting on [^\n]* again after [0-9]+ failed accepts"))) << log;
}

}  // namespace
