// `vorndex unregister` as administrators run it: exit statuses and what is
// printed, the file unchanged by a dry run and by every failure, whole old
// or whole new when the run is killed at any moment, and no registration
// lost when register-service runs race with unregistrations.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/file.h"
#include "platform/filelock.h"
#include "platform/thread.h"
#include "tests/support/peer.h"
#include "tests/tool/support.h"

namespace {

const std::string kVorndex = VX_VORNDEX_PATH;
const std::string kTool = VX_TOOL_PATH;

std::vector<std::string> Unregister(const std::string& file, const std::string& name, const std::string& port,
                                    const std::string& protocol, std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"unregister", "--file", file, "-name", name, "-port", port, "-protocol",
                                     protocol};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The services file and its lock file, nothing else.
const std::vector<std::string> kFileAndLock{"services", "services.lock"};

constexpr const char* kFile = "# services\nalpha 7/tcp\ndelta 5000/tcp d # the entry\nDelta 5000/udp\n";
constexpr const char* kWithout = "# services\nalpha 7/tcp\nDelta 5000/udp\n";

TEST(VorndexUnregister, ExitStatusesAndOutput) {
  TempDir dir;
  std::string path = dir.File("services");
  struct Row {
    const char* label;
    std::vector<std::string> arguments;
    int exitCode;
    const char* printed;  // in the output (0, 1: standard error for 1 and 2)
    const char* after;
  } rows[] = {
      {"dry run", Unregister(path, "DELTA", "5000", "tcp", {"--dry-run"}), 0, "3: delta 5000/tcp d # the entry",
       kFile},
      {"removed", Unregister(path, "delta", "5000", "tcp"), 0, "removed line 3: delta 5000/tcp d # the entry",
       kWithout},
      {"not present", Unregister(path, "delta", "5000", "tcp"), 0, "not present", kFile},
      {"other port", Unregister(path, "delta", "5001", "udp"), 0, "not present", kFile},
      {"port out of range", Unregister(path, "delta", "70000", "tcp"), 2, "usage: vorndex unregister", kFile},
      {"no port", {"unregister", "--file", path, "-name", "delta", "-protocol", "tcp"}, 2, "-port", kFile},
      {"a comment", Unregister(path, "delta", "5000", "tcp", {"-comment", "x"}), 2, "usage: vorndex unregister", kFile},
      {"--file without a value", {"unregister", "-name", "delta", "-port", "1", "-protocol", "tcp", "--file"}, 2,
       "--file", kFile},
      {"missing file", Unregister(dir.File("missing"), "delta", "5000", "tcp"), 1, "missing", kFile},
      {"a directory", Unregister(dir.Path(), "delta", "5000", "tcp"), 1, "the file is unchanged", kFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(WriteBytes(path, std::string(row.label) == std::string("not present") ? kWithout : kFile));
    std::string before;
    ASSERT_TRUE(ReadBytes(path, &before));
    PlatformProcessResult run = RunProgram(kVorndex, row.arguments);
    EXPECT_EQ(row.exitCode, run.exitCode) << run.output << run.errors;
    const std::string& shown = row.exitCode == 0 ? run.output : run.errors;
    EXPECT_NE(std::string::npos, shown.find(row.printed)) << shown;
    std::string after;
    ASSERT_TRUE(ReadBytes(path, &after));
    if (std::string(row.label) == std::string("not present"))
      EXPECT_EQ(before, after);
    else
      EXPECT_EQ(row.after, after);
    EXPECT_EQ(kFileAndLock, RegularFilesIn(dir.Path()));
  }
}

// A directory the run may not write to: nothing can be put in place of the
// file, which stays as it was. Directory permissions do not bind the
// superuser, so a superuser's test runs the command as an unprivileged user
// where the host has setpriv, with the file itself open to everyone.
TEST(VorndexUnregister, ReadOnlyDirectoryLeavesTheFileUnchanged) {
  TempDir dir;
  std::string sub = dir.File("etc");
  std::filesystem::create_directory(sub);
  std::string path = sub + "/services";
  ASSERT_TRUE(WriteBytes(path, kFile));
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  bool binds = !WriteBytes(sub + "/probe", "x");
  fs::remove(sub + "/probe");
  const std::string setpriv = "/usr/bin/setpriv";
  PlatformProcessResult run{};
  bool ran = true;
  if (binds) {
    run = RunProgram(kVorndex, Unregister(path, "delta", "5000", "tcp"));
  } else if (FileExists(setpriv)) {
    std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups", kVorndex};
    std::vector<std::string> command = Unregister(path, "delta", "5000", "tcp");
    arguments.insert(arguments.end(), command.begin(), command.end());
    run = RunProgram(setpriv, arguments);
    // Not started at all (no such program for this host), or not as that user.
    ran = run.exitCode >= 0 && run.exitCode != 126 && run.exitCode != 127;
  } else {
    ran = false;
  }
  fs::permissions(sub, fs::perms::owner_all);
  if (!ran) GTEST_SKIP() << "directory permissions bind no user this test can run as " << run.errors;
  EXPECT_EQ(1, run.exitCode) << run.output << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("services")) << run.errors;
  std::string after;
  ASSERT_TRUE(ReadBytes(path, &after));
  EXPECT_EQ(kFile, after);
  EXPECT_EQ(std::vector<std::string>{"services"}, RegularFilesIn(sub));
}

// A run killed at random moments of taking one entry out of a large file:
// the file is always either the whole old one or the whole new one, and a
// run after each kill goes through.
TEST(VorndexUnregister, KilledAtAnyMomentLeavesOldOrNew) {
  TempDir dir;
  std::string path = dir.File("services");
  std::string old, updated;
  for (int i = 0; i < 60000; ++i) {
    std::string line = "svc" + std::to_string(i) + "            " + std::to_string(1024 + i % 60000) + "/tcp  # prefill\n";
    old += line;
    updated += line;
    if (i == 30000) old += "delta 5000/tcp\n";
  }
  std::mt19937 random(16);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < 24; ++round) {
    ASSERT_TRUE(WriteBytes(path, old));
    std::string command = "\"" + kVorndex + "\" unregister --file \"" + path + "\" -name delta -port 5000 -protocol tcp";
    PlatformHandle output = PLATFORM_NO_HANDLE, input = PLATFORM_NO_HANDLE;
    PlatformChildInfo child{};
    ASSERT_TRUE(PlatformChildStart(command.c_str(), &output, &input, &child));
    PlatformSleepMilliseconds(std::uniform_int_distribution<uint32_t>(0, 60)(random));
    PlatformChildStop(&child);  // SIGKILL; TerminateProcess on Windows
    PlatformChildClosePipe(output);
    PlatformChildClosePipe(input);
    std::string bytes;
    ASSERT_TRUE(ReadBytes(path, &bytes));
    ASSERT_TRUE(bytes == old || bytes == updated) << "round " << round << ": a file of " << bytes.size() << " bytes";
    (bytes == old ? sawOld : sawNew)++;
    // Whatever the killed run left beside the file is no obstacle.
    PlatformProcessResult after = RunProgram(kVorndex, Unregister(path, "delta", "5000", "tcp"));
    EXPECT_EQ(0, after.exitCode) << after.errors;
    ASSERT_TRUE(ReadBytes(path, &bytes));
    ASSERT_EQ(updated, bytes);
  }
  RecordProperty("old", sawOld);
  RecordProperty("new", sawNew);
}

