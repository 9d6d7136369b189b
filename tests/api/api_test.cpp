// The C interface from a C++ program that links the shared library (and
// nothing else of the library): the diagnostics readers, each family of
// calls, bad arguments, and a vorndexd (started as the child of a
// "DetachedServer" connection) reached through a server alias.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/config/config_fixture.h"
#include "vorndex/vorndex.h"

namespace {

using vxtest::TempDir;
using vxtest::WindowsDir;

const std::string kTruncated = "Daten wurden abgeschnitten ";
const std::string kNoProtocol = "In der Verbindungs Zeichenkette ist kein Protokoll angegeben";

// A diagnostics record as the readers give it.
struct Record {
  std::string state;
  int32_t native = 0;
  int16_t code = 0;
  std::string message;
};

std::vector<Record> Records(const VxDiagArea* area) {
  std::vector<Record> records;
  for (int32_t i = 1; i <= VxDiagRecordCount(area); ++i) {
    Record record;
    char state[VX_SQLSTATE_SIZE];
    char message[VX_DIAG_MESSAGE_SIZE];
    int32_t length = -1;
    EXPECT_EQ(VxDiagGetRecord(area, i, state, &record.native, &record.code, message, sizeof message, &length),
              VX_SQL_SUCCESS);
    record.state = state;
    record.message = message;
    EXPECT_EQ(length, static_cast<int32_t>(record.message.size()));
    records.push_back(record);
  }
  return records;
}

std::string Messages(const VxDiagArea* area) {
  std::string all;
  for (const Record& record : Records(area)) all += record.state + " " + record.message + "|";
  return all;
}

// An area that a cut path has put one "01004" warning into.
void PostTruncation(VxDiagArea* area) {
  char out[4];
  ASSERT_EQ(VxComposePath(area, "C:\\data", VX_SQL_NTS, "x.ini", VX_SQL_NTS, out, sizeof out),
            VX_SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(out, "C:\\");
}

class ApiDiag : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(area, nullptr); }
  void TearDown() override { VxDiagDestroy(area); }
  VxDiagArea* area = VxDiagCreate(nullptr);
};

TEST(ApiVersion, MatchesTheHeader) {
  EXPECT_EQ(std::string(VxVersion()), std::to_string(VORNDEX_VERSION_MAJOR) + "." +
                                          std::to_string(VORNDEX_VERSION_MINOR) + "." +
                                          std::to_string(VORNDEX_VERSION_PATCH));
}

TEST_F(ApiDiag, EmptyAndNull) {
  EXPECT_EQ(VxDiagRecordCount(area), 0);
  EXPECT_EQ(VxDiagReturnCode(area), VX_SQL_SUCCESS);
  char message[8] = "canary";
  EXPECT_EQ(VxDiagGetRecord(area, 1, nullptr, nullptr, nullptr, message, sizeof message, nullptr), VX_SQL_NO_DATA);
  EXPECT_STREQ(message, "canary");
  EXPECT_EQ(VxDiagGetRecord(area, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), VX_SQL_ERROR);
  EXPECT_EQ(VxDiagGetRecord(area, -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr), VX_SQL_ERROR);

  EXPECT_EQ(VxDiagRecordCount(nullptr), 0);
  EXPECT_EQ(VxDiagReturnCode(nullptr), VX_SQL_SUCCESS);
  EXPECT_EQ(VxDiagGetRecord(nullptr, 1, nullptr, nullptr, nullptr, message, sizeof message, nullptr),
            VX_SQL_INVALID_HANDLE);
  VxDiagClear(nullptr);
  VxDiagDestroy(nullptr);
}

