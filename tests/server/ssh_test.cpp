// The road over ssh against a real OpenSSH server of the test's own: an
// alias whose command is ssh, to a key that may run nothing but
// "vorndexd --stdio" (or to sshd's "Subsystem vorndex"), serves vorndex's
// check, resolve and cat, register-service following the alias, and many
// remote files over one pooled connection; a forced command wins over the
// client's; a failing ssh ends soon, in a diagnostic that names the command
// and carries what ssh said.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/remotefile.h"
#include "platform/process.h"
#include "tests/config/config_fixture.h"
#include "tests/server/client.h"
#include "tests/server/sshd.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kVorndex = VX_VORNDEX_PATH;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string LineOf(int file, int line) {
  return "file " + std::to_string(file) + " line " + std::to_string(line) + "\n";
}

// vorndexd behind a throwaway sshd, serving a tree that the POSIX layer
// also opens as //srv/... under a network root (for register-service).
class OverSsh : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(served + "/sub");
    std::filesystem::create_directories(served + "/sys/drivers/etc");
    ASSERT_TRUE(WriteBytes(served + "/lines.txt", "one\ntwo\n"));
    ssh = std::make_unique<SshServer>(VX_VORNDEXD_PATH, served);
    if (!ssh->Started()) GTEST_SKIP() << "no sshd for this test: " << ssh->Why();
  }
  void Alias(const std::string& command) {
    ASSERT_TRUE(windows.Write("vorndex.ini", "[srv]\nConnect='" + SshServer::Connect(command) + "'\n"));
  }
  // A run of vorndex, with how long it took.
  PlatformProcessResult Vorndex(const std::vector<std::string>& arguments, double* seconds = nullptr) {
    auto start = Clock::now();
    PlatformProcessResult run = RunProgram(kVorndex, arguments);
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
  }

  TempDir net;
  std::string served = net.File("srv");
  vxtest::WindowsDir windows;
  std::unique_ptr<SshServer> ssh;
};