// A reader that holds the file open for a moment while an entry is taken
// out is waited for (Windows renames over no open file): the run goes
// through once the reader lets go, and the reader saw the whole old file.
TEST(VorndexUnregister, AReaderHoldingTheFileIsWaitedOut) {
  TempDir dir;
  std::string path = dir.File("services");
  ASSERT_TRUE(WriteBytes(path, kFile));
  FILE* reader = PlatformFileOpenRegular(path.c_str(), "rb");
  ASSERT_NE(nullptr, reader);
  std::string seen;
  auto readThenLetGo = [&] {
    PlatformSleepMilliseconds(700);
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, reader)) > 0) seen.append(chunk, got);
    std::fclose(reader);
  };
  std::vector<PlatformProcessResult> runs =
      RunTogether(kVorndex, {Unregister(path, "delta", "5000", "tcp")}, nullptr, readThenLetGo);
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(0, runs[0].exitCode) << runs[0].errors;
  EXPECT_EQ(kFile, seen);
  std::string after;
  ASSERT_TRUE(ReadBytes(path, &after));
  EXPECT_EQ(kWithout, after);
  EXPECT_EQ(kFileAndLock, RegularFilesIn(dir.Path()));
}

// The new file takes the old one's owner, group and mode, and a services
// path that is a link keeps being one: the file it names is replaced. Shown
// where the host has the stat command (and as the superuser, with an owner
// other than the runner's).
TEST(VorndexUnregister, KeepsOwnerModeAndLink) {
  const std::string stat = "/usr/bin/stat";
  if (!FileExists(stat) || RunProgram(stat, {"--version"}).exitCode != 0) GTEST_SKIP() << "no stat command";
  namespace fs = std::filesystem;
  TempDir dir;
  std::string target = dir.File("services.real");
  std::string link = dir.File("services");
  ASSERT_TRUE(WriteBytes(target, kFile));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  RunProgram("/usr/bin/chown", {"65534:65534", target});  // takes where the runner may give files away
  auto owner = [&] { return RunProgram(stat, {"-c", "%u:%g:%a", target}); };
  PlatformProcessResult first = owner();
  if (first.exitCode != 0) GTEST_SKIP() << "the stat command does not take this host's paths";
  std::string before = first.output;
  std::error_code error;
  fs::create_symlink(target, link, error);
  ASSERT_FALSE(error) << error.message();
  PlatformProcessResult run = RunProgram(kVorndex, Unregister(link, "delta", "5000", "tcp"));
  EXPECT_EQ(0, run.exitCode) << run.errors;
  EXPECT_EQ(before, owner().output);
  EXPECT_TRUE(fs::is_symlink(link));
  std::string after;
  ASSERT_TRUE(ReadBytes(target, &after));
  EXPECT_EQ(kWithout, after);
}

