// The request protocol against the scripted peer: texts, numbers, status
// blocks and error numbers byte for byte, a peer's bad answers, and the
// resolution of a path on an aliased server.
#include "net/request.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/path.h"
#include "config/remotefile.h"
#include "config/translation.h"
#include "net/manager.h"
#include "net/transports/stdio.h"
#include "net/wire.h"
#include "tests/config/config_fixture.h"
#include "tests/support/fault.h"
#include "tests/support/script_peer.h"
#include "tests/support/support.h"

namespace {

using namespace std::string_literals;

// One diagnostic record flattened to plain fields so whole lists can be compared with ==. The
// field order follows the push_back in Records: state, native error, return code, message.
struct Posting {
  std::string state;
  int32_t native;
  int16_t code;
  std::string message;
  bool operator==(const Posting&) const = default;
};
using Postings = std::vector<Posting>;

// googletest finds this through argument-dependent lookup, so a failed comparison of Postings
// prints each record's fields.
void PrintTo(const Posting& p, std::ostream* out) {
  *out << "{" << p.state << ", " << p.native << ", " << p.code << ", \"" << p.message << "\"}";
}

// Walks the area's record list from first through next and copies every record in list order. An
// area with no records yields an empty vector, which the tests compare with Postings{}.
Postings Records(DiagArea* area) {
  Postings out;
  for (ListNode* node = area->records->first; node != nullptr; node = node->next) {
    auto* r = static_cast<DiagRecord*>(node->data);
    out.push_back({r->sqlState, r->nativeError, r->returnCode, r->message});
  }
  return out;
}

// A text on the wire.
std::string T(const std::string& text) { return text + '\0'; }

// Every test leaves the connection machinery as it found it.
class Requests : public testing::Test {
 protected:
  // Each test gets a fresh area, so records posted by one test never show up in another. The
  // assertion stops the test before any call gets a null area.
  void SetUp() override {
    area = DiagCreate(nullptr);
    ASSERT_NE(area, nullptr);
  }
  // Checks that the handle tables, the file registry and the connection records for handles 0
  // through HANDLE_COUNT are empty again. No test disconnects explicitly, so this passes only if
  // Close or the resolving calls release everything.
  void TearDown() override {
    DiagDestroy(area);
    EXPECT_EQ(NetHandleTable.slots.load(), nullptr);
    EXPECT_EQ(StdioHandleTable.slots.load(), nullptr);
    for (int32_t handle = 0; handle <= HANDLE_COUNT; ++handle) EXPECT_EQ(ConnectionRecords[handle], nullptr) << handle;
    EXPECT_EQ(FileRegistryState()->files, nullptr);
  }
  // Each script is saved to its own numbered file (script1, script2, ...), so a test that connects
  // several times never overwrites a script a running peer may still read. A failed save is
  // reported, but the path is returned anyway.
  std::string Script(const PeerScript& script) {
    std::string path = dir.File(("script" + std::to_string(++scripts)).c_str());
    EXPECT_TRUE(script.Save(path));
    return path;
  }
  // A connection to a peer playing `script`, in a new environment.
  int32_t Connect(const PeerScript& script) {
    // The environment is kept in env for Close; a second Connect without Close in between would
    // lose the first one.
    env = NetAllocEnv(area, nullptr, 0);
    int32_t connection = NetConnect(area, env, ScriptPeerConnection(Script(script)).c_str(), SQL_NTS, nullptr);
    EXPECT_NE(connection, 0);
    return connection;
  }
  // Freeing the environment is what ends the connection made in it; setting env to 0 marks that
  // none is held.
  void Close() {
    NetFreeEnv(nullptr, env);
    env = 0;
  }
  std::string Recorded() {
    std::string bytes;
    ReadBytes(record, &bytes);
    return bytes;
  }
  // After a successful answer the client ends the exchange with the code 0,
  // which the peer records unless it is stopped first.
  void ExpectRequestThenEnd(const std::string& request) {
    // Example: for a request ending "x.ini\0", both "...x.ini\0" and "...x.ini\0\0" pass; the
    // second carries the closing code as one more NUL byte.
    std::string got = Recorded();
    EXPECT_TRUE(got == request || got == request + '\0') << testing::PrintToString(got);
  }