// The two ways the server side offers vorndexd: a key whose forced command
// it is, and sshd's subsystem, asked for with "ssh -s".
TEST_F(OverSsh, AliasServesTheToolsByForcedCommandAndBySubsystem) {
  struct Row {
    const char* name;
    std::string command;
  };
  const Row rows[] = {
      {"forced command", ssh->Command("forced")},
      {"subsystem", ssh->Command("subsystem", "-s", "vorndex")},
  };
  const std::string services = served + "/sys/drivers/etc/services";
  const std::string before = "echo            7/tcp\n";
  std::string expected = before;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Alias(row.command);
    PlatformProcessResult aliases = Vorndex({"aliases"});
    EXPECT_EQ(aliases.exitCode, 0);
    EXPECT_FALSE(Contains(aliases.output, "warning")) << aliases.output;

    PlatformProcessResult check = Vorndex({"check"});
    EXPECT_EQ(check.exitCode, 0) << check.output << check.errors << ssh->Log();
    EXPECT_TRUE(Contains(check.output, "srv: ok, ")) << check.output;
    EXPECT_EQ(check.errors, "");

    PlatformProcessResult resolved = Vorndex({"resolve", "\\\\srv\\sub", "x.ini"});
    EXPECT_EQ(resolved.exitCode, 0) << resolved.errors;
    EXPECT_EQ(resolved.output, "//srv/sub/x.ini\n");
    EXPECT_EQ(resolved.errors, "");
    // The served root holds over ssh as everywhere.
    PlatformProcessResult outside = Vorndex({"resolve", "//srv/..", "x"});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_TRUE(Contains(outside.errors, "HY000 1 Der Pfad liegt au")) << outside.errors;

    PlatformProcessResult lines = Vorndex({"cat", "//srv/lines.txt"});
    EXPECT_EQ(lines.exitCode, 0) << lines.errors;
    EXPECT_EQ(lines.output, "one\ntwo\n");
    PlatformProcessResult missing = Vorndex({"cat", "//srv/missing.txt"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(Contains(missing.errors, "errno 2 (")) << missing.errors;

    // register-service with its system directory on the alias: the server
    // resolves the services file's path, the tool appends to that file.
    ASSERT_TRUE(WriteBytes(services, expected));
    std::string sysdir = "VORNDEX_SYSDIR=//srv/sys";
    std::string netroot = "VORNDEX_NETROOT=" + net.Path();
    const char* environment[] = {sysdir.c_str(), netroot.c_str(), nullptr};
    PlatformProcessResult registered =
        RunProgram(VX_TOOL_PATH, {"-name", "vxssh", "-port", "4712", "-protocol", "tcp", "-service"}, environment);
    EXPECT_EQ(registered.exitCode, 0) << registered.errors;
    EXPECT_EQ(registered.output, "");
    std::string after;
    ASSERT_TRUE(ReadBytes(services, &after));
    EXPECT_EQ(after, expected + "vxssh        4712/tcp\n");
  }
}

// Whatever command the client asks for, the key's forced command runs: the
// alias that asks for a shell's output still meets vorndexd.
TEST_F(OverSsh, TheForcedCommandWinsOverTheClients) {
  const std::string wholeMachine = std::string(VX_VORNDEXD_PATH) + " --stdio --root /";
  for (const std::string& asked : {std::string("echo hijacked"), wholeMachine}) {
    SCOPED_TRACE(asked);
    Alias(ssh->Command("forced", "", asked));
    PlatformProcessResult check = Vorndex({"check"});
    EXPECT_EQ(check.exitCode, 0) << check.output << check.errors;
    PlatformProcessResult lines = Vorndex({"cat", "//srv/lines.txt"});
    EXPECT_EQ(lines.exitCode, 0) << lines.errors;
    EXPECT_EQ(lines.output, "one\ntwo\n");
    // The client's own server would serve the machine's root.
    PlatformProcessResult passwd = Vorndex({"cat", "//srv/etc/passwd"});
    EXPECT_EQ(passwd.exitCode, 1) << passwd.output;
    EXPECT_TRUE(Contains(passwd.errors, "errno 2 (")) << passwd.errors;
  }
}

// A failing ssh ends within seconds, never in a misread reply: the
// diagnostic names the command, tells ssh's exit code and carries its own
// message where its log level lets it say one (-q keeps it quiet).
TEST_F(OverSsh, AFailingSshEndsSoonInADiagnosticThatSaysWhy) {
  const std::string closed = "-p " + std::to_string(FreeTcpPort());
  struct Row {
    const char* name;
    const char* key;
    std::string options;
    const char* said;  // what ssh says of it
  };
  const Row rows[] = {
      {"unknown host key", "forced", "-o UserKnownHostsFile=/dev/null", "Host key verification failed."},
      {"refused key", "stranger", "", "Permission denied (publickey)."},
      {"nothing listening", "forced", closed, "Connection refused"},
  };
  for (const Row& row : rows) {
    for (const char* base : {"ssh -T -o BatchMode=yes -o LogLevel=ERROR", SshServer::kQuiet}) {
      SCOPED_TRACE(std::string(row.name) + ", " + base);
      const bool quiet = base == SshServer::kQuiet;
      const std::string command = ssh->Command(row.key, row.options, "", base);
      Alias(command);
      for (const std::vector<std::string>& arguments :
           {std::vector<std::string>{"check", "srv"}, std::vector<std::string>{"cat", "//srv/lines.txt"}}) {
        SCOPED_TRACE(arguments[0]);
        double seconds = 0;
        PlatformProcessResult run = Vorndex(arguments, &seconds);
        EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
        EXPECT_LT(seconds, 10.0) << "a failing ssh must not hang";
        EXPECT_TRUE(Contains(run.errors, "HY000 0 Verbindungsfehler (")) << run.errors;
        EXPECT_TRUE(Contains(run.errors, " Befehl: " + command.substr(0, 60))) << run.errors;
        EXPECT_TRUE(Contains(run.errors, command.substr(command.size() - 60) + "; Exitcode 255")) << run.errors;
        if (quiet) {
          EXPECT_FALSE(Contains(run.errors, "Fehlerausgabe")) << run.errors;
        } else {
          EXPECT_TRUE(Contains(run.errors, "; Fehlerausgabe: ")) << run.errors;
          EXPECT_TRUE(Contains(run.errors, row.said)) << run.errors;
        }
      }
    }
  }
}

// As many files as a connection may hold open, read line by line in turn:
// all over the one ssh started for the first, all lines right.
TEST_F(OverSsh, ThirtyTwoFilesReadAtOnceThroughOnePooledConnection) {
  constexpr int kFiles = 32;
  constexpr int kLines = 20;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int l = 0; l < kLines; ++l) text += LineOf(f, l);
    ASSERT_TRUE(WriteBytes(served + "/file" + std::to_string(f) + ".txt", text));
  }
  Alias(ssh->Command("forced"));
  int32_t children = PlatformChildProcessCount();
  std::vector<RemoteFile*> files;
  for (int f = 0; f < kFiles; ++f) {
    errno = 0;
    RemoteFile* file = RemoteFileOpen(("//srv/file" + std::to_string(f) + ".txt").c_str(), "r");
    ASSERT_NE(file, nullptr) << "file " << f << ": errno " << errno << "\n" << ssh->Log();
    files.push_back(file);
    EXPECT_EQ(file->connection, files[0]->connection);
  }
  EXPECT_EQ(PlatformChildProcessCount(), children + 1) << "one ssh for all the files";
  char line[128];
  for (int l = 0; l < kLines; ++l)
    for (int f = 0; f < kFiles; ++f) {
      ASSERT_EQ(RemoteFileGets(line, sizeof line, files[f]), line) << "file " << f << " line " << l;
      EXPECT_EQ(line, LineOf(f, l));
    }
  for (RemoteFile* file : files) {
    EXPECT_EQ(RemoteFileGets(line, sizeof line, file), nullptr);
    EXPECT_EQ(RemoteFileClose(file), 0);
  }
  EXPECT_EQ(FileRegistryState()->files, nullptr);
  EXPECT_EQ(PlatformChildProcessCount(), children) << "the last file's close ends ssh";
}

}  // namespace
