#include "net/transports/stdio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/net/transport_fixture.h"
#include "tests/support/peer.h"

namespace {

// The child of a StdIO connection.
//   stdio echo      writes back each line read from its standard input,
//                   without the line end, until the input ends
//   stdio script    runs lines "out TEXT", "err TEXT" (TEXT and a line end
//                   to standard error), "spam N" (N lines "spam" there),
//                   "exit N"
//   stdio args      writes its arguments, each followed by '|', and exits
//   stdio length    writes the length of its one argument and exits
int StdioPeer(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s|", argv[i]);
    return 0;
  }
  if (mode == "length") {
    std::printf("%zu", argc > 2 ? std::strlen(argv[2]) : 0u);
    return 0;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (mode == "echo") {
      std::fputs(line, stdout);
      std::fflush(stdout);
    } else if (std::strncmp(line, "out ", 4) == 0) {
      std::fputs(line + 4, stdout);
      std::fflush(stdout);
    } else if (std::strncmp(line, "err ", 4) == 0) {
      std::fprintf(stderr, "%s\n", line + 4);
      std::fflush(stderr);
    } else if (std::strncmp(line, "spam ", 5) == 0) {
      for (int i = std::atoi(line + 5); i > 0; --i) std::fputs("spam\n", stderr);
      std::fflush(stderr);
    } else if (std::strncmp(line, "exit ", 5) == 0) {
      std::fflush(nullptr);
      return std::atoi(line + 5);
    }
  }
  return 0;
}
VX_PEER("stdio", StdioPeer);

std::string Command(const std::string& mode, const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> all{mode};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return PeerCommandLine("stdio", all);
}

std::string ConnectionString(const std::string& command) {
  return "Protocol=DetachedServer;Command={" + command + "}";
}

const std::string CONNECT_ERROR = "Verbindungsfehler (connect): ";
const std::string SEND_ERROR = "Verbindungsfehler (send): ";
const std::string RECEIVE_ERROR = "Verbindungsfehler (receive): ";

// The system's text for `code` without its line end, as a failed stream
// tells it before what it says of the child.
std::string Bare(uint32_t code) {
  std::string text = SystemText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The message of a stream that failed with `code`, the child's command and
// the rest that follows it (its exit code and what it said).
std::string StreamError(const std::string& label, uint32_t code, const std::string& command,
                        const std::string& rest) {
  return Error(label + Bare(code) + " Befehl: " + command + rest);
}

class StdioTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    environment = StdioInitEnv(area);
    ASSERT_NE(environment, 0);
    ASSERT_EQ(Posted(), Texts{});
  }
  void TearDown() override {
    if (environment != 0) {
      EXPECT_EQ(StdioFreeEnv(area, environment), SQL_SUCCESS);
    }
    EXPECT_EQ(StdioHandleTable.slots.load(), nullptr);
    TransportTest::TearDown();
  }
  int32_t Connect(const std::string& text) {
    return StdioConnect(area, environment, text.c_str(), static_cast<int32_t>(text.size()));
  }
  SqlReturn Send(int32_t connection, const std::string& bytes) {
    return StdioSend(area, connection, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // Receives until `wanted` bytes have come, or until a receive fails; the
  // failure stays posted.
  std::string Receive(int32_t connection, size_t wanted = SIZE_MAX) {
    std::string bytes;
    while (bytes.size() < wanted) {
      char buffer[64];
      int32_t count = -7;
      if (StdioReceive(area, connection, buffer, sizeof buffer, &count) != SQL_SUCCESS) {
        EXPECT_EQ(count, -7) << "a failed receive left the count as it was";
        break;
      }
      EXPECT_GT(count, 0);
      bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
  }

  int32_t environment = 0;
};

TEST_F(StdioTest, BytesGoToTheChildAndComeBack) {
  int32_t connection = Connect(ConnectionString(Command("echo")));
  ASSERT_NE(connection, 0) << ::testing::PrintToString(Posted());
  EXPECT_EQ(PlatformChildProcessCount(), children + 1);
  EXPECT_EQ(Send(connection, "ping\n"), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection, 4), "ping");
  EXPECT_EQ(Send(connection, ""), SQL_SUCCESS);  // a write of zero bytes
  EXPECT_EQ(Send(connection, "second one\n"), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection, 10), "second one");
  EXPECT_EQ(Posted(), Texts{});
  // The child still waits for input: disconnecting terminates it.
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
  EXPECT_EQ(PlatformChildProcessCount(), children);
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_ERROR);
  EXPECT_EQ(Posted(), Texts{Error("Ung\xFC" "ltiges Handle")});
}

