// vorndex against vorndexd over each transport: resolve and cat through an
// alias, check passing while the server is up and failing with the
// transport's diagnostic once it is down.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/localpipe.h"
#include "tests/config/config_fixture.h"
#include "tests/server/client.h"
#include "tests/support/support.h"

namespace {

const std::string kVorndex = VX_VORNDEX_PATH;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// vorndexd serving a tree as the alias "srv" of "vorndex.ini".
class VorndexAgainstServer : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(served + "/sub");
    ASSERT_TRUE(WriteBytes(served + "/lines.txt", "one\ntwo\n"));
    std::string connect = ServeOver(GetParam(), served, "vx-admin-test", &server);
    ASSERT_FALSE(connect.empty());
    ASSERT_TRUE(windows.Write("vorndex.ini", "[srv]\nConnect='" + connect + "'\n"));
  }
  void TearDown() override { StopServer(); }
  void StopServer() {
    if (server != nullptr && server->Stop()) server->Wait();
    server.reset();
  }

  TempDir root;
  std::string served = root.File("srv");
  vxtest::WindowsDir windows;
  std::unique_ptr<Vorndexd> server;
};

INSTANTIATE_TEST_SUITE_P(Admin, VorndexAgainstServer,
                         testing::Values(Transport::kTcp, Transport::kLocal, Transport::kStdio), NameOf);

TEST_P(VorndexAgainstServer, ResolveAndCatThroughTheAlias) {
  PlatformProcessResult resolved = RunProgram(kVorndex, {"resolve", "\\\\srv\\sub", "x.ini"});
  EXPECT_EQ(resolved.exitCode, 0) << resolved.errors;
  EXPECT_EQ(resolved.output, OnDisk("//srv/sub/x.ini\n"));
  EXPECT_EQ(resolved.errors, "");
  // Out of the served root: the server's own record, and an error. In the C
  // locale the message keeps its bytes.
  const char* cLocale[] = {"LC_ALL=C", nullptr};
  PlatformProcessResult refused = RunProgram(kVorndex, {"resolve", "//srv/..", "x"}, cLocale);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.output, OnDisk("//srv/\n"));
  EXPECT_TRUE(Contains(refused.errors, "HY000 1 Der Pfad liegt au\xDF" "erhalb")) << refused.errors;

  PlatformProcessResult lines = RunProgram(kVorndex, {"cat", "//srv/lines.txt"});
  EXPECT_EQ(lines.exitCode, 0) << lines.errors;
  EXPECT_EQ(lines.output, OnDisk("one\ntwo\n"));
  PlatformProcessResult missing = RunProgram(kVorndex, {"cat", "//srv/missing.txt"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(Contains(missing.errors, "errno 2 (")) << missing.errors;
}

TEST_P(VorndexAgainstServer, CheckPassesWhileUpAndFailsWhenDown) {
  PlatformProcessResult up = RunProgram(kVorndex, {"check"});
  EXPECT_EQ(up.exitCode, 0) << up.output << up.errors;
  EXPECT_TRUE(Contains(up.output, "srv: ok, ")) << up.output;
  EXPECT_EQ(up.errors, "");
  PlatformProcessResult aliases = RunProgram(kVorndex, {"aliases"});
  EXPECT_EQ(aliases.exitCode, 0);
  EXPECT_FALSE(Contains(aliases.output, "warning")) << aliases.output;

  if (GetParam() == Transport::kStdio) {
    // The server is a child started per connection: "down" is a command
    // that does not start.
    ASSERT_TRUE(windows.Write("vorndex.ini",
                              "[srv]\nConnect='Protocol=DetachedServer;Command=" + root.File("no-such-server") +
                                  "'\n"));
  } else {
    StopServer();
  }
  PlatformProcessResult down = RunProgram(kVorndex, {"check", "srv"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_TRUE(Contains(down.output, "srv: failed")) << down.output;
  // The transport's diagnostic: the general error of the failed connect.
  EXPECT_TRUE(Contains(down.errors, "HY000 0 ")) << down.errors;
  EXPECT_TRUE(Contains(down.errors, "(connect): ")) << down.errors;
}

}  // namespace
