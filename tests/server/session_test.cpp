// The session on byte buffers: every request's reply byte for byte, the
// path rules, the confinement to the root (links out of it, a FIFO outside,
// a link swapped while /proc is hidden), and the bounds that end a session
// or refuse a request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/translation.h"
#include "net/wire.h"
#include "platform/confined.h"
#include "server/session.h"
#include "tests/support/peer.h"
#include "tests/support/support.h"

namespace {

std::string T(const std::string& text) { return text + std::string(1, '\0'); }
std::string C(uint8_t code) { return std::string(1, static_cast<char>(code)); }
const std::string kHello = T("VORNDEX");
const std::string kOk = T("0") + T("1");  // an empty status block of return code 0

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = PlatformRootOpen(dir_.Path().c_str());
    ASSERT_NE(nullptr, root_);
    SessionSharedInit(&shared_, root_, 0);
    ASSERT_TRUE(WriteBytes(dir_.File("a.txt"), "first\nsecond line\nlast"));
  }
  void TearDown() override { PlatformRootClose(root_); }
  // Runs one session on `input`; its replies, and its end in `*end`.
  std::string Run(const std::string& input, int32_t* end = nullptr) {
    std::string replies;
    Session session;
    SessionInitBuffer(&session, &shared_, input.data(), input.size(), &replies);
    int32_t got = SessionRun(&session);
    if (end != nullptr) *end = got;
    return replies;
  }
  TempDir dir_;
  PlatformRoot root_ = nullptr;
  SessionShared shared_;
};

TEST_F(SessionTest, OpenReadAndCloseAFileByteForByte) {
  int32_t end = -1;
  std::string replies = Run(kHello + T("StdIO") + C(FILE_OPEN) + T("a.txt") + T("rb") +  //
                                C(FILE_GETS) + T("512") + T("1") +                       //
                                C(FILE_GETS) + T("8") + T("1") +                         //
                                C(FILE_GETS) + T("512") + T("1") +                       //
                                C(FILE_GETS) + T("512") + T("1") +                       //
                                C(FILE_GETS) + T("512") + T("1") +                       //
                                C(FILE_CLOSE) + T("1") +                                 //
                                C(FILE_GETS) + T("512") + T("1"),
                            &end);
  EXPECT_EQ(T("1") + T("0") +                                  // handle 1, no error
                T("1") + T("0") + T("512") + T("first\n") +    // a line, read with the client's size
                T("1") + T("0") + T("8") + T("second ") +      // cut as fgets cuts at size 8
                T("1") + T("0") + T("512") + T("line\n") +     // and the rest of it
                T("1") + T("0") + T("512") + T("last") +       // the last line without a line end
                T("0") + T("0") +                              // end of file: no line, no error
                T("0") + T("0") +                              // closed
                T("0") + T("2"),                               // the handle is gone: bad file
            replies);
  EXPECT_EQ(SESSION_END_CLOSED, end);
}

TEST_F(SessionTest, HandlesAreUniqueAndNeverZero) {
  std::string replies = Run(kHello + T("StdIO") + C(FILE_OPEN) + T("a.txt") + T("r") + C(FILE_OPEN) + T("a.txt") +
                            T("rt") + C(FILE_CLOSE) + T("1") + C(FILE_OPEN) + T("a.txt") + T("r"));
  EXPECT_EQ(T("1") + T("0") + T("2") + T("0") + T("0") + T("0") + T("3") + T("0"), replies);
}