// The command line reaches the child as the host's C runtime splits it;
// braces in the connection string let it hold ';' and '='.
TEST_F(StdioTest, CommandLineWordsReachTheChild) {
  struct Row {
    const char* arguments;  // as written after the role on the command line
    const char* words;      // as the child sees them, each ended by '|'
  };
  const Row rows[] = {
      {"a;b=c x", "a;b=c|x|"},
      {"\"two words\" three", "two words|three|"},
      {"back\\slash \"trail\\\\\"", "back\\slash|trail\\|"},
      {"quote\\\"d \"in \\\"side\\\"\"", "quote\"d|in \"side\"|"},
      {"{braced}", "{braced}|"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    std::string text = "Command={" + PeerCommandLine("stdio", {"args"}) + " " + row.arguments + "}";
    int32_t connection = Connect(text);
    ASSERT_NE(connection, 0) << ::testing::PrintToString(Posted());
    EXPECT_EQ(Receive(connection), row.words);
    Posted();
    EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
  }
}

TEST_F(StdioTest, TheLastCommandCounts) {
  std::string text = "Command=no-such-program-here;command={x};Command={" + Command("args", {"last"}) +
                     "};Commands=nothing";
  int32_t connection = Connect(text);
  ASSERT_NE(connection, 0) << ::testing::PrintToString(Posted());
  EXPECT_EQ(Receive(connection), "last|");
  Posted();
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
}

TEST_F(StdioTest, ConnectFailuresLeaveNothingBehind) {
  struct Row {
    const char* connectionString;
    uint32_t code;
  };
  const Row rows[] = {
      {"Protocol=DetachedServer", PLATFORM_ERROR_FILE_NOT_FOUND},
      {"Protocol=DetachedServer;Command={x};Command=", PLATFORM_ERROR_FILE_NOT_FOUND},
      {"Command=no-such-program-vx --x", PLATFORM_ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.connectionString);
    EXPECT_EQ(Connect(row.connectionString), 0);
    EXPECT_EQ(Posted(), Texts{Error(CONNECT_ERROR + SystemText(row.code))});
  }
  // A null area records nothing, and the failure is still a failure.
  EXPECT_EQ(StdioConnect(nullptr, environment, "Command=no-such-program-vx", SQL_NTS), 0);
  // No handle of a failed attempt stays taken: the next one is the first
  // after the environment's.
  int32_t connection = Connect(ConnectionString(Command("echo")));
  EXPECT_EQ(connection, environment + 1);
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
}

// The child's standard error never enters the stream. When the stream
// fails, the diagnostic names the command and tells the child's exit code
// and the end of what it said there, as one line, within one record.
TEST_F(StdioTest, StandardErrorStaysOutOfTheStreamAndTellsWhyItEnded) {
  const std::string command = Command("script");
  int32_t connection = Connect(ConnectionString(command));
  ASSERT_NE(connection, 0);
  EXPECT_EQ(Send(connection, "out one\nerr two\nout three\nerr \x1b[31mfour\tfive\r\nout .\n"), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection, 9), "onethree.");
  EXPECT_EQ(Posted(), Texts{});
  EXPECT_EQ(Send(connection, "out bye\nexit 3\n"), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection), "bye");
  EXPECT_EQ(Posted(), (Texts{StreamError(RECEIVE_ERROR, PLATFORM_ERROR_BROKEN_PIPE, command,
                                         "; Exitcode 3; Fehlerausgabe: two [31mfour five")}));
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
}

