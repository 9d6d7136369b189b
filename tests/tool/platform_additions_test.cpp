// The platform calls the tool and its tests stand on: the lock on the
// services file and the running of programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/filelock.h"
#include "tests/tool/support.h"

namespace {

// Each test passes the helper a first argument naming what it should do: args, env or exit.
const std::string kHelper = VX_HELPER_PATH;

// Two streams are opened on one file. While holder has the lock, the other stream's TryLock
// returns 0, yet reads through that stream and through ReadBytes still succeed. After the unlock
// the lock passes the other way.
TEST(PlatformFileLock, ExcludesOtherOpenFilesButNeverTheirReadsOrTheAppend) {
  TempDir dir;
  std::string path = dir.File("services");
  ASSERT_TRUE(WriteBytes(path, OnDisk("alpha 7/tcp\n")));
  FILE* holder = PlatformFileOpen(path.c_str(), "r+");
  FILE* other = PlatformFileOpen(path.c_str(), "r+");
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(other, nullptr);

  ASSERT_EQ(PlatformFileLock(holder), 1);
  EXPECT_EQ(PlatformFileTryLock(other), 0);
  // The system's readers go on while the lock is held.
  std::string bytes;
  EXPECT_TRUE(ReadBytes(path, &bytes));
  EXPECT_EQ(bytes, OnDisk("alpha 7/tcp\n"));
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, other), nullptr);
  EXPECT_STREQ(line, "alpha 7/tcp\n");
  // And the holder appends.
  ASSERT_EQ(std::fseek(holder, 0, SEEK_END), 0);
  std::fputs("beta 8/tcp\n", holder);
  // The append is flushed while the lock is still held, so it reaches the file before the lock is
  // given back.
  ASSERT_EQ(std::fflush(holder), 0);

  EXPECT_EQ(PlatformFileUnlock(holder), 1);
  EXPECT_EQ(PlatformFileTryLock(other), 1);
  EXPECT_EQ(PlatformFileTryLock(holder), 0);
  EXPECT_EQ(PlatformFileUnlock(other), 1);
  std::fclose(holder);
  std::fclose(other);
  EXPECT_TRUE(ReadBytes(path, &bytes));
  EXPECT_EQ(bytes, OnDisk("alpha 7/tcp\nbeta 8/tcp\n"));
}

TEST(PlatformFileLock, AWaiterGetsTheLockOnceItIsGivenBack) {
  TempDir dir;
  std::string path = dir.File("services");
  ASSERT_TRUE(WriteBytes(path, ""));
  FILE* holder = PlatformFileOpen(path.c_str(), "r+");
  FILE* waiter = PlatformFileOpen(path.c_str(), "r+");
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(waiter, nullptr);
  ASSERT_EQ(PlatformFileLock(holder), 1);
  int got = -1;
  // Whether the thread reaches the lock before or after the unlock below, it must come back with
  // 1.
  std::thread other([&] { got = PlatformFileLock(waiter); });
  EXPECT_EQ(PlatformFileUnlock(holder), 1);
  other.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(PlatformFileTryLock(holder), 0);
  EXPECT_EQ(PlatformFileUnlock(waiter), 1);
  std::fclose(holder);
  std::fclose(waiter);
}

// A holder that never lets go, for reading alone: the bounded wait ends
// without the lock; once the lock is free it is had.
TEST(PlatformFileLock, BoundedWaitEndsWhileAReaderHoldsTheLock) {
  TempDir dir;
  std::string path = dir.File("services");
  ASSERT_TRUE(WriteBytes(path, ""));
  FILE* reader = PlatformFileOpen(path.c_str(), "r");
  FILE* updater = PlatformFileOpen(path.c_str(), "r+");
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(PlatformFileLock(reader), 1);
  // A stream opened for reading alone can hold the lock. The bounded wait returns 0 while that
  // lock is held, and 1 once it is free. A null stream returns 0.
  EXPECT_EQ(PlatformFileLockWithin(updater, 100), 0);
  EXPECT_EQ(PlatformFileUnlock(reader), 1);
  EXPECT_EQ(PlatformFileLockWithin(updater, 100), 1);
  EXPECT_EQ(PlatformFileTryLock(reader), 0);
  EXPECT_EQ(PlatformFileUnlock(updater), 1);
  std::fclose(reader);
  std::fclose(updater);
  EXPECT_EQ(PlatformFileLockWithin(nullptr, 100), 0);
}