TEST_F(SessionTest, FailedOpensAnswerZeroAndTheErrorNumber) {
  ASSERT_TRUE(WriteBytes(dir_.File("sub"), ""));
  struct Row {
    const char* path;
    const char* mode;
    int32_t error;
  } rows[] = {
      {"missing.txt", "r", SERVER_NO_SUCH_FILE},
      {"a.txt", "w", SERVER_ACCESS_DENIED},
      {"a.txt", "a", SERVER_ACCESS_DENIED},
      {"a.txt", "r+", SERVER_ACCESS_DENIED},
      {"a.txt", "rb+", SERVER_ACCESS_DENIED},
      {"a.txt", "wb", SERVER_ACCESS_DENIED},
      {"a.txt", "", SERVER_INVALID},
      {"a.txt", "x", SERVER_INVALID},
      {"", "r", SERVER_ACCESS_DENIED},                 // the root itself, a directory
      {"../a.txt", "r", SERVER_ACCESS_DENIED},
      {"/etc/passwd", "r", SERVER_ACCESS_DENIED},
      {"C:\\x", "r", SERVER_ACCESS_DENIED},
      {"sub/a.txt", "r", SERVER_NO_SUCH_PATH},          // a file where a directory should be
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.mode);
    EXPECT_EQ(T("0") + T(std::to_string(row.error)),
              Run(kHello + T("StdIO") + C(FILE_OPEN) + T(row.path) + T(row.mode)));
  }
}

TEST_F(SessionTest, PathsAreNormalisedInsideTheRootAndRefusedOutsideIt) {
  struct Row {
    const char* directory;
    const char* file;
    const char* expected;  // null: refused
  } rows[] = {
      {"etc", "services", "etc/services"},
      {"etc\\drivers\\", "services", "etc/drivers/services"},
      {"a/./b//c", "", "a/b/c"},
      {"a/../b", "c", "b/c"},
      {"a", "../b", "b"},
      {"", "", ""},
      {".", "x", "x"},
      {"etc", "/services", "etc/services"},
      {"..", "x", nullptr},
      {"a/../..", "x", nullptr},
      {"a", "../../x", nullptr},
      {"a/b", "../../../x", nullptr},
      {"..\\x", "", nullptr},
      {"/etc", "passwd", nullptr},
      {"\\etc", "passwd", nullptr},
      {"", "/etc/passwd", nullptr},
      {"C:", "x", nullptr},
      {"c:\\windows", "x", nullptr},
      {"a", "b:stream", nullptr},
      {"a", "CON", nullptr},
      {"a", "nul.txt", nullptr},
      {"com1", "x", nullptr},
      {"a", "LPT9.log", nullptr},
      {"a", "...", nullptr},
      {"a", "x.", nullptr},
      {"a", "x ", nullptr},
      {"a\tb", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.directory) + " | " + row.file);
    char out[64] = "canary";
    bool ok = SessionNormalisePath(row.directory, row.file, out, sizeof out);
    EXPECT_EQ(row.expected != nullptr, ok);
    EXPECT_STREQ(row.expected != nullptr ? row.expected : "", out);
  }
  char small[8];
  EXPECT_FALSE(SessionNormalisePath("abc", "defgh", small, sizeof small));
  EXPECT_STREQ("", small);
}

TEST_F(SessionTest, BaseAnswersThePathOrAnErrorStatusBlock) {
  std::string refused = T("") + T("-1") + T("0") + T("-1") + T("HY000") + T("1") +
                        T("Der Pfad liegt au\xDF" "erhalb des freigegebenen Verzeichnisses") + T("1");
  int32_t end = -1;
  EXPECT_EQ(T("etc/services") + kOk + refused + T("x") + kOk,
            Run(kHello + T("Base") + C(BASE_RESOLVE_PATH) + T("etc") + T("services") + C(BASE_RESOLVE_PATH) +
                    T("..") + T("x") + C(BASE_RESOLVE_PATH) + T("") + T("x") + C(BASE_END),
                &end));
  EXPECT_EQ(SESSION_END_CLOSED, end);
}

TEST_F(SessionTest, ServicesMaySwitchOnOneConnection) {
  // A second file on a shared connection names "StdIO" again; "Base" and
  // "StdIO" may follow each other.
  EXPECT_EQ(T("1") + T("0") + T("2") + T("0") + T("a.txt") + kOk + T("0") + T("0"),
            Run(kHello + T("StdIO") + C(FILE_OPEN) + T("a.txt") + T("r") + T("StdIO") + C(FILE_OPEN) + T("a.txt") +
                T("r") + T("Base") + C(BASE_RESOLVE_PATH) + T("") + T("a.txt") + T("StdIO") + C(FILE_CLOSE) +
                T("2")));
}

