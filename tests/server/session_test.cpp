// The session on byte buffers: every request's reply byte for byte, the
// path rules, and the bounds that end a session or refuse a request.
#include <gtest/gtest.h>

#include <string>

#include "net/wire.h"
#include "platform/confined.h"
#include "server/session.h"
#include "tests/support/support.h"

namespace {

std::string T(const std::string& text) { return text + std::string(1, '\0'); }
std::string C(uint8_t code) { return std::string(1, static_cast<char>(code)); }
const std::string kHello = T("VORNDEX");
const std::string kOk = T("0") + T("1");  // an empty status block of return code 0

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = PlatformRealDirectory(dir_.Path().c_str());
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(WriteBytes(dir_.File("a.txt"), "first\nsecond line\nlast"));
  }
  // Runs one session on `input`; its replies, and its end in `*end`.
  std::string Run(const std::string& input, int32_t* end = nullptr) {
    std::string replies;
    Session session;
    SessionInitBuffer(&session, root_.c_str(), input.data(), input.size(), &replies);
    int32_t got = SessionRun(&session);
    if (end != nullptr) *end = got;
    return replies;
  }
  TempDir dir_;
  std::string root_;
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

}  // namespace
