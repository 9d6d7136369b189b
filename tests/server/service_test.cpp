// vorndexd as a Windows service: registered by its own switch or by the
// system's `sc create`, started and stopped by the service control manager,
// serving a client in between, its log in a file, nothing left running
// after the stop. Where the host has no such services, the switches say so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "net/wire.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "server/server.h"
#include "tests/server/client.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

constexpr int kServiceStopped = 1;
constexpr int kServiceRunning = 4;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PlatformHasServices()) GTEST_SKIP() << "no services on this host";
    char system[512];
    ASSERT_GT(PlatformGetSystemDirectory(system, sizeof system), 0u);
    sc_ = std::string(system) + "\\sc.exe";
    // vorndexd.exe lies beside the test binary; the service control
    // manager needs its Windows path, which the binary's own path gives.
    std::string self = SelfPath();
    vorndexd_ = self.substr(0, self.find_last_of("\\/") + 1) + "vorndexd.exe";
    ASSERT_TRUE(FileExists(vorndexd_)) << vorndexd_;
    ASSERT_TRUE(WriteBytes(root_.File("a.txt"), "served by the service\n"));
    RunProgram(vorndexd_, {"--uninstall-service"});  // one left by a failed run
  }
  void TearDown() override {
    if (!vorndexd_.empty()) RunProgram(vorndexd_, {"--uninstall-service"});
  }

  PlatformProcessResult Sc(const std::vector<std::string>& arguments) { return RunProgram(sc_, arguments); }
  // The service's state as `sc query` shows it; 0 when it has none.
  int State() {
    PlatformProcessResult query = Sc({"query", SERVER_WINDOWS_SERVICE});
    size_t at = query.output.find("STATE");
    if (query.exitCode != 0 || at == std::string::npos) return 0;
    return std::atoi(query.output.c_str() + query.output.find(':', at) + 1);
  }
  // Waits, within a bound, until `ready` holds.
  template <typename Ready>
  static bool WaitFor(Ready ready) {
    for (int i = 0; i < 3000; ++i) {
      if (ready()) return true;
      PlatformSleepMilliseconds(20);
    }
    return false;
  }
  std::string Log() const {
    std::string bytes;
    ReadBytes(log_, &bytes);
    return bytes;
  }
  // The port of the "listening tcp" line in the log; 0 before there is one.
  int32_t LoggedPort() const {
    std::string bytes = Log();
    size_t at = bytes.find("listening tcp 127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(bytes.c_str() + at + 24);
  }

  std::string sc_;
  std::string vorndexd_;
  TempDir root_;
  std::string log_ = root_.File("vorndexd.log");
};

// Registered either way, the service starts, serves, stops and is gone.
TEST_F(ServiceTest, StartsServesAndStopsUnderTheServiceControlManager) {
  for (bool ownSwitch : {true, false}) {
    SCOPED_TRACE(ownSwitch ? "--install-service" : "sc create");
    if (ownSwitch) {
      PlatformProcessResult installed =
          RunProgram(vorndexd_, {"--install-service", "--root", root_.Path(), "--tcp", "0", "--log", log_});
      ASSERT_EQ(0, installed.exitCode) << installed.errors;
      EXPECT_NE(std::string::npos, installed.output.find("installed the service vorndexd"));
      PlatformProcessResult again = RunProgram(vorndexd_, {"--install-service", "--root", root_.Path()});
      EXPECT_EQ(1, again.exitCode);
      EXPECT_NE(std::string::npos, again.errors.find("installed already")) << again.errors;
    } else {
      std::string binPath = "\"" + vorndexd_ + "\" --service --root \"" + root_.Path() + "\" --tcp 0 --log \"" + log_ + "\"";
      PlatformProcessResult created = Sc({"create", SERVER_WINDOWS_SERVICE, "binPath=", binPath});
      ASSERT_EQ(0, created.exitCode) << created.output;
    }
    EXPECT_EQ(kServiceStopped, State());
    PlatformProcessResult started = Sc({"start", SERVER_WINDOWS_SERVICE});
    ASSERT_EQ(0, started.exitCode) << started.output;
    ASSERT_TRUE(WaitFor([&] { return State() == kServiceRunning; })) << Log();
    uint32_t process = PlatformServiceProcessId(SERVER_WINDOWS_SERVICE);
    EXPECT_NE(0u, process);
    EXPECT_EQ(1, PlatformProcessRunning(process));
    // Running is reported only once the listener is open.
    int32_t port = LoggedPort();
    ASSERT_NE(0, port) << Log();
    RawClient client(port);
    std::string handle, line;
    long error = -1;
    ASSERT_TRUE(client.Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)));
    ASSERT_TRUE(client.Open("a.txt", "r", &handle, &error));
    ASSERT_TRUE(client.Gets(handle, 512, &line, &error));
    EXPECT_EQ("served by the service\n", line);

    PlatformProcessResult stopped = Sc({"stop", SERVER_WINDOWS_SERVICE});
    EXPECT_EQ(0, stopped.exitCode) << stopped.output;
    ASSERT_TRUE(WaitFor([&] { return State() == kServiceStopped; }));
    // Nothing of the service is left running.
    EXPECT_TRUE(WaitFor([&] { return PlatformProcessRunning(process) == 0; })) << "process " << process;
    EXPECT_EQ(0u, PlatformServiceProcessId(SERVER_WINDOWS_SERVICE));
    EXPECT_TRUE(client.Ended());  // the held connection was ended
    EXPECT_EQ(nullptr, PlatformTcpDial("127.0.0.1", port));  // the listener is closed
    std::string log = Log();
    EXPECT_TRUE(std::regex_search(log, std::regex("connection 1 from 127\\.0\\.0\\.1:[0-9]+ ended"))) << log;
    EXPECT_NE(std::string::npos, log.find("vorndexd: stopped")) << log;

    if (ownSwitch) {
      PlatformProcessResult removed = RunProgram(vorndexd_, {"--uninstall-service"});
      EXPECT_EQ(0, removed.exitCode) << removed.errors;
    } else {
      EXPECT_EQ(0, Sc({"delete", SERVER_WINDOWS_SERVICE}).exitCode);
    }
    EXPECT_EQ(0, State());
    ASSERT_TRUE(WriteBytes(log_, ""));
  }
}

// Started by hand rather than by the service control manager, --service
// says so and ends. It installs nothing, so it leaves the fixture's service
// alone while that test runs beside it.
TEST(ServiceMode, OutsideTheServiceControlManagerEnds) {
  if (!PlatformHasServices()) GTEST_SKIP() << "no services on this host";
  TempDir root;
  PlatformProcessResult run = RunProgram(VX_VORNDEXD_PATH, {"--service", "--root", root.Path(), "--tcp", "0"});
  EXPECT_EQ(1, run.exitCode);
  EXPECT_NE(std::string::npos, run.errors.find("not started by the service control manager")) << run.errors;
}

// Where the host has no services of this kind, the switches say so.
TEST(ServiceSwitches, AreRefusedWhereTheHostHasNoServices) {
  if (PlatformHasServices()) GTEST_SKIP() << "this host has services";
  TempDir root;
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"--install-service", "--root", root.Path()}, {"--uninstall-service"}}) {
    PlatformProcessResult run = RunProgram(VX_VORNDEXD_PATH, arguments);
    EXPECT_EQ(1, run.exitCode) << arguments[0];
    EXPECT_NE(std::string::npos, run.errors.find("not available on this host")) << run.errors;
  }
}

}  // namespace