TEST_F(SessionTest, SessionsEndOnBadInputAfterAnsweringWhatCameBefore) {
  std::string open = T("StdIO") + C(FILE_OPEN) + T("a.txt") + T("r");
  std::string opened = T("1") + T("0");
  struct Row {
    std::string input;
    std::string replies;
    int32_t end;
  } rows[] = {
      {"", "", SESSION_END_CLOSED},
      {"VORN", "", SESSION_END_TRUNCATED},
      {T("HELLO") + open, "", SESSION_END_GREETING},
      {kHello + T("Nope"), "", SESSION_END_MALFORMED},
      {kHello + C(FILE_OPEN) + T("a.txt") + T("r"), "", SESSION_END_MALFORMED},  // no service yet
      {kHello + open + C(9), opened, SESSION_END_MALFORMED},
      {kHello + open + C(FILE_GETS) + T("512") + T("1"), opened + T("1") + T("0") + T("512") + T("first\n"),
       SESSION_END_CLOSED},
      {kHello + T("Base") + C(FILE_OPEN), "", SESSION_END_MALFORMED},
      {kHello + open + C(FILE_GETS) + T("512"), opened, SESSION_END_TRUNCATED},
      {kHello + open + C(FILE_GETS), opened, SESSION_END_TRUNCATED},
      {kHello + T("StdIO") + C(FILE_OPEN) + std::string(SESSION_TEXT_MAX, 'a'), "", SESSION_END_OVERLONG},
      {kHello + open + C(FILE_GETS) + T(std::string(SESSION_NUMBER_MAX, '1')), opened, SESSION_END_OVERLONG},
      {std::string(5000, 'V'), "", SESSION_END_GREETING},
      {"VORNDEXX", "", SESSION_END_GREETING},
      {kHello + T("StdIO") + "*", "", SESSION_END_MALFORMED},  // no NUL needed to know
      {kHello + T("StdIO") + C(FILE_OPEN) + T("a.txt") + "r", "", SESSION_END_TRUNCATED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 40));
    int32_t end = -1;
    EXPECT_EQ(row.replies, Run(row.input, &end));
    EXPECT_EQ(row.end, end);
  }
  // The longest text that fits is taken.
  std::string longest;
  while (longest.size() < SESSION_TEXT_MAX - 3) longest += "a/";
  longest += "b";
  ASSERT_EQ(static_cast<size_t>(SESSION_TEXT_MAX - 1), longest.size());
  // It names no file; which error that is depends on the host's path length.
  int32_t end = -1;
  std::string replies = Run(kHello + T("StdIO") + C(FILE_OPEN) + T(longest) + T("r"), &end);
  EXPECT_EQ(T("0"), replies.substr(0, 2));
  EXPECT_EQ(SESSION_END_CLOSED, end);
}

TEST_F(SessionTest, OpenFilesAreBoundedPerSession) {
  std::string input = kHello + T("StdIO");
  std::string expected;
  for (int i = 1; i <= SESSION_FILES_MAX; ++i) {
    input += C(FILE_OPEN) + T("a.txt") + T("r");
    expected += T(std::to_string(i)) + T("0");
  }
  input += C(FILE_OPEN) + T("a.txt") + T("r") + C(FILE_CLOSE) + T("5") + C(FILE_OPEN) + T("a.txt") + T("r");
  expected += T("0") + T(std::to_string(SERVER_TOO_MANY_OPEN)) + T("0") + T("0") +
              T(std::to_string(SESSION_FILES_MAX + 1)) + T("0");
  EXPECT_EQ(expected, Run(input));
}