  TempDir dir;
  // Tests that talk to several peers point this at a new file first, so Recorded reads only the
  // latest exchange.
  std::string record = dir.File("record");
  int scripts = 0;
  DiagArea* area = nullptr;
  int32_t env = 0;
};

// A table whose outgoing map turns blanks into underscores and 'a' into
// 'A'; its incoming map is derived (underscores and 'A' come back).
const TranslationTable* BlankTable(const TempDir& dir) {
  std::string path = dir.File("blanks.tbl");
  WriteBytes(path, "32:95 97:65\n");
  return TranslationFind(path.c_str());
}

TEST_F(Requests, TextsGoInPiecesThroughTheTable) {
  const TranslationTable* table = BlankTable(dir);
  ASSERT_NE(table, nullptr);
  // Blanks at the ends of the first two 512-byte pieces and at the end.
  std::string text(1200, 'x');
  text[0] = 'a';
  // Index 511 is the last byte of the first 512-byte piece (0..511) and 1023 the last of the
  // second (512..1023), so a blank on a piece boundary must still be mapped. The 'a' at index 0
  // checks the map's other pair.
  text[511] = text[1023] = text[1198] = text[1199] = ' ';
  // The echo length is the sum of what is sent: 1200 text bytes plus NUL is 1201, "-42" plus NUL
  // is 4, the lone NUL is 1 and "ab" plus NUL is 3, giving 1209.
  int32_t connection = Connect(PeerScript().Echo(1201 + 4 + 1 + 3));
  EXPECT_EQ(SendString(area, connection, table, text.c_str(), 1200), SQL_SUCCESS);
  SendNumber(area, connection, table, -42);
  SendString(area, connection, table, nullptr, SQL_NTS);  // the NUL alone
  // Without a table "ab" goes out unchanged, while an 'a' sent through the table became 'A'.
  SendString(area, connection, nullptr, "ab", SQL_NTS);
  NetSend(area, connection, nullptr, 0);

  std::string expected = text;
  // Mirrors the outgoing map on the long text only; the later texts hold no blank and no 'a' that
  // passed through the table, so they are appended as they are.
  for (char& c : expected) c = c == ' ' ? '_' : c == 'a' ? 'A' : c;
  expected += T("") + T("-42") + T("") + T("ab");
  std::string back(expected.size(), '\0');
  // Received without a table, so the bytes come back exactly as the peer echoed them. The buffer
  // is exactly 1209 bytes, so the call must fill it completely.
  EXPECT_EQ(NetReceive(area, connection, back.data(), static_cast<int32_t>(back.size())), SQL_SUCCESS);
  EXPECT_EQ(back, expected);
  Close();
}

TEST_F(Requests, ReceivedTextsAreCutAndConsumedWhole) {
  const TranslationTable* table = BlankTable(dir);
  int32_t connection = Connect(PeerScript().Write(T("abcdefgh") + T("skip me") + T("_A_") + T("next")).Drain());
  char buffer[7];
  buffer[6] = '#';  // canary after a buffer of six
  // A size of 6 leaves room for five characters and the NUL, so "abcdefgh" arrives as "abcde". The
  // canary shows nothing is written past the size. The cut-off "fgh" is still consumed up to its
  // NUL, as the later reads prove.
  EXPECT_EQ(ReceiveString(area, connection, nullptr, buffer, 6), SQL_SUCCESS);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(buffer[6], '#');
  // A null buffer of size 0 reads "skip me" and drops it.
  EXPECT_EQ(ReceiveString(area, connection, nullptr, nullptr, 0), SQL_SUCCESS);
  // Through the table, the incoming map reverses the outgoing one: "_A_" comes back as " a ".
  EXPECT_EQ(ReceiveString(area, connection, table, buffer, 6), SQL_SUCCESS);
  EXPECT_STREQ(buffer, " a ");
  EXPECT_EQ(ReceiveString(area, connection, nullptr, buffer, 6), SQL_SUCCESS);
  EXPECT_STREQ(buffer, "next");
  EXPECT_EQ(Records(area), Postings{});
  Close();
}

TEST_F(Requests, NumbersAndErrorNumbers) {
  int32_t connection = Connect(PeerScript()
                                   .Write(T("  -42abc") + T("") + T("x7") + T("99999999999") + T("-99999999999") +
                                          T("+17") + T("11") + T("12") + T("-5") + T("7") + T("0"))
                                   .Drain());
  // Leading blanks are skipped, and the digits stop at the first other character. An empty text
  // and "x7", which does not start with a digit, both read as 0.
  EXPECT_EQ(ReceiveNumber(area, connection, nullptr), -42);
  EXPECT_EQ(ReceiveNumber(area, connection, nullptr), 0);
  EXPECT_EQ(ReceiveNumber(area, connection, nullptr), 0);
  // Values beyond 32 bits are clamped: 99999999999 gives INT32_MAX and -99999999999 gives
  // INT32_MIN. A leading '+' is accepted.
  EXPECT_EQ(ReceiveNumber(area, connection, nullptr), INT32_MAX);
  EXPECT_EQ(ReceiveNumber(area, connection, nullptr), INT32_MIN);
  EXPECT_EQ(ReceiveNumber(area, connection, nullptr), 17);
  // Error numbers are translated, not passed through: 11 and 7 give 2, 12 and -5 give 22, and 0
  // stays 0.
  EXPECT_EQ(ReceiveErrno(area, connection), 2);
  EXPECT_EQ(ReceiveErrno(area, connection), 22);
  EXPECT_EQ(ReceiveErrno(area, connection), 22);
  EXPECT_EQ(ReceiveErrno(area, connection), 2);
  EXPECT_EQ(ReceiveErrno(area, connection), 0);
  EXPECT_EQ(Records(area), Postings{});
  Close();
  // Only the low 16 bits count: 65636 - 65536 = 100. The value -1 stays -1, so the 16 bits are
  // read as signed.
  EXPECT_EQ(WireLow16(65636), 100);
  EXPECT_EQ(WireLow16(-1), -1);
}

// A text without its NUL: the reader stops at the end of the stream, and
// after WIRE_TEXT_MAX bytes from a peer that keeps sending.
TEST_F(Requests, TextsThatNeverEnd) {
  char buffer[8];
  // Without Drain the peer ends its output after "abc", so the text has no NUL. The call fails
  // with a negative result but leaves what arrived, NUL-terminated, in the buffer.
  int32_t connection = Connect(PeerScript().Write("abc"));
  EXPECT_LT(ReceiveString(area, connection, nullptr, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "abc");
  Close();
  DiagClear(area);

  // Drain keeps the peer connected, so the stream never ends and the reader must stop on its own
  // after WIRE_TEXT_MAX bytes. The 8-byte buffer still holds seven 'z' and the NUL.
  connection = Connect(PeerScript().Fill(WIRE_TEXT_MAX + 100, 'z').Drain());
  EXPECT_EQ(ReceiveString(area, connection, nullptr, buffer, sizeof buffer), SQL_ERROR);
  EXPECT_STREQ(buffer, "zzzzzzz");
  EXPECT_EQ(Records(area), (Postings{{"HY000", 0, SQL_ERROR, "Verbindungsfehler (receive): Text ohne Ende empfangen"}}));
  Close();
}

TEST_F(Requests, StatusBlocks) {
  // One record as the block carries it: return code 1, state "01004", native error 0, then the
  // message. A block is a return code followed by records, each preceded by the flag "0", until a
  // nonzero flag ends it.
  const std::string warning = T("1") + T("01004") + T("0") + T("Daten wurden abgeschnitten ");
  std::string endless = T("0");
  // Return code 0, then more than WIRE_STATUS_RECORDS_MAX records each preceded by "0" and no
  // ending flag, so only the cap stops the reader.
  for (int i = 0; i < WIRE_STATUS_RECORDS_MAX + 10; ++i) endless += T("0") + T("-1") + T("HY000") + T("1") + T("m");
  struct Row {
    const char* name;
    std::string block;
    bool peerEnds;  // the peer ends its output after the block
    SqlReturn target;
    Postings records;
  };
  // In "low 16 bits" the code 65636 becomes 100 (SQL_NO_DATA) and the flag 65537 becomes 1, which
  // ends the block. In the overlong row, "HY000123" keeps its first five characters and the
  // 600-byte message keeps its first 511.
  const std::vector<Row> rows = {
      {"warning record", T("1") + T("0") + warning + T("1"), false, SQL_SUCCESS_WITH_INFO,
       {{"01004", 0, 1, "Daten wurden abgeschnitten "}}},
      {"no data, no records", T("100") + T("1"), false, SQL_NO_DATA, {}},
      {"empty block", T("0") + T("1"), false, SQL_SUCCESS, {}},
      {"any nonzero flag ends", T("0") + T("-7"), false, SQL_SUCCESS, {}},
      {"low 16 bits", T("65636") + T("65537"), false, SQL_NO_DATA, {}},
      {"error with two records",
       T("-1") + T("0") + T("-1") + T("HY000") + T("42") + T("kaputt") + T("0") + warning + T("1"), false, SQL_ERROR,
       {{"HY000", 42, -1, "kaputt"}, {"01004", 0, 1, "Daten wurden abgeschnitten "}}},
      {"overlong state and message are cut",
       T("-1") + T("0") + T("-1") + T("HY000123") + T("1") + T(std::string(600, 'm')) + T("1"), false, SQL_ERROR,
       {{"HY000", 1, -1, std::string(511, 'm')}}},
      {"peer ends after the code", T("0"), true, SQL_ERROR, {}},
      {"peer ends inside a record", T("1") + T("0") + T("1") + T("010"), true, SQL_ERROR, {}},
      {"records without end", endless, false, SQL_ERROR, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerScript script;
    script.Write(row.block);
    if (!row.peerEnds) script.Drain();
    int32_t connection = Connect(script);
    // A separate target area receives what the block carries, kept apart from area, where the
    // connection posts its own failures.
    DiagArea* target = DiagCreate(nullptr);
    // ReceiveStatus returns SQL_SUCCESS for every row, even a broken block. The outcome shows only
    // in the target: a block cut short leaves SQL_ERROR and no records.
    EXPECT_EQ(ReceiveStatus(area, connection, nullptr, target), SQL_SUCCESS);
    EXPECT_EQ(DiagReturnCode(target), row.target);
    Postings got = Records(target);
    // The endless block's records are all the same filler, so only their count is checked.
    if (std::string(row.name) == "records without end") {
      EXPECT_EQ(got.size(), static_cast<size_t>(WIRE_STATUS_RECORDS_MAX));
    } else {
      EXPECT_EQ(got, row.records);
    }
    EXPECT_EQ(Records(area), Postings{});  // reading failures never reach the areas
    DiagDestroy(target);
    Close();
  }
}

// Path resolution on an aliased server: "vorndex.ini" names the scripted
// peer as the server alpha.
class Resolve : public Requests {
 protected:
  // Rewrites the whole vorndex.ini on each call: a section [alpha] whose Connect value is the
  // connection string in single quotes, then any extra lines such as CodeTranslation.
  void Alias(const std::string& connect, const std::string& extra = "") {
    ASSERT_TRUE(windows.Write("vorndex.ini", "[alpha]\nConnect='" + connect + "'\n" + extra));
  }
  vxtest::WindowsDir windows;
};

TEST_F(Resolve, FirstMessageAndAnswer) {
  // The request as the peer must read it: the texts "VORNDEX" and "Base", one byte 0x05 with no
  // NUL after it, the directory as given with its backslash, and the file name.
  std::string request = T("VORNDEX") + T("Base") + "\x05"s + T("data\\sub") + T("x.ini");
  // The peer records the client's bytes and expects the request byte for byte. It then answers
  // with the path and a block of code 0 and ending flag 1, and keeps reading.
  Alias(ScriptPeerConnection(Script(PeerScript()
                                        .Record(record)
                                        .ReadBytes(request)
                                        .Write(T("srv/data/sub/x.ini") + T("0") + T("1"))
                                        .Drain())));
  char out[64];
  // The server name comes with its length, 5 for "alpha"; the directory and file are
  // NUL-terminated.
  EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data\\sub", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out),
            SQL_SUCCESS);
  EXPECT_STREQ(out, "srv/data/sub/x.ini");
  ExpectRequestThenEnd(request);
  EXPECT_EQ(Records(area), Postings{});
}

TEST_F(Resolve, ComposePathGivesServerAndAnswer) {
  std::string request = T("VORNDEX") + T("Base") + "\x05"s + T("data") + T("x.ini");
  Alias(ScriptPeerConnection(
      Script(PeerScript().Record(record).ReadBytes(request).Write(T("C:\\srv\\data\\x.ini") + T("0") + T("1")).Drain())));
  char out[64];
  // The server is taken from the "\\alpha\data" form, and only "data" is sent as the directory.
  // The output is "//alpha/" followed by the unchanged answer, backslashes included.
  EXPECT_EQ(ComposePath(area, "\\\\alpha\\data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_SUCCESS);
  EXPECT_STREQ(out, "//alpha/C:\\srv\\data\\x.ini");
  ExpectRequestThenEnd(request);
  // The answer cut to the output: "01004".
  record = dir.File("record2");
  Alias(ScriptPeerConnection(
      Script(PeerScript().Record(record).ReadBytes(request).Write(T("C:\\srv\\data\\x.ini") + T("0") + T("1")).Drain())));
  // Size 12 holds "//alpha/" (8 bytes), "C:\" (3 bytes) and the NUL. The rest of the answer is
  // cut, and the call reports SQL_SUCCESS_WITH_INFO.
  EXPECT_EQ(ComposePath(area, "//alpha/data", SQL_NTS, "x.ini", SQL_NTS, out, 12), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(out, "//alpha/C:\\");
}

TEST_F(Resolve, TranslatedBothWays) {
  std::string table = dir.File("upper-a.tbl");
  WriteBytes(table, "97:65\n");  // 'a' goes out as 'A' and 'A' comes back as 'a'
  // Through the table, "Base" goes out as "BAse" and "data" as "dAtA"; the other texts hold no
  // 'a'.
  std::string request = T("VORNDEX") + T("BAse") + "\x05"s + T("dAtA") + T("x.ini");
  Alias(ScriptPeerConnection(
            Script(PeerScript().Record(record).ReadBytes(request).Write(T("SRV/DATA") + T("0") + T("1")).Drain())),
        "CodeTranslation=" + table + "\n");
  char out[64];
  EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_SUCCESS);
  // The incoming map turns each 'A' of "SRV/DATA" into 'a', giving "SRV/DaTa"; other capitals
  // stay.
  EXPECT_STREQ(out, "SRV/DaTa");
  ExpectRequestThenEnd(request);
}

// A refusal: no output, the server's record in the area, and no closing
// code after the request.
TEST_F(Resolve, ServerErrorLeavesTheOutputEmpty) {
  std::string request = T("VORNDEX") + T("Base") + "\x05"s + T("data") + T("x.ini");
  Alias(ScriptPeerConnection(Script(PeerScript()
                                        .Record(record)
                                        .ReadBytes(request)
                                        .Write(T("ignored") + T("-1") + T("0") + T("-1") + T("HY000") + T("7") +
                                               T("nicht da") + T("1"))
                                        .Drain())));
  char out[64];
  EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_ERROR);
  // The text "ignored" that came before the refusal is not copied out; the server's record is
  // posted in the area as it came.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Records(area), (Postings{{"HY000", 7, -1, "nicht da"}}));
  // Exactly the request, without the closing byte that a success adds.
  EXPECT_EQ(Recorded(), request);
}

TEST_F(Resolve, AnswerCutShortIsNoAnswer) {
  // Code "0" arrives, but no ending flag does; without Drain the peer then closes, so the block
  // never completes and the path before it counts for nothing.
  Alias(ScriptPeerConnection(Script(PeerScript().Write(T("half/answer") + T("0")))));
  char out[64];
  EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_ERROR);
  EXPECT_STREQ(out, "");
}

TEST_F(Resolve, FailingConnectionAndMissingAlias) {
  Alias("Protocol=DetachedServer");  // no command to start
  char out[64];
  EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_ERROR);
  EXPECT_STREQ(out, "");
  DiagClear(area);
  EXPECT_EQ(ComposePath(area, "//alpha/data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_ERROR);
  // Unlike ResolveRemotePath, ComposePath leaves the "//alpha/" prefix in the output when the
  // connection fails.
  EXPECT_STREQ(out, "//alpha/");
  DiagClear(area);
  // No section for beta: nothing is asked and nothing posted.
  EXPECT_EQ(ResolveRemotePath(area, "beta", 4, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_SUCCESS);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Records(area), Postings{});
}

// Over TCP, where the test can wait for the peer to end, the bytes after
// the answer are seen exactly: the closing code 0 after a success only.
TEST_F(Resolve, ClosingCodeOnlyAfterSuccess) {
  const std::string request = T("VORNDEX") + T("Base") + "\x05"s + T("data") + T("x.ini");
  struct Row {
    const char* name;
    std::string answer;
    const char* output;
    SqlReturn code;
    std::string after;  // what the client sends after the request
  };
  const Row rows[] = {
      {"success", T("srv/x.ini") + T("0") + T("1"), "srv/x.ini", SQL_SUCCESS, "\0"s},
      {"warning", T("srv/x.ini") + T("1") + T("0") + T("1") + T("01004") + T("0") + T("kurz") + T("1"), "srv/x.ini",
       SQL_SUCCESS_WITH_INFO, "\0"s},
      {"refusal", T("") + T("-1") + T("0") + T("-1") + T("HY000") + T("7") + T("nein") + T("1"), "", SQL_ERROR, ""},
      {"no data", T("srv/x.ini") + T("100") + T("1"), "", SQL_NO_DATA, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    record = dir.File(("record-" + std::string(row.name)).c_str());
    TcpScriptPeer peer(Script(PeerScript().Record(record).ReadBytes(request).Write(row.answer).Drain()));
    Alias(peer.Connection());
    char out[64];
    EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), row.code);
    EXPECT_STREQ(out, row.output);
    EXPECT_EQ(peer.Finish(), 0);
    EXPECT_EQ(Recorded(), request + row.after);
    // Clears the refusal's record so it does not carry into later rows.
    DiagClear(area);
  }
}

// A server that never answers: with a "ReceiveTimeout" the wait ends.
TEST_F(Resolve, ReceiveTimeoutEndsTheWait) {
  const std::string request = T("VORNDEX") + T("Base") + "\x05"s + T("data") + T("x.ini");
  // The peer reads the request and then only keeps reading, never answering.
  TcpScriptPeer peer(Script(PeerScript().ReadBytes(request).Drain()));
  Alias(peer.Connection() + ";ReceiveTimeout=1");
  char out[64];
  EXPECT_EQ(ResolveRemotePath(area, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out), SQL_ERROR);
  EXPECT_STREQ(out, "");
  bool timedOut = false;
  // Searches all records for the timeout message instead of comparing the whole list, so further
  // records posted with it do not matter.
  for (const Posting& p : Records(area)) timedOut |= p.message == "Timeout beim Warten auf Daten erreicht";
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(peer.Finish(), 0);
}

// Out of memory at every step of a resolution: the output is the whole
// answer or empty, and nothing is left behind.
TEST_F(Resolve, OutOfMemory) {
  std::string request = T("VORNDEX") + T("Base") + "\x05"s + T("data") + T("x.ini");
  Alias(ScriptPeerConnection(
      Script(PeerScript().ReadBytes(request).Write(T("srv/x.ini") + T("0") + T("1")).Drain())));
  DiagArea* report = nullptr;
  char out[64];
  // The second callback returns true only when the output is the whole answer and the report's
  // code is SQL_SUCCESS. The third expects an empty output. The fourth destroys the report and
  // checks the handle tables, the file registry and every connection record.
  int failing = FaultLoop({[&] { report = DiagCreate(nullptr); },
                           [&] {
                             ResolveRemotePath(report, "alpha", 5, "data", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out);
                             return std::strcmp(out, "srv/x.ini") == 0 && DiagReturnCode(report) == SQL_SUCCESS;
                           },
                           [&] { EXPECT_STREQ(out, ""); },
                           [&] {
                             DiagDestroy(report);
                             EXPECT_EQ(NetHandleTable.slots.load(), nullptr);
                             EXPECT_EQ(StdioHandleTable.slots.load(), nullptr);
                             EXPECT_EQ(FileRegistryState()->files, nullptr);
                             for (ConnectionRecord* record : ConnectionRecords) EXPECT_EQ(record, nullptr);
                           }});
  EXPECT_GT(failing, 10);
}

}  // namespace