TEST_F(ApiDiag, OneRecord) {
  PostTruncation(area);
  EXPECT_EQ(VxDiagReturnCode(area), VX_SQL_SUCCESS_WITH_INFO);
  ASSERT_EQ(VxDiagRecordCount(area), 1);
  char state[VX_SQLSTATE_SIZE + 1];
  std::memset(state, 'x', sizeof state);
  int32_t native = -1;
  int16_t code = 0;
  char message[VX_DIAG_MESSAGE_SIZE];
  int32_t length = -1;
  EXPECT_EQ(VxDiagGetRecord(area, 1, state, &native, &code, message, sizeof message, &length), VX_SQL_SUCCESS);
  EXPECT_STREQ(state, "01004");
  EXPECT_EQ(state[VX_SQLSTATE_SIZE], 'x');  // six bytes, no more
  EXPECT_EQ(native, 1);  // the native error the library gives a cut
  EXPECT_EQ(code, 1);
  EXPECT_EQ(message, kTruncated);
  EXPECT_EQ(length, static_cast<int32_t>(kTruncated.size()));
  EXPECT_EQ(VxDiagGetRecord(area, 2, state, &native, &code, message, sizeof message, &length), VX_SQL_NO_DATA);
  // Every output may be left out; only the length is asked for here.
  length = -1;
  EXPECT_EQ(VxDiagGetRecord(area, 1, nullptr, nullptr, nullptr, nullptr, 0, &length), VX_SQL_SUCCESS);
  EXPECT_EQ(length, static_cast<int32_t>(kTruncated.size()));
  EXPECT_EQ(VxDiagGetRecord(area, 1, nullptr, nullptr, nullptr, message, -1, nullptr), VX_SQL_ERROR);

  VxDiagClear(area);
  EXPECT_EQ(VxDiagRecordCount(area), 0);
  EXPECT_EQ(VxDiagReturnCode(area), VX_SQL_SUCCESS);
}

TEST_F(ApiDiag, ManyRecordsOldestFirst) {
  constexpr int kWarnings = 40;
  for (int i = 0; i < kWarnings; ++i) PostTruncation(area);
  EXPECT_EQ(VxNetConnect(area, 0, "Host=x", VX_SQL_NTS, nullptr), 0);
  EXPECT_EQ(VxDiagReturnCode(area), VX_SQL_ERROR);
  std::vector<Record> records = Records(area);
  ASSERT_GE(records.size(), static_cast<size_t>(kWarnings + 1));
  for (int i = 0; i < kWarnings; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(records[i].state, "01004");
    EXPECT_EQ(records[i].code, 1);
  }
  // Then the refusal of the connect: the manager's handle check of an
  // environment that does not exist, each an error.
  for (size_t i = kWarnings; i < records.size(); ++i) {
    EXPECT_EQ(records[i].state, "HY000");
    EXPECT_EQ(records[i].code, -1);
  }
  int32_t count = VxDiagRecordCount(area);
  EXPECT_EQ(VxDiagGetRecord(area, count, nullptr, nullptr, nullptr, nullptr, 0, nullptr), VX_SQL_SUCCESS);
  EXPECT_EQ(VxDiagGetRecord(area, count + 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr), VX_SQL_NO_DATA);
}