TEST_F(SessionTest, GetsSizesAndHandlesThatAreNotOurs) {
  std::string open = kHello + T("StdIO") + C(FILE_OPEN) + T("a.txt") + T("r");
  std::string opened = T("1") + T("0");
  struct Row {
    std::string request;
    std::string reply;
  } rows[] = {
      {C(FILE_GETS) + T("1") + T("1"), T("0") + T("4")},
      {C(FILE_GETS) + T("-5") + T("1"), T("0") + T("4")},
      {C(FILE_GETS) + T("x") + T("1"), T("0") + T("4")},
      {C(FILE_GETS) + T("2") + T("1"), T("1") + T("0") + T("2") + T("f")},
      {C(FILE_GETS) + T("99999999") + T("1"), T("1") + T("0") + T(std::to_string(SESSION_LINE_MAX)) + T("first\n")},
      {C(FILE_GETS) + T("512") + T("0"), T("0") + T("2")},
      {C(FILE_GETS) + T("512") + T("01"), T("0") + T("2")},
      {C(FILE_GETS) + T("512") + T("1x"), T("0") + T("2")},
      {C(FILE_GETS) + T("512") + T(""), T("0") + T("2")},
      {C(FILE_GETS) + T("512") + T("99999999999999999999"), T("0") + T("2")},
      {C(FILE_CLOSE) + T("7"), T("-1") + T("2")},
      {C(FILE_SET_TRANSLATION) + T("t.tab") + T("7"), T("1") + T("2")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.substr(1));
    EXPECT_EQ(opened + row.reply, Run(open + row.request));
  }
}

TEST_F(SessionTest, ALineWithANulIsSentUpToTheNul) {
  ASSERT_TRUE(WriteBytes(dir_.File("zero.bin"), std::string("ab\0cd\nnext\n", 11)));
  EXPECT_EQ(T("1") + T("0") + T("1") + T("0") + T("512") + T("ab") + T("1") + T("0") + T("512") + T("next\n"),
            Run(kHello + T("StdIO") + C(FILE_OPEN) + T("zero.bin") + T("rb") + C(FILE_GETS) + T("512") + T("1") +
                C(FILE_GETS) + T("512") + T("1")));
}

TEST_F(SessionTest, SetTranslationAppliesTheIncomingMapToLinesReadAfterIt) {
  ASSERT_TRUE(WriteBytes(dir_.File("ab.tab"), "97:98\n"));  // outgoing a->b, so incoming b->a
  ASSERT_TRUE(WriteBytes(dir_.File("text.txt"), "abba  \nbob\nbb  "));
  std::string open = kHello + T("StdIO") + C(FILE_OPEN) + T("text.txt") + T("r");
  std::string replies = Run(open + C(FILE_GETS) + T("512") + T("1") +                        //
                            C(FILE_SET_TRANSLATION) + T("missing.tab") + T("1") +             //
                            C(FILE_SET_TRANSLATION) + T("../ab.tab") + T("1") +               //
                            C(FILE_SET_TRANSLATION) + T("") + T("1") +                        //
                            C(FILE_SET_TRANSLATION) + T("ab.tab") + T("1") +                  //
                            C(FILE_GETS) + T("512") + T("1") + C(FILE_GETS) + T("512") + T("1") +  //
                            C(FILE_CLOSE) + T("1") + C(FILE_OPEN) + T("text.txt") + T("r") +          //
                            C(FILE_SET_TRANSLATION) + T("ab.tab") + T("2") +                          //
                            C(FILE_SET_TRANSLATION) + T("missing.tab") + T("2") +                     //
                            C(FILE_GETS) + T("512") + T("2"));
  EXPECT_EQ(T("1") + T("0") +                                     // opened
                T("1") + T("0") + T("512") + T("abba  \n") +      // untranslated
                T("1") + T("7") +                                 // no such file
                T("1") + T("1") +                                 // outside the root
                T("1") + T("7") +                                 // no name
                T("0") + T("0") +                                 // in force
                T("1") + T("0") + T("512") + T("aoa\n") +         // b arrives as a
                T("1") + T("0") + T("512") + T("aa") +            // and trailing blanks go, as locally
                T("0") + T("0") + T("2") + T("0") +               // closed, opened again
                T("0") + T("0") + T("1") + T("7") +               // a table, then one that is missing:
                T("1") + T("0") + T("512") + T("abba  \n"),       // the file reads untranslated again
            replies);
}

