// Server paths and the joining of directories and file names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/path.h"
#include "platform/env.h"
#include "platform/sysinfo.h"
#include "runtime/diag.h"
#include "tests/tool/support.h"

namespace {

// A path that starts with two slashes of either kind gives a server named up to the next slash,
// and the rest after that slash. "///x" gives an empty server and "x". The rows show that "\\\\"
// alone comes back whole, that other paths come back unchanged with an empty server, and that "
// " comes back empty. A counted length of 3 on "//abc" leaves the server "a". A 300-character
// server is cut to the 255 that its 256-byte buffer holds.
TEST(SplitServerPath, Table) {
  const std::string longServer(300, 's');
  struct Row {
    std::string path;
    int32_t length;
    std::string rest, server;
  } rows[] = {
      {"\\\\alpha\\data\\x.ini", SQL_NTS, "data\\x.ini", "alpha"},
      {"//alpha/data/x.ini", SQL_NTS, "data/x.ini", "alpha"},
      {"/\\alpha/data  ", SQL_NTS, "data", "alpha"},
      {"//alpha", SQL_NTS, "", "alpha"},
      {"//alpha/", SQL_NTS, "", "alpha"},
      {"//alpha//x", SQL_NTS, "/x", "alpha"},
      {"///x", SQL_NTS, "x", ""},
      {"\\\\", SQL_NTS, "\\\\", ""},
      {"\\\\   ", SQL_NTS, "\\\\   ", ""},
      {"//a", SQL_NTS, "", "a"},
      {"//abc", 3, "", "a"},
      {"C:\\data", SQL_NTS, "C:\\data", ""},
      {"C:\\data  ", SQL_NTS, "C:\\data  ", ""},
      {"/etc", SQL_NTS, "/etc", ""},
      {"", SQL_NTS, "", ""},
      {"   ", SQL_NTS, "", ""},
      {"//" + longServer + "/r", SQL_NTS, "r", std::string(255, 's')},
  };
  for (const Row& row : rows) {
    char rest[512], server[256];
    // Both buffers are filled with 'x' so that each result must be terminated by the call itself.
    std::memset(rest, 'x', sizeof rest);
    std::memset(server, 'x', sizeof server);
    SplitServerPath(row.path.c_str(), row.length, rest, sizeof rest, server, sizeof server);
    EXPECT_EQ(rest, row.rest) << "[" << row.path.substr(0, 20) << "]";
    EXPECT_EQ(server, row.server) << "[" << row.path.substr(0, 20) << "]";
  }
}

// A 4-byte rest holds "dat" and a 3-byte server holds "al". A null buffer with size 0 is skipped,
// while the other buffer is still filled.
TEST(SplitServerPath, SmallAndMissingBuffers) {
  char rest[4], server[3];
  SplitServerPath("//alpha/data", SQL_NTS, rest, sizeof rest, server, sizeof server);
  EXPECT_STREQ(rest, "dat");
  EXPECT_STREQ(server, "al");
  SplitServerPath("//alpha/data", SQL_NTS, nullptr, 0, server, sizeof server);
  EXPECT_STREQ(server, "al");
  SplitServerPath("//alpha/data", SQL_NTS, rest, sizeof rest, nullptr, 0);
  EXPECT_STREQ(rest, "dat");
}

// Joining puts a single backslash between directory and file. A trailing separator on the
// directory and leading slashes on the file collapse into that one backslash, while a directory
// ending in "/" keeps its "/". A null, empty or blank file gives the directory alone, and a null
// or empty directory gives the file unchanged. Counted lengths of 7 and 5 cut "C:\\datab" and
// "x.inix" before joining.
TEST(ComposePath, Table) {
  struct Row {
    const char* directory;
    int32_t directoryLength;
    const char* file;
    int32_t fileLength;
    const char* expected;
  } rows[] = {
      {"C:\\data", SQL_NTS, "x.ini", SQL_NTS, "C:\\data\\x.ini"},
      {"C:\\data\\", SQL_NTS, "\\x.ini", SQL_NTS, "C:\\data\\x.ini"},
      {"C:\\data", SQL_NTS, "//\\x.ini", SQL_NTS, "C:\\data\\x.ini"},
      {"C:\\data", SQL_NTS, "", SQL_NTS, "C:\\data"},
      {"C:\\data", SQL_NTS, "   ", SQL_NTS, "C:\\data"},
      {"C:\\data", SQL_NTS, nullptr, SQL_NTS, "C:\\data"},
      {"C:\\data/", SQL_NTS, "x.ini", SQL_NTS, "C:\\data/x.ini"},
      {"C:\\data  ", SQL_NTS, "x.ini", SQL_NTS, "C:\\data  \\x.ini"},
      {"C:\\data/  ", SQL_NTS, "x.ini", SQL_NTS, "C:\\data/  x.ini"},
      {"", SQL_NTS, "\\x.ini", SQL_NTS, "\\x.ini"},
      {nullptr, SQL_NTS, "x.ini", SQL_NTS, "x.ini"},
      {"C:\\datab", 7, "x.inix", 5, "C:\\data\\x.ini"},
      {"C:\\data", SQL_NTS, "\\", SQL_NTS, "C:\\data\\"},
      {"\\\\host\\share", SQL_NTS, "x.ini", SQL_NTS, "\\\\host\\share\\x.ini"},
      {"/etc", SQL_NTS, "services", SQL_NTS, "/etc\\services"},
  };
  for (const Row& row : rows) {
    char out[512];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(ComposePath(nullptr, row.directory, row.directoryLength, row.file, row.fileLength, out, sizeof out),
              SQL_SUCCESS);
    EXPECT_STREQ(out, row.expected) << (row.directory ? row.directory : "(null)") << " + "
                                    << (row.file ? row.file : "(null)");
  }
}

// Walks the records from LIST_FIRST through LIST_NEXT until null, comparing each sqlState. This
// moves the list's current position.
bool HasState(DiagArea* area, const char* state) {
  for (auto* record = static_cast<DiagRecord*>(ListPosition(area->records, LIST_FIRST, nullptr)); record != nullptr;
       record = static_cast<DiagRecord*>(ListPosition(area->records, LIST_NEXT, nullptr)))
    if (std::strcmp(record->sqlState, state) == 0) return true;
  return false;
}

// Eight bytes hold "C:\\data" and its terminator, so the file part is dropped. The call returns
// SQL_SUCCESS_WITH_INFO and posts the truncation state.
TEST(ComposePath, CutsArePostedAsTruncation) {
  DiagArea* area = DiagCreate(nullptr);
  ASSERT_NE(area, nullptr);
  char out[8];
  EXPECT_EQ(ComposePath(area, "C:\\data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(out, "C:\\data");
  EXPECT_TRUE(HasState(area, STR_STATE_TRUNCATED));
  DiagDestroy(area);

  // The joining buffer holds 511 characters, whatever the output's size.
  area = DiagCreate(nullptr);
  ASSERT_NE(area, nullptr);
  // The output has 1024 bytes, yet a 600-character directory still comes out as 511 characters.
  std::string directory(600, 'd');
  char big[1024];
  EXPECT_EQ(ComposePath(area, directory.c_str(), SQL_NTS, "x", SQL_NTS, big, sizeof big), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::string(big), std::string(511, 'd'));
  EXPECT_TRUE(HasState(area, STR_STATE_TRUNCATED));
  DiagDestroy(area);

  area = DiagCreate(nullptr);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(ComposePath(area, "C:\\data", SQL_NTS, "x.ini", SQL_NTS, big, sizeof big), SQL_SUCCESS);
  EXPECT_FALSE(HasState(area, STR_STATE_TRUNCATED));
  DiagDestroy(area);

  // No room at all for the path is a cut too, as for StrCopy: a caller must
  // not take the untouched buffer for the path.
  struct Row {
    char* out;
    int32_t size;
  } rows[] = {{nullptr, 0}, {nullptr, 512}, {big, 0}, {big, -1}};
  for (const Row& row : rows) {
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
    big[0] = '!';
    EXPECT_EQ(ComposePath(area, "C:\\data", SQL_NTS, "x.ini", SQL_NTS, row.out, row.size), SQL_SUCCESS_WITH_INFO)
        << (row.out ? "buffer" : "null") << " of " << row.size;
    EXPECT_TRUE(HasState(area, STR_STATE_TRUNCATED));
    EXPECT_EQ(big[0], '!');
    DiagDestroy(area);
  }
}

// Servers with a "Connect" value in "vorndex.ini" have an alias; their paths
// come back as "//server/" and the server's answer, which is empty while no
// server answers.
class ServerAliases : public ::testing::Test {
 protected:
  // Points VORNDEX_WINDIR at a fresh directory and writes "vorndex.ini" there. The profile has one
  // section with a Connect value, one with an empty Connect and one without Connect.
  void SetUp() override {
    const char* before = std::getenv("VORNDEX_WINDIR");
    had_ = before != nullptr;
    if (had_) saved_ = before;
    PlatformSetEnvironment("VORNDEX_WINDIR", dir_.Path().c_str());
    char directory[512];
    uint32_t length = PlatformGetWindowsDirectory(directory, sizeof directory);
    // A reported length of at least the buffer's size is treated as empty, so the compared string
    // never reaches past the buffer.
    if (std::string(directory, length < sizeof directory ? length : 0) != dir_.Path())
      GTEST_SKIP() << "the Windows directory cannot be moved on this host";
    ASSERT_TRUE(WriteBytes(dir_.File("vorndex.ini"),
                           "[alpha]\nConnect=Protocol=TCP;Host=alpha\n"
                           "[empty]\nConnect=\n"
                           "[other]\nCodeTranslation=x.tab\n"));
  }
  void TearDown() override { PlatformSetEnvironment("VORNDEX_WINDIR", had_ ? saved_.c_str() : nullptr); }

  TempDir dir_;
  bool had_ = false;
  std::string saved_;
};

// The rows show that section names match in case, that trailing blanks are trimmed, and that a
// counted length of 5 on "alphabet" reads "alpha". An empty Connect value counts as no alias.
TEST_F(ServerAliases, RecognisedFromTheProfile) {
  EXPECT_EQ(HasServerAlias("alpha", SQL_NTS), 1);
  EXPECT_EQ(HasServerAlias("alpha   ", SQL_NTS), 1);
  EXPECT_EQ(HasServerAlias("alphabet", 5), 1);
  EXPECT_EQ(HasServerAlias("Alpha", SQL_NTS), 0);
  EXPECT_EQ(HasServerAlias("empty", SQL_NTS), 0);
  EXPECT_EQ(HasServerAlias("other", SQL_NTS), 0);
  EXPECT_EQ(HasServerAlias("nowhere", SQL_NTS), 0);
  EXPECT_EQ(HasServerAlias("", SQL_NTS), 0);
  EXPECT_EQ(HasServerAlias(nullptr, SQL_NTS), 0);
}

// Only the server with a non-empty Connect, matched in case, turns the whole path into "//alpha/",
// whatever the rest and the file. The others are joined as usual.
TEST_F(ServerAliases, ComposePathOfAnAliasedServer) {
  struct Row {
    const char* directory;
    const char* expected;
  } rows[] = {
      {"//alpha/data", "//alpha/"},
      {"\\\\alpha\\data\\sub", "//alpha/"},
      {"\\\\alpha", "//alpha/"},
      {"\\\\empty\\data", "\\\\empty\\data\\x.ini"},
      {"\\\\other\\data", "\\\\other\\data\\x.ini"},
      {"\\\\Alpha\\data", "\\\\Alpha\\data\\x.ini"},
  };
  for (const Row& row : rows) {
    char out[512];
    EXPECT_EQ(ComposePath(nullptr, row.directory, SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_SUCCESS);
    EXPECT_STREQ(out, row.expected) << row.directory;
  }
}

}  // namespace
