// The command line and the location of the services file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/path.h"
#include "platform/env.h"
#include "platform/sysinfo.h"
#include "tests/tool/support.h"
#include "tool/options.h"

namespace {

// Builds an argv whose first entry is the program name and whose last is a null pointer, and
// passes a count that leaves out that null. The pointers come from arguments, which outlives the
// call. The option globals are reset first, so each call starts from empty values.
int Parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv{"register-service"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  OptionsReset();
  return ParseOptions(static_cast<int>(argv.size()) - 1, argv.data());
}

// Each row gives the arguments, what ParseOptions returns, and the serviceName, servicePort,
// serviceProtocol, serviceComment and serviceMode left afterwards. The rows show several rules.
// Name, port and protocol come out in lower case, but the comment keeps its case. A repeated
// option keeps its last value. Option names must match in case. A value that starts with "-" fails
// the parse. A trailing option with no value also fails.
TEST(ParseOptions, Table) {
  // At 300 characters the value is longer than what is kept. The rows expect 255 characters:
  // lower-cased for the name, unchanged for the comment.
  const std::string longValue(300, 'V');
  struct Row {
    std::vector<std::string> arguments;
    int result;
    std::string name, port, protocol, comment;
    int mode;
  } rows[] = {
      {{}, 1, "", "", "", "", 0},
      {{"-name", "MyServer", "-port", "700", "-protocol", "TCP", "-service"}, 1, "myserver", "700", "tcp", "", 1},
      {{"-service"}, 1, "", "", "", "", 1},
      {{"-name", "a", "-port", "1", "-protocol", "udp", "-comment", "C"}, 1, "a", "1", "udp", "C", 0},
      {{"-comment", "Hello World", "-service"}, 1, "", "", "", "Hello World", 1},
      {{"-name", "\"Quoted\""}, 1, "quoted", "", "", "", 0},
      {{"-port", "80X"}, 1, "", "80x", "", "", 0},
      {{"-name", "a", "-name", "b"}, 1, "b", "", "", "", 0},
      {{"-name", ""}, 1, "", "", "", "", 0},
      {{"-name", longValue}, 1, std::string(255, 'v'), "", "", "", 0},
      {{"-comment", longValue}, 1, "", "", "", std::string(255, 'V'), 0},
      // Failures keep what was stored before them.
      {{"-port", "-1"}, 0, "", "", "", "", 0},
      {{"-name", "a", "-name", "-b"}, 0, "a", "", "", "", 0},
      {{"-Name", "x"}, 0, "", "", "", "", 0},
      {{"-SERVICE"}, 0, "", "", "", "", 0},
      {{"-service", "word"}, 0, "", "", "", "", 1},
      {{"stray"}, 0, "", "", "", "", 0},
      {{"-name", "a", "-port"}, 0, "a", "", "", "", 0},
      {{"-comment"}, 0, "", "", "", "", 0},
  };
  for (const Row& row : rows) {
    std::string label;
    // Each argument is cut to 12 characters in the label, so the 300-character value does not
    // swamp a failure message.
    for (const std::string& argument : row.arguments) label += " [" + argument.substr(0, 12) + "]";
    EXPECT_EQ(Parse(row.arguments), row.result) << label;
    EXPECT_EQ(serviceName, row.name) << label;
    EXPECT_EQ(servicePort, row.port) << label;
    EXPECT_EQ(serviceProtocol, row.protocol) << label;
    EXPECT_EQ(serviceComment, row.comment) << label;
    EXPECT_EQ(serviceMode, row.mode) << label;
  }
  // Leaves the globals empty for the tests that follow.
  OptionsReset();
}

// The rows show that a quote at either end is removed and trailing blanks are trimmed before that,
// while blanks inside the quotes stay. A null value gives an empty string. A size of 4 holds three
// characters and the terminator. A counted length of 4 on "\"abcdef\"" takes "\"abc", which comes
// out as "abc".
TEST(CopyOptionValue, Table) {
  struct Row {
    const char* value;
    int32_t length;
    int32_t size;
    const char* expected;
  } rows[] = {
      {"\"abc\"", SQL_NTS, 256, "abc"},
      {"\"abc", SQL_NTS, 256, "abc"},
      {"abc\"", SQL_NTS, 256, "abc"},
      {"\"", SQL_NTS, 256, ""},
      {"\"\"", SQL_NTS, 256, ""},
      {"\" a b \"", SQL_NTS, 256, " a b "},
      {"\"abc\"   ", SQL_NTS, 256, "abc"},
      {"abc   ", SQL_NTS, 256, "abc"},
      {"", SQL_NTS, 256, ""},
      {"   ", SQL_NTS, 256, ""},
      {nullptr, SQL_NTS, 256, ""},
      {"abcdef", SQL_NTS, 4, "abc"},
      {"abcdef", 3, 256, "abc"},
      {"\"abcdef\"", 4, 256, "abc"},
  };
  for (const Row& row : rows) {
    char buffer[260];
    // The buffer is filled with 'x' so that the expected string can only match if the call wrote
    // its own terminator.
    std::memset(buffer, 'x', sizeof buffer);
    CopyOptionValue(buffer, row.size, row.value, row.length);
    EXPECT_STREQ(buffer, row.expected) << (row.value ? row.value : "(null)") << " " << row.length;
  }
}

// The string has 14 characters, and the two trailing blanks are not counted, so 12 comes back.
// Only ASCII letters change, and bytes above 0x7F stay as they are. A counted length of 2 lowers
// only "AB". All blanks and a null pointer both give 0.
TEST(LowerCaseValue, OnlyAsciiLettersUpToTheTrimmedLength) {
  char mixed[] = "MiXeD-09\xC4\xD6 Z  ";
  EXPECT_EQ(LowerCaseValue(mixed, SQL_NTS), 12);
  EXPECT_STREQ(mixed, "mixed-09\xC4\xD6 z  ");
  char counted[] = "ABCD";
  EXPECT_EQ(LowerCaseValue(counted, 2), 2);
  EXPECT_STREQ(counted, "abCD");
  char empty[] = "   ";
  EXPECT_EQ(LowerCaseValue(empty, SQL_NTS), 0);
  EXPECT_EQ(LowerCaseValue(nullptr, SQL_NTS), 0);
}

// Sets VORNDEX_WINDIR for the lifetime of the object, then puts it back.
class WindowsDirectoryVariable {
 public:
  // Records whether the variable was set at all, kept apart from its value, so the destructor can
  // tell an unset variable from one set to an empty string.
  explicit WindowsDirectoryVariable(const std::string& value) {
    const char* before = std::getenv("VORNDEX_WINDIR");
    had_ = before != nullptr;
    if (had_) saved_ = before;
    PlatformSetEnvironment("VORNDEX_WINDIR", value.c_str());
  }
  // Passes null when the variable was unset before, so it is removed again rather than left empty.
  ~WindowsDirectoryVariable() { PlatformSetEnvironment("VORNDEX_WINDIR", had_ ? saved_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::string saved_;
};

// The expected path depends on the platform id. On NT it is the system directory plus
// "drivers\etc\services". Otherwise it is the Windows directory plus "services".
TEST(LocateServicesFile, FileInTheSystemOrWindowsDirectory) {
  int32_t platformId = 0;
  ASSERT_EQ(PlatformGetVersion(&platformId), 1);
  char directory[512];
  bool nt = platformId == PLATFORM_ID_NT;
  uint32_t length = nt ? PlatformGetSystemDirectory(directory, sizeof directory)
                       : PlatformGetWindowsDirectory(directory, sizeof directory);
  ASSERT_GT(length, 0u);
  OptionsReset();
  ASSERT_EQ(LocateServicesFile(), 1);
  std::string path = servicesPath;
  std::string part = nt ? "drivers\\etc\\services" : "services";
  std::string dir(directory, length);
  // A backslash is added only when the directory does not already end in a slash. The char is cast
  // to unsigned char before IsSlash sees it.
  std::string separator = IsSlash(static_cast<unsigned char>(dir.back())) ? "" : "\\";
  EXPECT_EQ(path, dir + separator + part);
  OptionsReset();
}

// A directory the buffer cannot hold fails the location rather than
// leaving a path relative to wherever the tool runs.
TEST(LocateServicesFile, DirectoryTooLongFailsTheLocation) {
  std::string deep = "/" + std::string(600, 'd');
  WindowsDirectoryVariable variable(deep);
  char directory[1024];
  // Skips when the platform does not take the directory from the variable, since the test would
  // then prove nothing.
  if (PlatformGetWindowsDirectory(directory, sizeof directory) != deep.size())
    GTEST_SKIP() << "the Windows directory cannot be moved on this host";
  OptionsReset();
  // The marker shows that a failed location leaves servicesPath as it was.
  strcpy(servicesPath, "unchanged");
  EXPECT_EQ(LocateServicesFile(), 0);
  EXPECT_STREQ(servicesPath, "unchanged");
  OptionsReset();
}

// A directory that fits its buffer but leaves too little room for the file
// part: the cut path would name another file (DIR\servi), so the location
// fails and no path is left behind.
TEST(LocateServicesFile, CutPathFailsTheLocation) {
  // A 1 is added for the separator and 8 for "services". At 502 the sum is 511, which fits. At 503
  // it is 512, which fails, so 500 to 502 succeed and 503 to 511 fail. On success the backslash is
  // used even though the directory starts with "/".
  for (size_t length = 500; length <= 511; ++length) {
    std::string deep = "/" + std::string(length - 1, 'd');
    WindowsDirectoryVariable variable(deep);
    char directory[1024];
    if (PlatformGetWindowsDirectory(directory, sizeof directory) != deep.size())
      GTEST_SKIP() << "the Windows directory cannot be moved on this host";
    OptionsReset();
    bool fits = length + 1 + std::strlen("services") <= 511;
    EXPECT_EQ(LocateServicesFile(), fits ? 1 : 0) << length;
    EXPECT_EQ(std::string(servicesPath), fits ? deep + "\\services" : "") << length;
    OptionsReset();
  }
}

TEST(LocateServicesFile, DirectoryEndingInASeparator) {
  TempDir dir;
  WindowsDirectoryVariable variable(dir.Path() + "/");
  char directory[1024];
  if (PlatformGetWindowsDirectory(directory, sizeof directory) != dir.Path().size() + 1)
    GTEST_SKIP() << "the Windows directory cannot be moved on this host";
  OptionsReset();
  ASSERT_EQ(LocateServicesFile(), 1);
  // The directory already ends in "/", so no backslash is added.
  EXPECT_EQ(std::string(servicesPath), dir.Path() + "/services");
  OptionsReset();
}

}  // namespace