TEST(PlatformFileOpenRegular, OpensFilesButNoDirectory) {
  TempDir dir;
  std::string path = dir.File("services");
  ASSERT_TRUE(WriteBytes(path, "x"));
  FILE* file = PlatformFileOpenRegular(path.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fgetc(file), 'x');
  std::fclose(file);
  // A directory, a missing file and a null path all give null. Opening with "r+" does not create
  // the missing file.
  EXPECT_EQ(PlatformFileOpenRegular(dir.Path().c_str(), "r"), nullptr);
  EXPECT_EQ(PlatformFileOpenRegular(dir.File("missing").c_str(), "r+"), nullptr);
  EXPECT_EQ(PlatformFileOpenRegular(nullptr, "r"), nullptr);
}

// Appends go whole to the end, in the host's text line ends, after what the
// stream itself had buffered.
TEST(PlatformFileAppend, WholeTextAtTheEnd) {
  TempDir dir;
  std::string path = dir.File("services");
  ASSERT_TRUE(WriteBytes(path, OnDisk("alpha 7/tcp\n")));
  FILE* file = PlatformFileOpenRegular(path.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
  // The file was opened with "r+" and read up to its last line before the append.
  EXPECT_EQ(PlatformFileTextEndsEarly(file), 0);
  EXPECT_EQ(PlatformFileAppend(file, "beta 8/tcp\n", 11), 1);
  // A zero-length append succeeds and adds nothing, while a null stream returns 0.
  EXPECT_EQ(PlatformFileAppend(file, "", 0), 1);
  std::fclose(file);
  std::string bytes;
  ASSERT_TRUE(ReadBytes(path, &bytes));
  EXPECT_EQ(bytes, OnDisk("alpha 7/tcp\nbeta 8/tcp\n"));
  EXPECT_EQ(PlatformFileAppend(nullptr, "x", 1), 0);
}

// The arguments carry blanks, an empty string, quotes, backslashes, a trailing backslash, a tab, a
// wildcard and a leading dash. The helper prints each one in brackets on its own line, so any
// splitting or change of quoting shows in the output.
TEST(PlatformProcess, ArgumentsArriveAsGiven) {
  const std::vector<std::string> arguments = {
      "plain", "two words", "", "quote\"inside", "back\\slash", "trail\\", "\\\"both\\\\\"", "tab\there", "*", "-x",
  };
  std::vector<std::string> all{"args"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  PlatformProcessResult run = RunProgram(kHelper, all);
  std::string expected;
  for (const std::string& argument : arguments) expected += "[" + argument + "]" + HostLineEnd();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(run.errors, "");
}

// The array given to the child replaces the variable's value for the child alone. Without the
// array, the child sees the parent's value. Once the variable is removed, the helper exits with 3.
// An array naming another variable still leaves PATH visible.
TEST(PlatformProcess, EnvironmentIsAddedToAndReplaced) {
  ASSERT_EQ(PlatformSetEnvironment("VX_HELPER_VALUE", "old"), 1);
  const char* replaced[] = {"VX_HELPER_VALUE=forty two", nullptr};
  PlatformProcessResult run = RunProgram(kHelper, {"env", "VX_HELPER_VALUE"}, replaced);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "forty two" + HostLineEnd());
  run = RunProgram(kHelper, {"env", "VX_HELPER_VALUE"});
  EXPECT_EQ(run.output, "old" + HostLineEnd());
  ASSERT_EQ(PlatformSetEnvironment("VX_HELPER_VALUE", nullptr), 1);
  EXPECT_EQ(RunProgram(kHelper, {"env", "VX_HELPER_VALUE"}).exitCode, 3);
  const char* added[] = {"VX_HELPER_OTHER=x", nullptr};
  EXPECT_EQ(RunProgram(kHelper, {"env", "PATH"}, added).exitCode, 0);
}

TEST(PlatformProcess, ExitCodeAndErrorOutput) {
  // Code 7 and the text "oops" come back, and the text arrives on error output with nothing on
  // standard output.
  PlatformProcessResult run = RunProgram(kHelper, {"exit", "7", "oops"});
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "oops");
}

TEST(PlatformProcess, MissingProgramDoesNotStart) {
  TempDir dir;
  std::string missing = dir.File("no-such-program");
  const char* argv[] = {missing.c_str(), nullptr};
  // The argv starts with the program's path and ends with null. A program that does not exist
  // gives a null process.
  EXPECT_EQ(PlatformProcessStart(missing.c_str(), argv, nullptr), nullptr);
}

}  // namespace
