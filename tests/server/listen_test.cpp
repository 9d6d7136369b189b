// Who may reach vorndexd and where: TCP on IPv6 addresses and on every
// address of a host name, service names from the services file the client
// library reads, the mode of a local socket whatever the umask, and the
// security descriptor of a named pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/listen.h"
#include "platform/localpipe.h"
#include "tests/server/client.h"
#include "tests/support/services.h"
#include "tests/support/support.h"

namespace {

// One "tcp ADDRESS:PORT" or "tcp [ADDRESS]:PORT" listening line, split.
struct TcpLine {
  std::string address;
  int32_t port = 0;
};

std::vector<TcpLine> TcpLines(const Vorndexd& server) {
  std::vector<TcpLine> lines;
  for (const std::string& line : server.Listening()) {
    if (line.rfind("tcp ", 0) != 0) continue;
    size_t colon = line.rfind(':');
    std::string address = line.substr(4, colon - 4);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    lines.push_back(TcpLine{address, std::atoi(line.c_str() + colon + 1)});
  }
  return lines;
}

// Why this host cannot listen on ::1; empty when it can.
std::string NoIPv6Loopback() {
  PlatformListener probe = PlatformTcpListen("::1", 0);
  if (probe == nullptr) return "this host cannot listen on ::1 (error " + std::to_string(PlatformGetLastError()) + ")";
  PlatformListenerClose(probe);
  return "";
}

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WriteBytes(root_.File("a.txt"), "first line\nsecond line\n")); }

  // Opens a.txt on the client and reads its first line.
  static void ExpectServed(RawClient* client) { ExpectFirstLine(client, "a.txt", "first line\n"); }

  // Every TCP listener of the server serves a client on its own address,
  // and all of them share one port. The addresses listened on.
  static std::set<std::string> ExpectEveryTcpListenerServes(const Vorndexd& server) {
    std::set<std::string> addresses;
    std::vector<TcpLine> lines = TcpLines(server);
    EXPECT_FALSE(lines.empty());
    for (const TcpLine& line : lines) {
      SCOPED_TRACE(line.address);
      EXPECT_NE(0, line.port);
      EXPECT_EQ(lines.front().port, line.port) << "one port for every address of a --tcp value";
      RawClient client(line.address, line.port);
      ExpectServed(&client);
      addresses.insert(line.address);
    }
    return addresses;
  }

  TempDir root_;
};

