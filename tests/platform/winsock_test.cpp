// The Winsock contract as the TCP transport relies on it, checked against
// whatever "WS2_32.DLL" the host loads: the real one on Windows, the
// built-in adapter on POSIX. Each case holds on both.
#include "platform/winsock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/module.h"
#include "platform/process.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

struct Winsock {
  PlatformModule module = PlatformLoadLibrary("WS2_32.DLL");
  template <class Function>
  Function Entry(const char* name) {
    return reinterpret_cast<Function>(PlatformGetProcAddress(module, name));
  }
  ~Winsock() {
    if (module != nullptr) PlatformFreeLibrary(module);
  }
};

// One test, as the order matters: nothing is started before it in this
// process.
TEST(Winsock, StartupSocketsAndSelect) {
  Winsock ws;
  ASSERT_NE(ws.module, nullptr);
  auto lastError = ws.Entry<WinsockGetLastErrorFn>("WSAGetLastError");
  auto setLastError = ws.Entry<WinsockSetLastErrorFn>("WSASetLastError");
  auto startup = ws.Entry<WinsockStartupFn>("WSAStartup");
  auto cleanup = ws.Entry<WinsockCleanupFn>("WSACleanup");
  auto socket = ws.Entry<WinsockSocketFn>("socket");
  auto closesocket = ws.Entry<WinsockCloseSocketFn>("closesocket");
  auto select = ws.Entry<WinsockSelectFn>("select");
  auto inetAddr = ws.Entry<WinsockInetAddrFn>("inet_addr");
  auto htons = ws.Entry<WinsockHtonsFn>("htons");
  ASSERT_TRUE(lastError && setLastError && startup && cleanup && socket && closesocket && select && inetAddr && htons);
  EXPECT_EQ(ws.Entry<void*>("no_such_entry"), nullptr);

  // Nothing works before a start-up.
  EXPECT_EQ(socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0), WINSOCK_INVALID_SOCKET);
  EXPECT_EQ(lastError(), WSANOTINITIALISED);

  // Version 0.0 is refused, naming the highest version; a version above it
  // is granted as the highest.
  WinsockData data{};
  EXPECT_EQ(startup(0x0000, &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(data.wHighVersion, WINSOCK_VERSION_2_2);
  data = WinsockData{};
  ASSERT_EQ(startup(0x03E8, &data), 0);
  EXPECT_EQ(data.wVersion, WINSOCK_VERSION_2_2);

  setLastError(WSAECONNRESET);
  EXPECT_EQ(lastError(), WSAECONNRESET);
  setLastError(0);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  uint32_t expected;
  std::memcpy(&expected, loopback, sizeof expected);
  EXPECT_EQ(inetAddr("127.0.0.1"), expected);
  EXPECT_EQ(inetAddr("not an address"), WINSOCK_INADDR_NONE);
  uint16_t swapped = htons(0x1234);
  unsigned char bytes[2];
  std::memcpy(bytes, &swapped, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);

  // A wait on nothing is refused; a socket with nothing to read times out.
  WinsockTimeval none{0, 0};
  WinsockFdSet empty{};
  EXPECT_EQ(select(0, &empty, nullptr, nullptr, &none), WINSOCK_SOCKET_ERROR);
  EXPECT_EQ(lastError(), WSAEINVAL);
  WinsockSocket sock = socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0);
  ASSERT_NE(sock, WINSOCK_INVALID_SOCKET);
  WinsockFdSet readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = sock;
  WinsockTimeval brief{0, 1000};
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &brief), 0);
  EXPECT_EQ(readable.fd_count, 0u);
  EXPECT_EQ(closesocket(sock), 0);

  EXPECT_EQ(cleanup(), 0);
  EXPECT_EQ(socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0), WINSOCK_INVALID_SOCKET);
  EXPECT_EQ(lastError(), WSANOTINITIALISED);
  EXPECT_EQ(cleanup(), WINSOCK_SOCKET_ERROR);
}

TEST(Winsock, OtherLibrariesAndFakes) {
  EXPECT_EQ(PlatformLoadLibrary("NO-SUCH-LIBRARY.DLL"), nullptr);
  const PlatformFakeEntry entries[] = {{"one", reinterpret_cast<void*>(&PlatformLoadLibrary)}, {nullptr, nullptr}};
  PlatformFakeModule fakes[] = {{"FAKE.DLL", entries, 0, 0}};
  PlatformInstallFakeModules(fakes, 1);
  // While fakes are installed, only they load.
  EXPECT_EQ(PlatformLoadLibrary("WS2_32.DLL"), nullptr);
  PlatformModule fake = PlatformLoadLibrary("fake.dll");
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(PlatformGetProcAddress(fake, "one"), reinterpret_cast<void*>(&PlatformLoadLibrary));
  EXPECT_EQ(PlatformGetProcAddress(fake, "One"), nullptr);
  EXPECT_EQ(PlatformFreeLibrary(fake), 1);
  EXPECT_EQ(fakes[0].loads, 1);
  EXPECT_EQ(fakes[0].frees, 1);
  PlatformInstallFakeModules(nullptr, 0);
  PlatformModule real = PlatformLoadLibrary("ws2_32.dll");
  EXPECT_NE(real, nullptr);
  if (real != nullptr) PlatformFreeLibrary(real);
}

int MessageBoxPeer(int, char**) {
  return PlatformMessageBox(PlatformGetDesktopWindow(), "10091", "VORNDEX - INET Startup Error", PLATFORM_MB_OK);
}
VX_PEER("message-box", MessageBoxPeer);

// Where there is no window system (the POSIX layer, which loads no system
// library by name), the box is one line on the standard error.
TEST(Winsock, MessageBoxWithoutWindowsIsOneLine) {
  PlatformModule kernel = PlatformLoadLibrary("kernel32.dll");
  if (kernel != nullptr) {
    PlatformFreeLibrary(kernel);
    GTEST_SKIP() << "a real box would wait for a user";
  }
  PlatformProcessResult run = RunProgram(SelfPath(), {"--peer=message-box"});
  EXPECT_EQ(run.exitCode, PLATFORM_IDOK);
  EXPECT_EQ(run.errors, "VORNDEX - INET Startup Error: 10091\n");
  EXPECT_EQ(run.output, "");
}

}  // namespace