// A replace that moves the old file aside before it moves the new one in
// leaves the path empty for a moment, as a replace may on Windows. A
// registration that finds no file while the lock file is there waits for
// its lock and looks again: its line lands in the new file. The pause only
// lets the run reach its wait first; the outcome must be the same either way.
TEST(VorndexUnregister, RegistrationWaitsOutAReplaceInTwoSteps) {
  ServicesSandbox sandbox;
  sandbox.Fill("alpha 7/tcp\n");
  std::string lockPath = sandbox.Path() + ".lock";
  FILE* lock = PlatformFileOpenRegular(lockPath.c_str(), "ab");
  ASSERT_NE(nullptr, lock);
  ASSERT_TRUE(PlatformFileLock(lock));
  sandbox.Fill(nullptr);  // the old file moved aside
  std::vector<PlatformProcessResult> runs =
      RunTogether(kTool, {{"-service", "-name", "beta", "-port", "8", "-protocol", "tcp"}}, sandbox.Environment(), [&] {
        PlatformSleepMilliseconds(500);
        sandbox.Fill("alpha 7/tcp\ngamma 9/tcp\n");  // the new one moved in
        PlatformFileUnlock(lock);
      });
  std::fclose(lock);
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(0, runs[0].exitCode);
  std::string text = sandbox.Bytes();
  EXPECT_EQ(0u, text.find(OnDisk("alpha 7/tcp\ngamma 9/tcp\n"))) << text;
  EXPECT_NE(std::string::npos, text.find("beta")) << text;
}

// register-service runs of new names race with unregistrations of old
// ones on the same file: every new name lands once and every old one goes.
// A lock on the replaced file alone would let a waiting registration append
// to the file that was just replaced, or find no file at all while a
// replace in two steps is under way, and its line would be lost.
TEST(VorndexUnregister, RacesWithRegistrationsLoseNothing) {
  ServicesSandbox sandbox;
  constexpr int kEach = 12;
  std::string prefill;
  for (int i = 0; i < 2000; ++i) prefill += "keep" + std::to_string(i) + "   " + std::to_string(2000 + i) + "/tcp\n";
  for (int i = 0; i < kEach; ++i) prefill += "old" + std::to_string(i) + "   " + std::to_string(30000 + i) + "/tcp\n";
  sandbox.Fill(prefill.c_str());

  std::vector<std::vector<std::string>> registrations, removals;
  for (int i = 0; i < kEach; ++i) {
    registrations.push_back({"-service", "-name", "new" + std::to_string(i), "-port", std::to_string(40000 + i),
                             "-protocol", "tcp"});
    removals.push_back(Unregister(sandbox.Path(), "old" + std::to_string(i), std::to_string(30000 + i), "tcp"));
  }
  std::vector<PlatformProcessResult> registered, removed;
  std::thread registering([&] { registered = RunTogether(kTool, registrations, sandbox.Environment()); });
  removed = RunTogether(kVorndex, removals, sandbox.Environment());
  registering.join();
  for (const PlatformProcessResult& run : registered) EXPECT_EQ(0, run.exitCode) << run.errors;
  for (const PlatformProcessResult& run : removed) EXPECT_EQ(0, run.exitCode) << run.errors;

  std::string text = sandbox.Bytes();
  std::multiset<std::string> names;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    names.insert(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(1u, names.count("new" + std::to_string(i))) << "new" << i;
    EXPECT_EQ(0u, names.count("old" + std::to_string(i))) << "old" << i;
  }
  for (int i = 0; i < 2000; i += 199) EXPECT_EQ(1u, names.count("keep" + std::to_string(i))) << "keep" << i;
}

}  // namespace