TEST_F(SessionTest, FilesOpenAcrossSessionsAreBoundedAndTheirPlacesComeBack) {
  ASSERT_TRUE(WriteBytes(dir_.File("ab.tab"), "97:98\n"));
  SessionSharedInit(&shared_, root_, 3);
  shared_.openFiles.store(1);  // a file another session holds
  std::string open = C(FILE_OPEN) + T("a.txt") + T("r");
  std::string full = T(std::to_string(SERVER_FILE_TABLE_FULL));
  EXPECT_EQ(T("1") + T("0") + T("2") + T("0") +  // the last two places
                T("0") + full +                  // none left: file table full
                T("1") + full +                  // a translation file needs one as well
                T("0") + T("0") +                // a close gives one back,
                T("0") + T("0") +                // which the translation file takes and gives back
                T("0") + T("7") +                // as does an open that fails
                T("3") + T("0") + T("0") + full,
            Run(kHello + T("StdIO") + open + open + open + C(FILE_SET_TRANSLATION) + T("ab.tab") + T("1") +
                C(FILE_CLOSE) + T("2") + C(FILE_SET_TRANSLATION) + T("ab.tab") + T("1") + C(FILE_OPEN) +
                T("missing.txt") + T("r") + open + open));
  EXPECT_EQ(1, shared_.openFiles.load());  // the session's end gave its places back
}

// A translation file is read only as far as a table can reach; a larger
// one is refused as invalid after at most that much, a sparse one of
// 4 GiB among them.
TEST_F(SessionTest, ATranslationFileLargerThanAnyTableIsRefusedWithoutReadingItWhole) {
  std::string table = "97:98\n";
  std::string padding = "# " + std::string(97, 'x') + "\n";
  while (table.size() + padding.size() <= static_cast<size_t>(TRANSLATION_FILE_MAX)) table += padding;
  table += std::string(static_cast<size_t>(TRANSLATION_FILE_MAX) - table.size() - 1, 'x') + "\n";
  ASSERT_EQ(static_cast<size_t>(TRANSLATION_FILE_MAX), table.size());
  ASSERT_TRUE(WriteBytes(dir_.File("largest.tab"), table));
  ASSERT_TRUE(WriteBytes(dir_.File("larger.tab"), table + "\n"));
  ASSERT_TRUE(WriteBytes(dir_.File("text.txt"), "abba\n"));
  std::string open = kHello + T("StdIO") + C(FILE_OPEN) + T("text.txt") + T("r");
  std::string invalid = T("1") + T(std::to_string(SERVER_INVALID));
  EXPECT_EQ(T("1") + T("0") + invalid +               // one byte past the bound
                T("0") + T("0") +                     // the largest a table may be: in force
                T("1") + T("0") + T("512") + T("aaaa\n"),
            Run(open + C(FILE_SET_TRANSLATION) + T("larger.tab") + T("1") + C(FILE_SET_TRANSLATION) +
                T("largest.tab") + T("1") + C(FILE_GETS) + T("512") + T("1")));
  std::error_code failed;
  ASSERT_TRUE(WriteBytes(dir_.File("sparse.tab"), ""));
  std::filesystem::resize_file(dir_.File("sparse.tab"), uint64_t{4} << 30, failed);
  if (failed) GTEST_SKIP() << "this host made no 4 GiB sparse file: " << failed.message();
  EXPECT_EQ(T("1") + T("0") + invalid, Run(open + C(FILE_SET_TRANSLATION) + T("sparse.tab") + T("1")));
}

// How paths are resolved beneath the root: the kernel's confined lookup
// where it has one, and the walk that a kernel without it gets. Windows has
// one way, which both rows run.
enum class Lookup { kKernel, kWalk };

std::string LookupName(const testing::TestParamInfo<Lookup>& info) {
  return info.param == Lookup::kKernel ? "Kernel" : "Walk";
}