// "--tcp [::1]:0" listens on the IPv6 loopback and shows it in brackets;
// "--tcp localhost:0" on every address the name stands for. (A --local
// listener after it marks the end of the TCP lines.)
TEST_F(ListenersTest, TcpTakesBracketedIPv6AddressesAndHostNames) {
  const std::string noIPv6 = NoIPv6Loopback();
  struct Row {
    const char* value;
    const char* expected;  // an address among those listened on
    bool needsIPv6;
  } rows[] = {{"[::1]:0", "::1", true}, {"localhost:0", "127.0.0.1", false}, {"127.0.0.1:0", "127.0.0.1", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    if (row.needsIPv6 && !noIPv6.empty()) {
      std::printf("skipped %s: %s\n", row.value, noIPv6.c_str());
      continue;
    }
    Vorndexd server({"--root", root_.Path(), "--tcp", row.value, "--local", PlatformLocalPipeName("tcp-forms")});
    if (!server.WaitListeningThrough("local ")) {
      std::string errors;
      ADD_FAILURE() << "exit " << server.Wait(&errors) << ": " << errors;
      continue;
    }
    std::set<std::string> addresses = ExpectEveryTcpListenerServes(server);
    EXPECT_EQ(1u, addresses.count(row.expected));
    if (row.needsIPv6) {
      EXPECT_EQ(1u, addresses.size());
      EXPECT_NE(std::string::npos, server.Listening().front().find("tcp [::1]:")) << server.Listening().front();
    }
  }
}

// A name with an IPv6 and an IPv4 address, given port 0: the first address
// picks the port, the second takes the same, and both serve. The name
// comes from a hosts file of a private mount namespace.
TEST_F(ListenersTest, ANameOfTwoAddressesIsListenedOnAtOnePort) {
  if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "no private mount namespace for a hosts file on this host";
  const std::string noIPv6 = NoIPv6Loopback();
  if (!noIPv6.empty()) GTEST_SKIP() << noIPv6;
  const std::string unshare = "/usr/bin/unshare";
  if (!FileExists(unshare)) GTEST_SKIP() << "no " << unshare;
  TempDir places;
  ASSERT_TRUE(WriteBytes(places.File("hosts"), "::1 vx-two-addresses\n127.0.0.1 vx-two-addresses\n"));
  Vorndexd server({unshare, "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts || exit 77; exec \"$@\"",
                   places.File("hosts")},
                  {"--root", root_.Path(), "--tcp", "vx-two-addresses:0", "--local", places.File("socket")});
  if (!server.WaitListeningThrough("local ")) {
    std::string errors;
    int code = server.Wait(&errors);
    if (code == 77) GTEST_SKIP() << "no private mount namespace here: " << errors;
    FAIL() << "exit " << code << ": " << errors;
  }
  EXPECT_EQ((std::set<std::string>{"::1", "127.0.0.1"}), ExpectEveryTcpListenerServes(server));
}

// A service name, given or the default "vorndex", is looked up in the
// services file that the client library's TCP transport reads: on POSIX
// $VORNDEX_WINDIR/services, where the system's /etc/services has no such
// name; on Windows the system's file, which the sandbox fills for the
// test.
TEST_F(ListenersTest, ServiceNamesComeFromTheClientsServicesFile) {
  int32_t port = FreeTcpPort();
  ASSERT_NE(0, port);
  const char* made = "vx-made-up-service";
  ServicesSandbox sandbox;
  ASSERT_FALSE(sandbox.Path().empty());
  std::string entries = std::string(made) + "  " + std::to_string(port) + "/tcp\nvorndex  " +
                        std::to_string(port) + "/tcp\n";
  // The system's own file keeps its lines after these (the first entry of
  // a name counts); the sandbox puts it back afterwards.
  std::string kept;
  if (!sandbox.Relocated()) kept = sandbox.Bytes();
  ASSERT_TRUE(WriteBytes(sandbox.Path(), OnDisk(entries) + kept));
  if (sandbox.Relocated()) {
    std::string system;
    if (ReadBytes(SystemServicesPath(), &system)) {
      ASSERT_EQ(std::string::npos, system.find(made)) << "the system's own services file has the made-up name";
    }
  }
  const char* before = std::getenv("VORNDEX_WINDIR");
  std::string saved = before != nullptr ? before : "";
  PlatformSetEnvironment("VORNDEX_WINDIR", sandbox.Directory().c_str());
  struct Row {
    std::vector<std::string> arguments;
  } rows[] = {{{"--tcp", made}}, {{"--tcp", std::string("127.0.0.1:") + made}}, {{}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.empty() ? "the default service" : row.arguments.back());
    std::vector<std::string> arguments{"--root", root_.Path()};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    Vorndexd server(arguments);
    if (!server.WaitListening()) {
      std::string errors;
      server.Wait(&errors);
      ADD_FAILURE() << errors;
      continue;
    }
    EXPECT_EQ("tcp 127.0.0.1:" + std::to_string(port), server.Listening().front());
    RawClient client(port);
    ExpectServed(&client);
  }
  PlatformSetEnvironment("VORNDEX_WINDIR", before != nullptr ? saved.c_str() : nullptr);
}

// A local socket has the mode --local-mode gives (0666 by default), under
// a umask that would take bits away and under one that would leave more.
TEST_F(ListenersTest, ALocalSocketHasItsModeWhateverTheUmask) {
  if (!PlatformLocalNameIsPath()) GTEST_SKIP() << "named pipes have no mode (their descriptor: the next test)";
  namespace fs = std::filesystem;
  struct Row {
    const char* umask;
    const char* mode;  // null: no --local-mode
    int expected;
  } rows[] = {{"000", nullptr, 0666}, {"077", nullptr, 0666}, {"000", "0600", 0600},
              {"077", "0660", 0660},  {"022", "777", 0777},   {"000", "0", 0}};
  TempDir places;
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("umask ") + row.umask + ", mode " + (row.mode != nullptr ? row.mode : "default"));
    std::string path = places.File(("socket-" + std::to_string(++number)).c_str());
    std::vector<std::string> arguments{"--root", root_.Path(), "--local", path};
    if (row.mode != nullptr) arguments.insert(arguments.end(), {"--local-mode", row.mode});
    Vorndexd server({"/bin/sh", "-c", std::string("umask ") + row.umask + " && exec \"$@\"", "sh"}, arguments);
    ASSERT_TRUE(server.WaitListening()) << server.Wait();
    std::error_code failed;
    fs::file_status status = fs::symlink_status(path, failed);
    ASSERT_FALSE(failed) << failed.message();
    EXPECT_EQ(fs::file_type::socket, status.type());
    EXPECT_EQ(row.expected, static_cast<int>(status.permissions() & fs::perms::mask)) << std::oct
        << static_cast<int>(status.permissions() & fs::perms::mask);
    // The bits are the socket's own: a client that may write to it is
    // served (the tests' user owns it, so any mode with its write bit).
    if (row.expected & 0200) {
      RawClient client(path);
      ExpectServed(&client);
    }
  }
}

// Every named-pipe instance carries the server's own descriptor, read back
// through a client's handle (Wine checks no access, so the descriptor is
// compared, not tried).
TEST_F(ListenersTest, ANamedPipeCarriesItsSecurityDescriptor) {
  if (PlatformLocalNameIsPath()) GTEST_SKIP() << "local sockets have modes (the test before)";
  Vorndexd server({"--root", root_.Path(), "--local", PlatformLocalPipeName("descriptor")});
  ASSERT_TRUE(server.WaitListening());
  // The first instance, and the one made while a client holds it.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    PlatformHandle pipe = PlatformLocalOpen(server.PipeName().c_str(), 5000);
    ASSERT_NE(PLATFORM_NO_HANDLE, pipe) << PlatformGetLastError();
    EXPECT_EQ("D:(D;;FA;;;NU)(D;;FA;;;AN)(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)", PlatformLocalSecurity(pipe))
        << PlatformGetLastError();
    PlatformLocalClose(pipe);
    // A client that asks for reading and writing only is served.
    clients.push_back(std::make_unique<RawClient>(server.PipeName()));
    ExpectServed(clients.back().get());
  }
}

}  // namespace