// A message cut to the caller's buffer: size - 1 bytes and a NUL, never a
// byte beyond, the whole length reported, and the warning code as the
// result ("01004" style, not posted: the area is only read).
TEST_F(ApiDiag, MessageCutToTheBuffer) {
  int32_t environment = VxNetAllocEnv(area, nullptr, 0);
  ASSERT_GT(environment, 0);
  EXPECT_EQ(VxNetConnect(area, environment, "Host=x", VX_SQL_NTS, nullptr), 0);
  EXPECT_EQ(VxNetFreeEnv(area, environment), VX_SQL_ERROR);  // the area's code
  ASSERT_EQ(Messages(area), "HY000 " + kNoProtocol + "|");
  const auto whole = static_cast<int32_t>(kNoProtocol.size());

  struct Row {
    int32_t size;
    VxReturn result;
    std::string stored;
  };
  const Row rows[] = {
      {1, VX_SQL_SUCCESS_WITH_INFO, ""},
      {10, VX_SQL_SUCCESS_WITH_INFO, kNoProtocol.substr(0, 9)},
      {whole, VX_SQL_SUCCESS_WITH_INFO, kNoProtocol.substr(0, whole - 1)},
      {whole + 1, VX_SQL_SUCCESS, kNoProtocol},
      {VX_DIAG_MESSAGE_SIZE, VX_SQL_SUCCESS, kNoProtocol},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    std::vector<char> buffer(static_cast<size_t>(row.size) + 8, '#');
    int32_t length = -1;
    EXPECT_EQ(VxDiagGetRecord(area, 1, nullptr, nullptr, nullptr, buffer.data(), row.size, &length), row.result);
    EXPECT_EQ(length, whole);
    EXPECT_EQ(std::string(buffer.data()), row.stored);
    for (size_t i = row.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
  }
  // A size of 0 has no room even for the NUL: nothing is written.
  char untouched[4] = {'#', '#', '#', '#'};
  int32_t length = -1;
  EXPECT_EQ(VxDiagGetRecord(area, 1, nullptr, nullptr, nullptr, untouched, 0, &length), VX_SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(length, whole);
  EXPECT_EQ(std::string(untouched, 4), "####");
  EXPECT_EQ(VxDiagRecordCount(area), 1);  // reading posted nothing
}

TEST(ApiProfile, Lookups) {
  TempDir dir;
  std::string path = dir.Write("app.ini",
                               "[alpha]\nConnect = a;b\nName = \"x;y\" ; comment\n"
                               "[beta]\nkey=\n");
  char out[64];
  EXPECT_EQ(VxProfileGetString("alpha", "Connect", "none", out, sizeof out, path.c_str()), 1);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(VxProfileGetString("alpha", "Name", "none", out, sizeof out, path.c_str()), 3);
  EXPECT_STREQ(out, "x;y");
  EXPECT_EQ(VxProfileGetString("beta", "key", "none", out, sizeof out, path.c_str()), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(VxProfileGetString("beta", "missing", "none", out, sizeof out, path.c_str()), 4);
  EXPECT_STREQ(out, "none");
  EXPECT_EQ(VxProfileGetString("", "", nullptr, out, sizeof out, path.c_str()), 10);
  EXPECT_EQ(std::string(out, 12), std::string("alpha\0beta\0\0", 12));
  EXPECT_EQ(VxProfileGetString("alpha", "Connect", "dflt", out, sizeof out, dir.Path("missing.ini").c_str()), 4);
  EXPECT_STREQ(out, "dflt");
  EXPECT_EQ(VxProfileGetString("alpha", "Connect", "d", nullptr, 10, path.c_str()), 0);
  EXPECT_EQ(VxProfileGetString(nullptr, nullptr, nullptr, out, sizeof out, nullptr), 0);
}

TEST(ApiPath, SplitAliasAndCompose) {
  WindowsDir windows;
  ASSERT_TRUE(windows.Write("vorndex.ini", "[alpha]\nConnect=Protocol=TCP\n[beta]\nConnect=\n"));
  EXPECT_EQ(VxHasServerAlias("alpha", VX_SQL_NTS), 1);
  EXPECT_EQ(VxHasServerAlias("beta", VX_SQL_NTS), 0);
  EXPECT_EQ(VxHasServerAlias("gamma", VX_SQL_NTS), 0);
  EXPECT_EQ(VxHasServerAlias(nullptr, VX_SQL_NTS), 0);

  char rest[32];
  char server[8];
  VxSplitServerPath("\\\\alpha\\data\\x.ini", VX_SQL_NTS, rest, sizeof rest, server, sizeof server);
  EXPECT_STREQ(server, "alpha");
  EXPECT_STREQ(rest, "data\\x.ini");
  VxSplitServerPath("//a-very-long-server/r", VX_SQL_NTS, rest, sizeof rest, server, sizeof server);
  EXPECT_STREQ(server, "a-very-");  // cut to its buffer
  EXPECT_STREQ(rest, "r");
  VxSplitServerPath("C:\\data", VX_SQL_NTS, rest, sizeof rest, nullptr, 0);
  EXPECT_STREQ(rest, "C:\\data");
  VxSplitServerPath(nullptr, VX_SQL_NTS, rest, sizeof rest, server, sizeof server);
  EXPECT_STREQ(rest, "");

  struct Row {
    const char* directory;
    const char* file;
    const char* composed;
  };
  const Row rows[] = {
      {"C:\\data", "x.ini", "C:\\data\\x.ini"},
      {"C:\\data\\", "\\x.ini", "C:\\data\\x.ini"},
      {"C:\\data/", "x.ini", "C:\\data/x.ini"},
      {"", "\\x.ini", "\\x.ini"},
      {"//beta/share", "f", "//beta/share\\f"},  // no alias: joined as any path
  };
  VxDiagArea* area = VxDiagCreate(nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.directory);
    char out[VX_PATH_SIZE];
    EXPECT_EQ(VxComposePath(area, row.directory, VX_SQL_NTS, row.file, VX_SQL_NTS, out, sizeof out), VX_SQL_SUCCESS);
    EXPECT_STREQ(out, row.composed);
  }
  VxDiagDestroy(area);
}

TEST(ApiTranslation, TablesBothWays) {
  TempDir dir;
  std::string name = dir.Write("upper.tbl", "65:97 66:98\n");
  const VxTranslationTable* table = VxTranslationFind(name.c_str());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(VxTranslationFind(name.c_str()), table);  // loaded once
  EXPECT_EQ(VxTranslationFind(""), nullptr);
  EXPECT_EQ(VxTranslationFind(nullptr), nullptr);
  EXPECT_EQ(VxTranslationFind(dir.Path("missing.tbl").c_str()), nullptr);

  char out[16];
  EXPECT_EQ(VxTranslateOut(table, "ABC", VX_SQL_NTS, out, sizeof out), 3);
  EXPECT_STREQ(out, "abC");
  EXPECT_EQ(VxTranslateIn(table, "abc  ", VX_SQL_NTS, out, sizeof out), 3);  // trailing blanks dropped
  EXPECT_STREQ(out, "ABc");
  EXPECT_EQ(VxTranslateByteIn(table, 'a'), 'A');
  EXPECT_EQ(VxTranslateByteIn(nullptr, 'a'), 'a');
  EXPECT_EQ(VxTranslateOut(nullptr, "ABC", VX_SQL_NTS, out, 3), 2);  // plain copy, cut
  EXPECT_STREQ(out, "AB");
  EXPECT_EQ(VxTranslateOut(table, "ABC", VX_SQL_NTS, nullptr, 8), 0);
  EXPECT_EQ(VxTranslateIn(table, "abc", VX_SQL_NTS, out, 0), 0);
}

TEST(ApiRemoteFile, LocalFile) {
  TempDir dir;
  std::string path = dir.Write("lines.txt", "one\ntwo\n");
  int error = -1;
  VxRemoteFile* file = VxRemoteFileOpen(nullptr, path.c_str(), "r", &error);
  ASSERT_NE(file, nullptr) << error;
  char line[16];
  EXPECT_EQ(VxRemoteFileGets(line, sizeof line, file, &error), line);
  EXPECT_STREQ(line, "one\n");
  EXPECT_EQ(VxRemoteFileGets(line, 3, file, nullptr), line);  // cut as fgets cuts
  EXPECT_STREQ(line, "tw");
  EXPECT_EQ(VxRemoteFileGets(line, sizeof line, file, &error), line);
  EXPECT_STREQ(line, "o\n");
  error = -1;
  EXPECT_EQ(VxRemoteFileGets(line, sizeof line, file, &error), nullptr);
  EXPECT_EQ(error, 0);  // the end, no failure
  EXPECT_EQ(VxRemoteFileSetTranslation("", file, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(VxRemoteFileClose(file, &error), 0);
  EXPECT_EQ(error, 0);
}

// Wrong handles and arguments give the documented errors, never a crash.
TEST(ApiRemoteFile, BadHandlesAndArguments) {
  TempDir dir;
  int error = 0;
  EXPECT_EQ(VxRemoteFileOpen(nullptr, dir.Path("missing.txt").c_str(), "r", &error), nullptr);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(VxRemoteFileOpen(nullptr, nullptr, "r", &error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(VxRemoteFileOpen(nullptr, dir.Path("x").c_str(), nullptr, nullptr), nullptr);

  std::string path = dir.Write("f.txt", "x\n");
  VxRemoteFile* file = VxRemoteFileOpen(nullptr, path.c_str(), "r", &error);
  ASSERT_NE(file, nullptr);
  char line[8];
  EXPECT_EQ(VxRemoteFileGets(nullptr, 8, file, &error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(VxRemoteFileClose(file, &error), 0);

  // A closed handle, a pointer that is no file, the caller's own standard
  // streams cast to a handle: none is an open file.
  VxRemoteFile* notOpen[] = {file, reinterpret_cast<VxRemoteFile*>(line), nullptr,
                             reinterpret_cast<VxRemoteFile*>(stdin), reinterpret_cast<VxRemoteFile*>(stdout)};
  for (VxRemoteFile* handle : notOpen) {
    SCOPED_TRACE(static_cast<const void*>(handle));
    EXPECT_EQ(VxRemoteFileGets(line, sizeof line, handle, &error), nullptr);
    EXPECT_EQ(error, 9);
    EXPECT_EQ(VxRemoteFileSetTranslation("x", handle, &error), 1);
    EXPECT_EQ(error, 9);
    EXPECT_EQ(VxRemoteFileClose(handle, &error), 1);
    EXPECT_EQ(error, 9);
  }
}

TEST(ApiConnections, BadHandlesReportIntoTheArea) {
  VxDiagArea* area = VxDiagCreate(nullptr);
  char byte = 0;
  EXPECT_EQ(VxNetConnect(area, 7, "Protocol=TCP", VX_SQL_NTS, nullptr), 0);
  EXPECT_EQ(VxNetSend(area, 0, "x", 1), VX_SQL_ERROR);
  EXPECT_EQ(VxNetReceive(area, 3, &byte, 1), VX_SQL_ERROR);
  EXPECT_EQ(VxNetDisconnect(area, -1), VX_SQL_ERROR);
  EXPECT_EQ(VxSendString(area, 0, nullptr, nullptr, 0), VX_SQL_ERROR);
  VxSendNumber(area, 0, nullptr, 5);
  EXPECT_EQ(VxReceiveNumber(area, 0, nullptr), 0);
  EXPECT_EQ(VxReceiveErrno(area, 0), 0);
  EXPECT_EQ(VxReceiveString(area, 0, nullptr, nullptr, 0), VX_SQL_ERROR);
  EXPECT_EQ(VxReceiveStatus(area, 0, nullptr, nullptr), VX_SQL_ERROR);
  EXPECT_EQ(VxServiceConnect(area, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(VxNetFreeEnv(area, 0), VX_SQL_ERROR);
  EXPECT_GT(VxDiagRecordCount(area), 0);
  for (const Record& record : Records(area)) EXPECT_EQ(record.state, "HY000") << record.message;
  VxDiagDestroy(area);
  // Without an area the same calls record nothing and still fail.
  EXPECT_EQ(VxNetConnect(nullptr, 7, "Protocol=TCP", VX_SQL_NTS, nullptr), 0);
}

// A command-line word as the C runtimes split it again.
std::string Word(const std::string& word) {
  return word.find(' ') == std::string::npos ? word : "\"" + word + "\"";
}

// vorndexd serving a directory as the aliased server "srv", started by the
// library as the child of each connection.
class ApiThroughAnAlias : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(served.Dir() + "/docs");
    std::ofstream(served.Dir() + "/docs/lines.txt", std::ios::binary) << "one\ntwo\n";
    // "gone" names a local pipe that nobody serves.
    ASSERT_TRUE(windows.Write("vorndex.ini", "[srv]\nConnect='" + connect + "'\n[gone]\nConnect='Protocol=Local;Path=" +
                                                 served.Dir() + "/nobody'\n"));
    ASSERT_NE(area, nullptr);
  }
  void TearDown() override { VxDiagDestroy(area); }

  TempDir served;
  WindowsDir windows;
  std::string connect = "Protocol=DetachedServer;Command={" + Word(VX_VORNDEXD_PATH) + " --root " +
                        Word(served.Dir()) + " --stdio}";
  VxDiagArea* area = VxDiagCreate(nullptr);
};

TEST_F(ApiThroughAnAlias, ComposeOpenAndRead) {
  char path[VX_PATH_SIZE];
  EXPECT_EQ(VxComposePath(area, "\\\\srv\\docs", VX_SQL_NTS, "lines.txt", VX_SQL_NTS, path, sizeof path),
            VX_SQL_SUCCESS)
      << Messages(area);
  EXPECT_STREQ(path, "//srv/docs/lines.txt");
  int error = -1;
  VxRemoteFile* file = VxRemoteFileOpen(area, path, "r", &error);
  ASSERT_NE(file, nullptr) << error << " " << Messages(area);
  std::string text;
  char line[64];
  while (VxRemoteFileGets(line, sizeof line, file, &error) != nullptr) text += line;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(text, "one\ntwo\n");
  EXPECT_EQ(VxRemoteFileClose(file, &error), 0);

  // The server's answer "no such file" is an errno alone.
  EXPECT_EQ(VxRemoteFileOpen(area, "//srv/docs/missing.txt", "r", &error), nullptr);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(VxDiagRecordCount(area), 0) << Messages(area);
  char out[32];
  EXPECT_EQ(VxProfileGetString("srv", "Connect", "", out, sizeof out, "vorndex.ini"), 31);  // cut to the buffer
}

// A server that cannot be reached: the open fails with error 22, and the
// connection's own failure stands in the caller's area.
TEST_F(ApiThroughAnAlias, OpenOfAnUnreachableServerLeavesItsReasons) {
  int error = 0;
  EXPECT_EQ(VxRemoteFileOpen(area, "//gone/docs/lines.txt", "r", &error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(VxDiagReturnCode(area), VX_SQL_ERROR);
  std::vector<Record> records = Records(area);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].state, "HY000");
  EXPECT_NE(records[0].message.find("(connect)"), std::string::npos) << Messages(area);
  EXPECT_EQ(VxRemoteFileOpen(nullptr, "//gone/docs/lines.txt", "r", &error), nullptr);  // no area: errno alone
  EXPECT_EQ(error, 22);
}

// The server's refusal arrives as its own record, readable like any other.
TEST_F(ApiThroughAnAlias, RefusalIsARecord) {
  char path[VX_PATH_SIZE];
  EXPECT_EQ(VxComposePath(area, "//srv/..", VX_SQL_NTS, "x", VX_SQL_NTS, path, sizeof path), VX_SQL_ERROR);
  EXPECT_STREQ(path, "//srv/");
  std::vector<Record> records = Records(area);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].code, -1);
  EXPECT_NE(records[0].message.find("Der Pfad liegt au\xDF" "erhalb"), std::string::npos) << Messages(area);

  VxDiagClear(area);
  char resolved[VX_PATH_SIZE];
  EXPECT_EQ(VxResolveRemotePath(area, "srv", 3, "docs", VX_SQL_NTS, "lines.txt", VX_SQL_NTS, resolved,
                                sizeof resolved),
            VX_SQL_SUCCESS)
      << Messages(area);
  EXPECT_STREQ(resolved, "docs/lines.txt");
}

// Threads, each with a file of its own on the same server: the files share
// one pooled connection, and each thread still reads its own lines whole,
// since the interface never lets two requests overlap on it.
TEST_F(ApiThroughAnAlias, FilesOfOneServerFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  for (int which = 0; which < kThreads; ++which) {
    std::ofstream out(served.Dir() + "/docs/" + std::to_string(which) + ".txt", std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << which << "-" << i << "\n";
  }
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::string results[kThreads];
    std::atomic<int> opened{0};
    auto reader = [&](int which) {
      int error = 0;
      const std::string name = std::to_string(which);
      VxRemoteFile* file = VxRemoteFileOpen(nullptr, ("//srv/docs/" + name + ".txt").c_str(), "r", &error);
      // All read from the moment all files are open.
      ++opened;
      while (opened.load() < kThreads) std::this_thread::yield();
      if (file == nullptr) {
        results[which] = "open failed: " + std::to_string(error);
        return;
      }
      char line[64];
      int read = 0;
      while (VxRemoteFileGets(line, sizeof line, file, &error) != nullptr) {
        if (line != name + "-" + std::to_string(read) + "\n") {
          results[which] = "line " + std::to_string(read) + " is " + line;
          break;
        }
        ++read;
      }
      VxRemoteFileClose(file, nullptr);
      if (results[which].empty()) results[which] = std::to_string(read) + " lines, error " + std::to_string(error);
    };
    std::vector<std::thread> threads;
    for (int which = 0; which < kThreads; ++which) threads.emplace_back(reader, which);
    for (std::thread& thread : threads) thread.join();
    for (const std::string& result : results) EXPECT_EQ(result, std::to_string(kLines) + " lines, error 0");
  }
}

// The "Base" request spoken by hand with the connection manager and the
// service requests.
TEST_F(ApiThroughAnAlias, BaseRequestByHand) {
  int32_t environment = VxNetAllocEnv(area, nullptr, 0);
  ASSERT_GT(environment, 0) << Messages(area);
  uint32_t uses = 0;
  int32_t connection = VxServiceConnect(area, environment, nullptr, connect.c_str(), VX_SQL_NTS);
  ASSERT_GT(connection, 0) << Messages(area);
  // The same string again on this pooling environment: the same connection.
  EXPECT_EQ(VxNetConnect(area, environment, connect.c_str(), VX_SQL_NTS, &uses), connection);
  EXPECT_EQ(uses, 2u);
  EXPECT_EQ(VxNetDisconnect(area, connection), VX_SQL_SUCCESS);

  const char code = VX_BASE_RESOLVE_PATH;
  EXPECT_EQ(VxSendString(area, connection, nullptr, VX_SERVICE_BASE, VX_SQL_NTS), VX_SQL_SUCCESS);
  EXPECT_EQ(VxNetSend(area, connection, &code, 1), VX_SQL_SUCCESS);
  EXPECT_EQ(VxSendString(area, connection, nullptr, "docs", VX_SQL_NTS), VX_SQL_SUCCESS);
  EXPECT_EQ(VxSendString(area, connection, nullptr, "lines.txt", VX_SQL_NTS), VX_SQL_SUCCESS);
  EXPECT_EQ(VxNetSend(area, connection, nullptr, 0), VX_SQL_SUCCESS);
  char reply[VX_PATH_SIZE];
  EXPECT_EQ(VxReceiveString(area, connection, nullptr, reply, sizeof reply), VX_SQL_SUCCESS);
  EXPECT_STREQ(reply, "docs/lines.txt");
  VxDiagArea* status = VxDiagCreate(nullptr);
  EXPECT_EQ(VxReceiveStatus(area, connection, nullptr, status), VX_SQL_SUCCESS);
  EXPECT_EQ(VxDiagReturnCode(status), VX_SQL_SUCCESS) << Messages(status);
  VxDiagDestroy(status);
  const char end = VX_BASE_END;
  EXPECT_EQ(VxNetSend(area, connection, &end, 1), VX_SQL_SUCCESS);
  EXPECT_EQ(VxNetSend(area, connection, nullptr, 0), VX_SQL_SUCCESS);
  EXPECT_EQ(VxNetDisconnect(area, connection), VX_SQL_SUCCESS);
  EXPECT_EQ(VxNetFreeEnv(area, environment), VX_SQL_SUCCESS) << Messages(area);
}

}  // namespace