// Whatever the child wrote and however long its command, the diagnostic
// fits one record: the command's beginning and end, the last whole lines
// the child wrote; and the child's error file does not grow without bound over a long
// connection.
TEST_F(StdioTest, WhatTheChildSaidIsBounded) {
  struct Row {
    const char* name;
    std::string script;  // run before the child exits with 0
    std::string said;    // how the diagnostic ends
  };
  const std::string line(70, 'x');
  std::string manyLines;
  for (int i = 0; i < 12; ++i) manyLines += "err " + std::to_string(i) + line + "\n";
  const Row rows[] = {
      {"nothing said", "", "; Exitcode 0"},
      {"the last whole lines", manyLines, "; Exitcode 0; Fehlerausgabe: 10" + line + " 11" + line},
      {"one line longer than is read", "err " + std::string(1000, 'y') + "\n",
       "; Fehlerausgabe: ..." + std::string(197, 'y')},
      // Far more than the file keeps: emptied at the next receive, it holds
      // only what came after.
      {"a chatty child", "spam 300000\nout .\n", "; Exitcode 0; Fehlerausgabe: last"},
  };
  const std::string longCommand = Command("script", {std::string(200, 'z'), "end"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t connection = Connect(ConnectionString(longCommand));
    ASSERT_NE(connection, 0);
    EXPECT_EQ(Send(connection, row.script), SQL_SUCCESS);
    if (row.script.find("out .") != std::string::npos) {
      // The spam is all written once "." comes; the receive after it finds
      // the file too large.
      EXPECT_EQ(Receive(connection, 1), ".");
      EXPECT_EQ(Send(connection, "out ,\n"), SQL_SUCCESS);
      EXPECT_EQ(Receive(connection, 1), ",");
      EXPECT_EQ(Send(connection, "err last\n"), SQL_SUCCESS);
    }
    EXPECT_EQ(Send(connection, "exit 0\n"), SQL_SUCCESS);
    EXPECT_EQ(Receive(connection), "");
    Texts posted = Posted();
    ASSERT_EQ(posted.size(), 1u) << "a message too long for a record is not stored";
    const std::string& message = posted[0];
    const std::string begins = Error(RECEIVE_ERROR + Bare(PLATFORM_ERROR_BROKEN_PIPE) + " Befehl: " +
                                     longCommand.substr(0, 62) + "..." +
                                     longCommand.substr(longCommand.size() - 62) + "; Exitcode 0");
    EXPECT_EQ(message.rfind(begins, 0), 0u) << message;
    EXPECT_LE(message.size() - Error("").size(), 512u);
    ASSERT_GE(message.size(), row.said.size());
    EXPECT_EQ(message.substr(message.size() - row.said.size()), row.said) << message;
    EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
  }
}

// The end of the child's output is an error on every receive, and a send
// to a child that has gone fails too; the connection stays until it is
// disconnected.
TEST_F(StdioTest, AfterTheChildExited) {
  const std::string command = Command("script");
  int32_t connection = Connect(ConnectionString(command));
  ASSERT_NE(connection, 0);
  EXPECT_EQ(Send(connection, "out bye\nerr gone\nexit 3\n"), SQL_SUCCESS);
  EXPECT_EQ(Receive(connection), "bye");
  const std::string rest = "; Exitcode 3; Fehlerausgabe: gone";
  Texts receiveError{StreamError(RECEIVE_ERROR, PLATFORM_ERROR_BROKEN_PIPE, command, rest)};
  EXPECT_EQ(Posted(), receiveError);
  char buffer[8];
  int32_t count = 5;
  EXPECT_EQ(StdioReceive(area, connection, buffer, sizeof buffer, &count), SQL_ERROR);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(Posted(), receiveError);
  // The child's output may end a moment before its input does; a send
  // fails at the latest once the input is gone (a full pipe waits for it).
  SqlReturn sent = SQL_SUCCESS;
  for (int i = 0; i < 100000 && sent == SQL_SUCCESS; ++i) sent = Send(connection, "anyone?\n");
  EXPECT_EQ(sent, SQL_ERROR);
  Texts posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  // Windows says the pipe is being closed or has been ended, as it sees it.
  EXPECT_TRUE(posted[0] == StreamError(SEND_ERROR, PLATFORM_ERROR_BROKEN_PIPE, command, rest) ||
              posted[0] == StreamError(SEND_ERROR, PLATFORM_ERROR_NO_DATA, command, rest))
      << posted[0];
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
  EXPECT_EQ(Posted(), Texts{});
}

TEST_F(StdioTest, FreeingTheEnvironmentEndsEveryChild) {
  int32_t other = StdioInitEnv(area);
  ASSERT_NE(other, 0);
  int32_t kept = StdioConnect(area, other, ConnectionString(Command("echo")).c_str(), SQL_NTS);
  ASSERT_NE(kept, 0);
  for (int i = 0; i < 3; ++i) {
    int32_t connection = Connect(ConnectionString(Command("echo")));
    ASSERT_NE(connection, 0);
    // Running, not still starting: Wine can leave a process that is ended
    // while it starts hanging, with this run's output held open.
    EXPECT_EQ(Send(connection, "up\n"), SQL_SUCCESS);
    EXPECT_EQ(Receive(connection, 2), "up");
  }
  EXPECT_EQ(PlatformChildProcessCount(), children + 4);
  EXPECT_EQ(StdioFreeEnv(area, environment), SQL_SUCCESS);
  environment = 0;
  EXPECT_EQ(PlatformChildProcessCount(), children + 1);
  // The other environment's connection is untouched.
  EXPECT_EQ(StdioSend(area, kept, "still\n", 6), SQL_SUCCESS);
  EXPECT_EQ(Receive(kept, 5), "still");
  EXPECT_EQ(StdioFreeEnv(area, environment), SQL_ERROR);  // handle 0
  Posted();
  EXPECT_EQ(StdioFreeEnv(area, other), SQL_SUCCESS);
  EXPECT_EQ(Posted(), Texts{});
}

TEST_F(StdioTest, AFullTableStartsNoChild) {
  while (HandleAlloc(nullptr, &StdioHandleTable) != 0) {
  }
  EXPECT_EQ(Connect(ConnectionString(Command("echo"))), 0);
  EXPECT_EQ(Posted(), Texts{Error("Keine freien Handles mehr verf\xFC" "gbar")});
  EXPECT_EQ(PlatformChildProcessCount(), children);
}

// A "Command" longer than the buffer is cut with a warning, and the cut
// line is what starts.
TEST_F(StdioTest, ALongCommandIsCut) {
  std::string prefix = Command("length") + " ";
  std::string text = "Command={" + prefix + std::string(2100, 'x') + "}";
  int32_t connection = Connect(text);
  ASSERT_NE(connection, 0);
  EXPECT_EQ(Posted(), Texts{"01004|1|1|Daten wurden abgeschnitten "});
  EXPECT_EQ(Receive(connection), std::to_string(1999 - prefix.size()));
  Posted();
  EXPECT_EQ(StdioDisconnect(area, connection), SQL_SUCCESS);
}

TEST_F(StdioTest, HandlesOfAnotherKindAreRefused) {
  const std::string KIND = Error("Ung\xFC" "ltiger Handle Typ");
  char buffer[4];
  EXPECT_EQ(StdioSend(area, environment, "x", 1), SQL_ERROR);
  EXPECT_EQ(StdioReceive(area, environment, buffer, 4, nullptr), SQL_ERROR);
  EXPECT_EQ(StdioDisconnect(area, environment), SQL_ERROR);
  EXPECT_EQ(StdioCloseListener(area, environment), SQL_ERROR);
  EXPECT_EQ(StdioConnect(area, 77, "Command=x", SQL_NTS), 0);
  EXPECT_EQ(Posted(), (Texts{KIND, KIND, KIND, KIND, Error("Ung\xFC" "ltiges Handle")}));
}

}  // namespace
