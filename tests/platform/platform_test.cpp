/*
 * Exercises the platform layer the rest of the program builds on: system directories and version,
 * length-bounded string comparison, three kinds of lock, per-thread last error, message text, an
 * allocation seam that fails chosen requests, backslash paths, open-handle accounting and child
 * processes. The child-process cases re-run this test binary as a peer registered with VX_PEER and
 * selected by "--peer=<name>". Settings that outlive a call, such as the memory seam and
 * VORNDEX_WINDIR, are reset before each test that sets them ends. Handle tests call
 * SettleThreadsRuntime before taking the baseline count and list they later compare against.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

int32_t PlatformId() {
  // Stays -1 if the version call fails, so a failure also fails the family check that follows.
  int32_t id = -1;
  EXPECT_EQ(PlatformGetVersion(&id), 1);
  return id;
}

std::string Directory(uint32_t (*call)(char*, uint32_t)) {
  char buffer[512];
  // The return counts characters without the terminator, which the strlen check confirms: a
  // directory "/etc" gives 4, inside the 512-byte buffer.
  uint32_t length = call(buffer, sizeof buffer);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, sizeof buffer);
  EXPECT_EQ(std::strlen(buffer), length);
  return std::string(buffer, length);
}

TEST(PlatformSystemInfo, PlatformIdIsAKnownFamily) {
  int32_t id = PlatformId();
  EXPECT_TRUE(id == PLATFORM_ID_WINDOWS || id == PLATFORM_ID_NT) << id;
}

TEST(PlatformSystemInfo, DirectoriesExist) {
  EXPECT_TRUE(std::filesystem::is_directory(Directory(PlatformGetWindowsDirectory)));
  EXPECT_TRUE(std::filesystem::is_directory(Directory(PlatformGetSystemDirectory)));
}

TEST(PlatformSystemInfo, SmallBufferGetsTheSizeNeeded) {
  std::string dir = Directory(PlatformGetWindowsDirectory);
  char small[2] = {'x', 'x'};
  // A two-byte buffer is too small, so the call returns the size needed with the terminator: for
  // "/etc" that is 4 + 1 = 5.
  EXPECT_EQ(PlatformGetWindowsDirectory(small, sizeof small), dir.size() + 1);
}

// The POSIX host takes its Windows directory from VORNDEX_WINDIR; Windows
// must not let the environment move it.
TEST(PlatformSystemInfo, RelocationVariableOnlyOnTheSingleDirectoryLayout) {
  std::string before = Directory(PlatformGetWindowsDirectory);
  std::string elsewhere = std::filesystem::temp_directory_path().string();
  ASSERT_EQ(PlatformSetEnvironment("VORNDEX_WINDIR", elsewhere.c_str()), 1);
  std::string after = Directory(PlatformGetWindowsDirectory);
  std::string system = Directory(PlatformGetSystemDirectory);
  // Cleared before any expectation runs, so a failing check leaves no variable behind for later
  // tests.
  ASSERT_EQ(PlatformSetEnvironment("VORNDEX_WINDIR", nullptr), 1);
  // On the PLATFORM_ID_WINDOWS family both directories follow the variable and the default is
  // "/etc"; on the other family the variable changes nothing.
  if (PlatformId() == PLATFORM_ID_WINDOWS) {
    EXPECT_EQ(after, elsewhere);
    EXPECT_EQ(system, elsewhere);
    EXPECT_EQ(before, "/etc");
  } else {
    EXPECT_EQ(after, before);
  }
  // Once the variable is unset, the directory is back to the first reading.
  EXPECT_EQ(Directory(PlatformGetWindowsDirectory), before);
}

TEST(PlatformCompare, OrdersAndEquals) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"abc", "abc", PLATFORM_CSTR_EQUAL},
      {"abc", "abd", PLATFORM_CSTR_LESS_THAN},
      {"abd", "abc", PLATFORM_CSTR_GREATER_THAN},
      {"ab", "abc", PLATFORM_CSTR_LESS_THAN},
      {"abc", "ab", PLATFORM_CSTR_GREATER_THAN},
      {"", "", PLATFORM_CSTR_EQUAL},
      {"", "a", PLATFORM_CSTR_LESS_THAN},
  };
  for (const Case& c : cases) {
    // Lengths come from strlen, so "" compares with length 0, and a prefix orders first: "ab" is
    // less than "abc".
    EXPECT_EQ(PlatformCompareString(c.a, (int32_t)std::strlen(c.a), c.b, (int32_t)std::strlen(c.b)), c.expected)
        << c.a << " vs " << c.b;
  }
}

TEST(PlatformCompare, DistinguishesCase) {
  EXPECT_NE(PlatformCompareString("abc", 3, "ABC", 3), PLATFORM_CSTR_EQUAL);
  EXPECT_NE(PlatformCompareString("abc", 3, "ABC", 3), 0);
}

TEST(PlatformCompare, UsesTheGivenLengthsOnly) {
  // Only three bytes of each side are read, so the differing fourth bytes never take part.
  EXPECT_EQ(PlatformCompareString("abcX", 3, "abcY", 3), PLATFORM_CSTR_EQUAL);
}

TEST(PlatformMutex, IsReentrantAndReleasedAsOftenAsTaken) {
  PlatformMutex m = PlatformMutexCreate(false);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(PlatformMutexWait(m), 1);
  EXPECT_EQ(PlatformMutexWait(m), 1);
  EXPECT_EQ(PlatformMutexRelease(m), 1);
  EXPECT_EQ(PlatformMutexRelease(m), 1);
  // Two waits need two releases; a third finds the mutex not held, returns 0 and sets
  // PLATFORM_ERROR_NOT_OWNER.
  EXPECT_EQ(PlatformMutexRelease(m), 0);
  EXPECT_EQ(PlatformGetLastError(), PLATFORM_ERROR_NOT_OWNER);
  PlatformMutexClose(m);
}

TEST(PlatformMutex, InitiallyOwnedBelongsToTheCreator) {
  PlatformMutex m = PlatformMutexCreate(true);
  ASSERT_NE(m, nullptr);
  int otherRelease = -1;
  uint32_t otherError = 0;
  // Ownership taken at creation belongs to this thread, so the other thread's release must fail;
  // the join comes before the checks so both values are written.
  std::thread([&] {
    otherRelease = PlatformMutexRelease(m);
    otherError = PlatformGetLastError();
  }).join();
  EXPECT_EQ(otherRelease, 0);
  EXPECT_EQ(otherError, PLATFORM_ERROR_NOT_OWNER);
  EXPECT_EQ(PlatformMutexRelease(m), 1);
  PlatformMutexClose(m);
}

// Unprotected read-modify-write of a plain counter: any lapse in exclusion
// loses increments.
// Wine's mutexes go through the wineserver on every call, so the rounds are
// kept modest; contention between four threads still shows any lapse.
template <typename Lock, typename Unlock>
void ExpectExclusion(Lock lock, Unlock unlock, int kRounds = 2000) {
  constexpr int kThreads = 4;
  // volatile keeps the load and store below as separate accesses, leaving a window another thread
  // could enter without exclusion; four threads at 2000 rounds expect exactly 8000.
  volatile long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock();
        // Each round locks twice and unlocks twice, so exclusion is checked together with
        // reentrancy.
        lock();  // re-entrant on the same thread
        long seen = counter;
        counter = seen + 1;
        unlock();
        unlock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(PlatformMutex, ExcludesOtherThreads) {
  PlatformMutex m = PlatformMutexCreate(false);
  ASSERT_NE(m, nullptr);
  ExpectExclusion([&] { ASSERT_EQ(PlatformMutexWait(m), 1); }, [&] { ASSERT_EQ(PlatformMutexRelease(m), 1); });
  PlatformMutexClose(m);
}

TEST(PlatformCriticalSection, ExcludesOtherThreads) {
  PlatformCriticalSection cs = PlatformCriticalSectionCreate();
  ASSERT_NE(cs, nullptr);
  // The critical section takes 20000 rounds per thread, so 80000 increments are expected.
  ExpectExclusion([&] { PlatformCriticalSectionEnter(cs); }, [&] { PlatformCriticalSectionLeave(cs); }, 20000);
  PlatformCriticalSectionDelete(cs);
}

// A lock that another thread waited for keeps no handle afterwards: a
// static one (as the transports hold) would otherwise keep it until the end.
// And threads that meet on it take turns.
TEST(PlatformLock, ExcludesOtherThreadsAndHoldsNoHandle) {
  // Static, so it lives to process end; any handle made for the contended wait would remain and
  // show in the count at the end.
  static PlatformLock lock;
  SettleThreadsRuntime();
  int32_t before = PlatformOpenHandleCount();
  std::vector<std::string> listed = PlatformOpenHandleList();
  std::atomic<int> step{0};
  lock.lock();
  std::thread waiting([&] {
    step = 1;
    std::lock_guard<PlatformLock> hold(lock);
    step = 3;
  });
  while (step.load() != 1) std::this_thread::yield();
  // The waiting thread has set step to 1 and now blocks in the lock; still reading 1 after the
  // pause shows it did not get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it waits for the lock now
  EXPECT_EQ(step.load(), 1);
  // Set before unlocking, so step can only reach 3 after the release lets the waiter in.
  step = 2;
  lock.unlock();
  waiting.join();
  EXPECT_EQ(step.load(), 3);

  constexpr int kThreads = 4, kRounds = 20000;
  volatile long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<PlatformLock> hold(lock);
        long seen = counter;
        counter = seen + 1;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  // On a mismatch, HandlesChangedSince names the handles opened or closed since the list was
  // taken.
  EXPECT_EQ(PlatformOpenHandleCount(), before) << HandlesChangedSince(listed);
}

TEST(PlatformError, LastErrorIsPerThread) {
  // Each side sets its code while the other's is set, and reads it back
  // before anything else (thread start or join) can touch it.
  std::atomic<int> step{0};
  uint32_t inOther = 99;
  std::thread other([&] {
    PlatformSetLastError(5);
    step = 1;
    while (step != 2) std::this_thread::yield();
    // Read after the main thread has set 1234, so a shared code would give 1234 here instead of 5.
    inOther = PlatformGetLastError();
    step = 3;
  });
  while (step != 1) std::this_thread::yield();
  PlatformSetLastError(1234);
  step = 2;
  while (step != 3) std::this_thread::yield();
  uint32_t inMain = PlatformGetLastError();
  other.join();
  EXPECT_EQ(inOther, 5u);
  EXPECT_EQ(inMain, 1234u);
}

TEST(PlatformError, KnownCodesHaveTextWithLineEnd) {
  for (uint32_t code : {PLATFORM_ERROR_FILE_NOT_FOUND, PLATFORM_ERROR_ACCESS_DENIED, PLATFORM_ERROR_BROKEN_PIPE}) {
    char text[1024];
    // The length excludes the terminator; more than 2 rules out text that is only a line end.
    uint32_t length = PlatformFormatMessage(code, text, sizeof text);
    EXPECT_GT(length, 2u) << code;
    EXPECT_EQ(std::strlen(text), length);
    EXPECT_EQ(text[length - 1], '\n') << code;
  }
}

TEST(PlatformError, TooSmallBufferYieldsNothing) {
  char text[4] = "zzz";
  // Four bytes cannot hold the message, so 0 is returned and "zzz" is overwritten with an empty
  // string.
  EXPECT_EQ(PlatformFormatMessage(PLATFORM_ERROR_FILE_NOT_FOUND, text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
}

TEST(PlatformMemory, SeamFailsTheNthRequestOnly) {
  // Counting starts here: the second request fails, the first and third succeed, and one failure
  // is recorded.
  PlatformFailMemoryRequest(2);
  void* first = PlatformGlobalAlloc(64);
  void* second = PlatformGlobalAlloc(64);
  void* third = PlatformGlobalAlloc(64);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(PlatformFailedMemoryRequests(), 1);
  PlatformGlobalFree(first);
  PlatformGlobalFree(third);
  // Disarms the seam, since the setting persists after the call otherwise.
  PlatformFailMemoryRequest(0);
}

TEST(PlatformMemory, PersistentSeamFailsEveryLaterRequest) {
  // Persistent from the first request on: both requests fail and both are counted, until 0 disarms
  // it.
  PlatformFailMemoryRequest(1, true);
  EXPECT_EQ(PlatformGlobalAlloc(8), nullptr);
  EXPECT_EQ(PlatformGlobalAlloc(8), nullptr);
  EXPECT_EQ(PlatformFailedMemoryRequests(), 2);
  PlatformFailMemoryRequest(0);
  void* block = PlatformGlobalAlloc(8);
  EXPECT_NE(block, nullptr);
  PlatformGlobalFree(block);
}

TEST(PlatformMemory, BlocksAreUsableAndFixed) {
  auto* block = static_cast<unsigned char*>(PlatformGlobalAlloc(4096));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 4096);
  EXPECT_EQ(block[4095], 0xAB);
  PlatformGlobalFree(block);
  // A null block is accepted by the free call.
  PlatformGlobalFree(nullptr);
}

TEST(PlatformFile, EitherSeparatorOpensTheFile) {
  auto dir = std::filesystem::temp_directory_path() / "vx_platform_file";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.txt").string();
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs("x", out);
  std::fclose(out);
  std::string backslashed = path;
  // Every '/' becomes '\\', so the open must accept backslash separators to find the file.
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  FILE* in = PlatformFileOpen(backslashed.c_str(), "r");
  ASSERT_NE(in, nullptr) << backslashed;
  EXPECT_EQ(std::fgetc(in), 'x');
  std::fclose(in);
  std::filesystem::remove_all(dir);
}

}  // namespace

// The count and the list both see an open file until it is closed; the
// list names it as the one opened.
TEST(PlatformOpenHandleCount, CountsAnOpenFileUntilItIsClosed) {
  TempDir dir;
  SettleThreadsRuntime();
  int32_t before = PlatformOpenHandleCount();
  ASSERT_GE(before, 0);
  std::vector<std::string> listed = PlatformOpenHandleList();
  FILE* file = std::fopen(dir.File("counted").c_str(), "w");
  ASSERT_NE(file, nullptr);
  // Opening one stream adds exactly one handle.
  EXPECT_EQ(PlatformOpenHandleCount(), before + 1);
  std::string change = HandlesChangedSince(listed);
  // The change names the file or its kind, is not "opened: none", and contains no ", ", so a
  // single handle was opened.
  EXPECT_TRUE(change.find("counted") != std::string::npos || change.find(" File") != std::string::npos) << change;
  EXPECT_NE(change.rfind("opened: none", 0), 0u) << change;
  EXPECT_EQ(change.find(", "), std::string::npos) << change;
  std::fclose(file);
  EXPECT_EQ(PlatformOpenHandleCount(), before);
  // After closing, the list matches the baseline exactly.
  EXPECT_EQ(HandlesChangedSince(listed), "opened: none; closed: none");
}

namespace {

// Writes more than a pipe holds to both output streams, then exits with the
// status that VX_EXIT_STATUS names: a run that captured its output, or
// waited on it, would hang or lose the status.
int WriteAndExitPeer(int, char**) {
  std::string chunk(64 * 1024, 'x');
  // Sixteen 64 KiB chunks put 1 MiB on each stream.
  for (int i = 0; i < 16; ++i) {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
  }
  std::fflush(stdout);
  const char* status = std::getenv("VX_EXIT_STATUS");
  // Without VX_EXIT_STATUS the peer exits with 99.
  return status != nullptr ? std::atoi(status) : 99;
}
VX_PEER("write-and-exit", WriteAndExitPeer);

}  // namespace

namespace {

// Runs until its standard input ends.
int WaitForInputPeer(int, char**) {
  char buffer[256];
  // Loops until end of input, which comes when the parent closes the write side of the pipe.
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
VX_PEER("wait-for-input", WaitForInputPeer);

}  // namespace

TEST(PlatformProcessRunning, TellsARunningChildFromAnEndedOne) {
  PlatformHandle output = PLATFORM_NO_HANDLE, input = PLATFORM_NO_HANDLE;
  PlatformChildInfo child{};
  ASSERT_TRUE(PlatformChildStart(PeerCommandLine("wait-for-input", {}).c_str(), &output, &input, &child));
  uint32_t process = child.processId;
  EXPECT_EQ(1, PlatformProcessRunning(process));
  // Closing the child's input ends its read loop, so it exits and Release can finish within the
  // 30000 wait.
  PlatformChildClosePipe(input);
  EXPECT_TRUE(PlatformChildRelease(&child, 30000));
  PlatformChildClosePipe(output);
  EXPECT_EQ(0, PlatformProcessRunning(process));
  // Process id 0 is reported as not running.
  EXPECT_EQ(0, PlatformProcessRunning(0));
}

TEST(PlatformProcessRunQuiet, GivesTheExitStatusWithTheEnvironmentAdded) {
  const std::string& self = SelfPath();
  const char* arguments[] = {self.c_str(), "--peer=write-and-exit", nullptr};
  const char* environment[] = {"VX_EXIT_STATUS=7", nullptr};
  // The added VX_EXIT_STATUS=7 reaches the peer, so its status is 7 despite the 1 MiB it writes to
  // each stream.
  EXPECT_EQ(PlatformProcessRunQuiet(self.c_str(), arguments, environment), 7);
  const char* missing[] = {"vx-no-such-program", nullptr};
  // A program that cannot start gives -1 with a nonzero last error.
  EXPECT_EQ(PlatformProcessRunQuiet("vx-no-such-program", missing, nullptr), -1);
  EXPECT_NE(PlatformGetLastError(), 0u);
}