// A root and, beside it, a directory outside it with a secret.
class ConfinedTest : public SessionTest, public ::testing::WithParamInterface<Lookup> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    PlatformConfinedForceWalk(GetParam() == Lookup::kWalk);
    outside_ = PlatformRealDirectory(outsideDir_.Path().c_str());
    ASSERT_FALSE(outside_.empty());
    ASSERT_TRUE(WriteBytes(outsideDir_.File("secret.txt"), "secret\n"));
    std::filesystem::create_directory(dir_.File("sub"));
    ASSERT_TRUE(WriteBytes(dir_.File("sub/x.txt"), "inner\n"));
  }
  void TearDown() override {
    PlatformConfinedForceWalk(false);
    SessionTest::TearDown();
  }
  // A link at `name` under the root to `target`; false where the host makes
  // none (Wine reports success and makes nothing).
  bool Link(const std::string& name, const std::string& target) {
    std::error_code failed;
    std::filesystem::create_symlink(target, dir_.File(name.c_str()), failed);
    return !failed && std::filesystem::is_symlink(dir_.File(name.c_str()), failed);
  }
  // The outside directory as a path from the root's parent.
  std::string OutsideFromParent() const { return std::filesystem::path(outside_).filename().string(); }
  std::string RootName() const { return std::filesystem::path(PlatformRootPath(root_)).filename().string(); }
  // Opens `path`, reads its first line when it opened, and resolves it:
  // what came back.
  std::string OpenAndResolve(const std::string& path) {
    return Run(kHello + T("StdIO") + C(FILE_OPEN) + T(path) + T("rb") + C(FILE_GETS) + T("512") + T("1") + T("Base") +
               C(BASE_RESOLVE_PATH) + T("") + T(path));
  }
  static std::string Refused() {
    return T("") + T("-1") + T("0") + T("-1") + T("HY000") + T("1") +
           T("Der Pfad liegt au\xDF" "erhalb des freigegebenen Verzeichnisses") + T("1");
  }
  TempDir outsideDir_;
  std::string outside_;
};

INSTANTIATE_TEST_SUITE_P(Session, ConfinedTest, ::testing::Values(Lookup::kKernel, Lookup::kWalk), LookupName);

// Every path that leaves the root by a link gets the one answer of a path
// outside it, whether its target exists, is missing or lies below a file;
// links that stay inside are followed.
TEST_P(ConfinedTest, LinksOutOfTheRootAnswerAlikeAndLinksWithinAreFollowed) {
  const std::string o = OutsideFromParent();
  const std::string root = PlatformRootPath(root_);
  if (!Link("abs-file", outside_ + "/secret.txt")) GTEST_SKIP() << "this host makes no symbolic links";
  ASSERT_TRUE(Link("abs-missing", outside_ + "/missing.txt"));
  ASSERT_TRUE(Link("abs-dir", outside_));
  ASSERT_TRUE(Link("up", ".."));
  ASSERT_TRUE(Link("sub/up", "../.."));
  ASSERT_TRUE(Link("rel-file", "../" + o + "/secret.txt"));
  ASSERT_TRUE(Link("rel-missing", "../" + o + "/missing.txt"));
  ASSERT_TRUE(Link("in-rel", "a.txt"));
  ASSERT_TRUE(Link("sub/in-up", "../a.txt"));
  ASSERT_TRUE(Link("in-abs", root + "/a.txt"));
  ASSERT_TRUE(Link("in-abs-dir", root + "/sub"));
  ASSERT_TRUE(Link("chain", "sub/in-up"));
  ASSERT_TRUE(Link("in-dir", "sub/"));
  ASSERT_TRUE(Link("dangling", "none.txt"));
  ASSERT_TRUE(Link("loop-a", "loop-b"));
  ASSERT_TRUE(Link("loop-b", "loop-a"));

  const std::string refusedOpen = T("0") + T("1") + T("0") + T("2");  // access denied; then no such handle
  const std::vector<std::string> outside = {
      "abs-file", "abs-missing", "abs-dir", "abs-dir/secret.txt", "abs-dir/missing.txt", "abs-file/x", "abs-missing/x",
      "up", "up/" + o + "/secret.txt", "up/" + o + "/missing.txt", "up/" + o + "/secret.txt/x",
      "up/" + RootName() + "/a.txt",  // back inside, but by way of the outside
      "sub/up/" + o + "/secret.txt", "rel-file", "rel-missing", "rel-file/x", "rel-missing/x"};
  for (const std::string& path : outside) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusedOpen + Refused(), OpenAndResolve(path));
  }
  const std::string first = T("1") + T("0") + T("1") + T("0") + T("512") + T("first\n");
  const std::string inner = T("1") + T("0") + T("1") + T("0") + T("512") + T("inner\n");
  struct Row {
    std::string path;
    std::string opened;  // the open's and the read's replies
    bool resolves;
  } rows[] = {
      {"in-rel", first, true},
      {"sub/in-up", first, true},
      {"in-abs", first, true},
      {"in-abs-dir/x.txt", inner, true},
      {"chain", first, true},
      {"in-dir/x.txt", inner, true},
      {"in-dir", refusedOpen, true},                          // a directory is no file
      {"dangling", T("0") + T("7") + T("0") + T("2"), true},  // missing inside: an inside answer
      {"in-rel/x", T("0") + T("11") + T("0") + T("2"), true},  // below a file inside
      {"loop-a", refusedOpen, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(row.opened + (row.resolves ? T(row.path) + kOk : Refused()), OpenAndResolve(row.path));
  }
}

