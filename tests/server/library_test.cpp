// The client library against vorndexd over each transport: a directory on
// an aliased server resolved by its "Base" service, remote files that share
// one connection, a profile file read from the server; and register-service
// appending to the services file of a system directory on an aliased
// server.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "config/path.h"
#include "config/profile.h"
#include "config/remotefile.h"
#include "net/manager.h"
#include "platform/env.h"
#include "platform/localpipe.h"
#include "platform/sysinfo.h"
#include "tests/config/config_fixture.h"
#include "tests/server/client.h"
#include "tests/support/support.h"

namespace {

std::string Messages(DiagArea* area) {
  std::string all;
  for (ListNode* node = area->records->first; node != nullptr; node = node->next)
    all += static_cast<DiagRecord*>(node->data)->message + std::string("|");
  return all;
}

// vorndexd serving `root` over the transport under test, named as the
// server "srv" in "vorndex.ini".
class AgainstVorndexd : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(served + "/sys/drivers/etc");
    ASSERT_TRUE(WriteBytes(served + "/lines.txt", "one\ntwo\n"));
    ASSERT_TRUE(WriteBytes(served + "/other.txt", "first\nsecond\n"));
    ASSERT_TRUE(WriteBytes(served + "/conf.ini", "[sec]\nkey = served value\n"));
    std::string connect = ServeOver(GetParam(), served, "vx-library-test", &server);
    ASSERT_FALSE(connect.empty());
    ASSERT_TRUE(windows.Write("vorndex.ini", "[srv]\nConnect='" + connect + "'\n"));
    area = DiagCreate(nullptr);
  }
  void TearDown() override {
    DiagDestroy(area);
    EXPECT_EQ(FileRegistryState()->files, nullptr);
    EXPECT_EQ(NetHandleTable.slots.load(), nullptr);
    if (server != nullptr && server->Stop()) server->Wait();
  }

  // The served tree is the server "srv" under a network root, where the
  // POSIX layer opens "//srv/..." paths.
  TempDir net;
  std::string served = net.File("srv");
  vxtest::WindowsDir windows;
  std::unique_ptr<Vorndexd> server;
  DiagArea* area = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Library, AgainstVorndexd,
                         testing::Values(Transport::kTcp, Transport::kLocal, Transport::kStdio), NameOf);

TEST_P(AgainstVorndexd, ComposePathAsksTheServer) {
  char out[256];
  EXPECT_EQ(ComposePath(area, "\\\\srv\\sub\\dir", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_SUCCESS)
      << Messages(area);
  EXPECT_STREQ(out, "//srv/sub/dir/x.ini");
  // A path that leaves the served root is refused with the server's record.
  EXPECT_EQ(ComposePath(area, "//srv/..", SQL_NTS, "x", SQL_NTS, out, sizeof out), SQL_ERROR);
  EXPECT_STREQ(out, "//srv/");
  EXPECT_NE(Messages(area).find("Der Pfad liegt au\xDF" "erhalb"), std::string::npos) << Messages(area);
}

TEST_P(AgainstVorndexd, RemoteFilesShareOneConnection) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    RemoteFile* lines = RemoteFileOpen("//srv/lines.txt", "r");
    ASSERT_NE(lines, nullptr) << errno;
    RemoteFile* other = RemoteFileOpen("\\\\srv\\other.txt", "r");
    ASSERT_NE(other, nullptr) << errno;
    EXPECT_EQ(other->connection, lines->connection);
    char line[254];
    ASSERT_EQ(RemoteFileGets(line, sizeof line, lines), line);
    EXPECT_STREQ(line, "one\n");
    EXPECT_EQ(RemoteFileClose(lines), 0);
    ASSERT_EQ(RemoteFileGets(line, 4, other), line);  // cut to the buffer
    EXPECT_STREQ(line, "fir");
    ASSERT_EQ(RemoteFileGets(line, sizeof line, other), line);
    EXPECT_STREQ(line, "st\n");
    ASSERT_EQ(RemoteFileGets(line, sizeof line, other), line);
    EXPECT_STREQ(line, "second\n");
    errno = 99;
    EXPECT_EQ(RemoteFileGets(line, sizeof line, other), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(RemoteFileClose(other), 0);
    EXPECT_EQ(FileRegistryState()->files, nullptr);
  }
  errno = 0;
  EXPECT_EQ(RemoteFileOpen("//srv/missing.txt", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_P(AgainstVorndexd, ProfileFileOnTheServer) {
  char out[64];
  EXPECT_EQ(ProfileGetString("sec", "key", "none", out, sizeof out, "\\\\srv\\conf.ini"), 12);
  EXPECT_STREQ(out, "served value");
}

// register-service with its system directory on the aliased server: the
// server resolves the services file's path and the tool appends its line to
// that file. Shown where the system directory can be named (POSIX).
TEST_P(AgainstVorndexd, RegisterServiceFollowsTheAlias) {
  PlatformSetEnvironment("VORNDEX_SYSDIR", "//srv/sys");
  char directory[64] = "";
  PlatformGetSystemDirectory(directory, sizeof directory);
  PlatformSetEnvironment("VORNDEX_SYSDIR", nullptr);
  if (std::string(directory) != "//srv/sys") GTEST_SKIP() << "the system directory cannot be named on this host";

  const std::string services = served + "/sys/drivers/etc/services";
  const std::string before = "echo            7/tcp\nftp            21/tcp   # File Transfer\n";
  ASSERT_TRUE(WriteBytes(services, before));
  std::string sysdir = "VORNDEX_SYSDIR=//srv/sys";
  std::string netroot = "VORNDEX_NETROOT=" + net.Path();
  const char* environment[] = {sysdir.c_str(), netroot.c_str(), nullptr};
  PlatformProcessResult run = RunProgram(
      VX_TOOL_PATH, {"-name", "vxsvc", "-port", "4711", "-protocol", "tcp", "-comment", "test", "-service"},
      environment);
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.output, "");
  std::string after;
  ASSERT_TRUE(ReadBytes(services, &after));
  EXPECT_EQ(after, before + "vxsvc        4711/tcp   #test\n");
}

}  // namespace