// Outside targets are never opened: a writer blocked on a FIFO outside the
// root stays blocked however the FIFO is named.
TEST_P(ConfinedTest, AFifoOutsideTheRootIsNeverOpened) {
  std::string fifo = outside_ + "/fifo";
  PlatformProcessResult made = RunProgram("mkfifo", {fifo});
  if (made.exitCode != 0) GTEST_SKIP() << "this host makes no FIFO: " << made.errors;
  if (!Link("fifo-abs", fifo)) GTEST_SKIP() << "this host makes no symbolic links";
  ASSERT_TRUE(Link("fifo-rel", "../" + OutsideFromParent() + "/fifo"));
  ASSERT_TRUE(Link("out", outside_));
  std::atomic<bool> released{false};
  std::thread writer([&] {
    // Opening for writing waits for a reader.
    FILE* file = std::fopen(fifo.c_str(), "wb");
    released = true;
    if (file != nullptr) std::fclose(file);
  });
  // Time for the writer to reach its wait (were it not there yet, the test
  // could only pass).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string requests = kHello + T("StdIO");
  std::string replies;
  for (const char* path : {"fifo-abs", "fifo-rel", "out/fifo"}) {
    requests += C(FILE_OPEN) + T(path) + T("r") + C(FILE_SET_TRANSLATION) + T(path) + T("1") + T("Base") +
                C(BASE_RESOLVE_PATH) + T("") + T(path) + T("StdIO");
    replies += T("0") + T("1") + T("1") + T("2") + Refused();
  }
  EXPECT_EQ(replies, Run(requests));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(released.load()) << "a FIFO outside the root was opened";
  if (!released.load()) {
    FILE* reader = std::fopen(fifo.c_str(), "rb");
    if (reader != nullptr) std::fclose(reader);
  }
  writer.join();
}

// The race peer: in a mount namespace of its own, hides /proc under an
// empty file system, then opens paths through links that another thread
// swaps between a target inside the root and one outside it as fast as it
// can. argv: "kernel" or "walk", the root, the outside directory. Prints
// one line: "proc hidden: yes tries: N inside: N refused: N escaped: N".
int ConfinedRacePeer(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string root = argv[2];
  std::string outside = argv[3];
  if (RunProgram("mount", {"-t", "tmpfs", "-o", "size=1m", "tmpfs", "/proc"}).exitCode != 0) return 3;
  std::error_code failed;
  bool hidden = !std::filesystem::exists("/proc/self", failed);
  PlatformConfinedForceWalk(std::strcmp(argv[1], "walk") == 0);
  PlatformRoot served = PlatformRootOpen(root.c_str());
  if (served == nullptr) return 4;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    namespace fs = std::filesystem;
    const std::string up = "../" + fs::path(outside).filename().string();
    const std::pair<std::string, std::string> links[] = {
        {"link", "a.txt"}, {"link", outside + "/secret.txt"}, {"link", up + "/secret.txt"},
        {"dir", "sub"},    {"dir", outside},                  {"dir", up}};
    std::error_code ignored;
    for (size_t i = 0; !stop.load(); ++i) {
      const auto& link = links[i % 6];
      fs::create_symlink(link.second, root + "/" + link.first + ".new", ignored);
      fs::rename(root + "/" + link.first + ".new", root + "/" + link.first, ignored);
    }
  });
  int tries = 0;
  int inside = 0;
  int refused = 0;
  int escaped = 0;
  auto start = std::chrono::steady_clock::now();
  while (tries < 200000 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    for (const char* path : {"link", "dir/secret.txt"}) {
      ++tries;
      int error = 0;
      FILE* file = PlatformOpenInside(served, path, false, &error);
      if (file == nullptr) {
        ++refused;
        continue;
      }
      char line[64] = "";
      if (std::fgets(line, sizeof line, file) != nullptr && std::strcmp(line, "secret\n") == 0)
        ++escaped;
      else
        ++inside;
      std::fclose(file);
    }
  }
  stop = true;
  swapper.join();
  PlatformRootClose(served);
  RunProgram("umount", {"/proc"});
  std::printf("proc hidden: %s tries: %d inside: %d refused: %d escaped: %d\n", hidden ? "yes" : "no", tries, inside,
              refused, escaped);
  return 0;
}
VX_PEER("confined-race", ConfinedRacePeer);

// Links swapped in a loop beside opens, while /proc is hidden (where no
// path of an open descriptor can be read back): no open serves a file from
// outside the root.
TEST_P(ConfinedTest, ALinkSwappedBesideOpensNeverServesAFileOutsideWithProcHidden) {
  if (!Link("link", "a.txt")) GTEST_SKIP() << "this host makes no symbolic links";
  ASSERT_TRUE(WriteBytes(dir_.File("sub/secret.txt"), "inside\n"));
  // A private mount namespace, as root or in a user namespace of its own.
  std::vector<std::string> launcher;
  std::string why;
  for (std::vector<std::string> tried : {std::vector<std::string>{"-m"}, std::vector<std::string>{"-r", "-m"}}) {
    std::vector<std::string> probe = tried;
    probe.insert(probe.end(), {"--propagation", "private", "mount", "-t", "tmpfs", "tmpfs", "/proc"});
    PlatformProcessResult result = RunProgram("unshare", probe);
    if (result.exitCode == 0) {
      launcher = tried;
      break;
    }
    why += result.errors;
  }
  if (launcher.empty()) GTEST_SKIP() << "this host makes no private mount namespace: " << why;
  std::vector<std::string> arguments = launcher;
  const char* lookup = GetParam() == Lookup::kWalk ? "walk" : "kernel";
  arguments.insert(arguments.end(), {"--propagation", "private", SelfPath(), "--peer=confined-race", lookup,
                                     PlatformRootPath(root_), outside_});
  PlatformProcessResult result = RunProgram("unshare", arguments);
  ASSERT_EQ(0, result.exitCode) << result.output << result.errors;
  int tries = 0;
  int inside = 0;
  int refused = 0;
  int escaped = -1;
  char hidden[8] = "";
  ASSERT_EQ(5, std::sscanf(result.output.c_str(), "proc hidden: %7s tries: %d inside: %d refused: %d escaped: %d",
                           hidden, &tries, &inside, &refused, &escaped))
      << result.output;
  EXPECT_STREQ("yes", hidden);
  EXPECT_EQ(0, escaped) << result.output;
  // Both sides of the race were met.
  EXPECT_GT(inside, 0) << result.output;
  EXPECT_GT(refused, 0) << result.output;
}

}  // namespace
