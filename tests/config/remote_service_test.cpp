// Remote files on an aliased server, against the scripted peer: the
// "StdIO" requests byte for byte, one pooled connection for the files of one
// server, errno as the server and the connection give it, and a profile
// file read from the server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/profile.h"
#include "config/remotefile.h"
#include "net/manager.h"
#include "net/transports/stdio.h"
#include "tests/config/config_fixture.h"
#include "tests/support/fault.h"
#include "tests/support/script_peer.h"
#include "tests/support/support.h"

namespace {

using namespace std::string_literals;

std::string T(const std::string& text) { return text + '\0'; }
std::string Code(uint8_t code) { return std::string(1, static_cast<char>(code)); }

std::string Open(const std::string& path, const std::string& mode = "r") { return Code(FILE_OPEN) + T(path) + T(mode); }
std::string Gets(int size, const std::string& handle) { return Code(FILE_GETS) + T(std::to_string(size)) + T(handle); }
std::string Close(const std::string& handle) { return Code(FILE_CLOSE) + T(handle); }
const std::string GREETING = T("VORNDEX");
const std::string SERVICE = T("StdIO");

bool Released() { return FileRegistryState()->files == nullptr && FileRegistryState()->environment == 0; }

class RemoteService : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(Released());
    EXPECT_EQ(NetHandleTable.slots.load(), nullptr);
    EXPECT_EQ(StdioHandleTable.slots.load(), nullptr);
    for (ConnectionRecord* r : ConnectionRecords) EXPECT_EQ(r, nullptr);
  }
  // Makes alpha an alias of a peer playing `script`.
  void Serve(const PeerScript& script) {
    std::string path = dir.File(("script" + std::to_string(++scripts)).c_str());
    ASSERT_TRUE(script.Save(path));
    ASSERT_TRUE(windows.Write("vorndex.ini", "[alpha]\nConnect='" + ScriptPeerConnection(path) + "'\n"));
  }
  std::string Recorded() {
    std::string bytes;
    ReadBytes(record, &bytes);
    return bytes;
  }

  TempDir dir;
  vxtest::WindowsDir windows;
  std::string record = dir.File("record");
  int scripts = 0;
};

// Two files, one connection: one greeting, two service names; the first
// close leaves the second readable; the last close releases everything, and
// the next open greets again on a new connection.
TEST_F(RemoteService, FilesOfOneServerShareAConnection) {
  const std::string wire = GREETING + SERVICE + Open("dir/a.txt") + SERVICE + Open("dir/b.txt") + Gets(254, "h1") +
                           Close("h1") + Gets(16, "h2") + Gets(16, "h2") +
                           Code(FILE_SET_TRANSLATION) + T("x.tbl") + T("h2") + Close("h2");
  PeerScript script;
  script.Record(record)
      .ReadBytes(GREETING + SERVICE + Open("dir/a.txt"))
      .Write(T("h1") + T("0"))
      .ReadBytes(SERVICE + Open("dir/b.txt"))
      .Write(T("h2") + T("0"))
      .ReadBytes(Gets(254, "h1"))
      .Write(T("1") + T("0") + T("8") + T("line 1\n"))
      .ReadBytes(Close("h1"))
      .Write(T("0") + T("0"))
      // A line announced far longer than the buffer is cut to it.
      .ReadBytes(Gets(16, "h2"))
      .Write(T("1") + T("0") + T("100000") + T("a line longer than sixteen\n"))
      .ReadBytes(Gets(16, "h2"))
      .Write(T("0") + T("0"))
      .ReadBytes(Code(FILE_SET_TRANSLATION) + T("x.tbl") + T("h2"))
      .Write(T("1") + T("7"))
      .ReadBytes(Close("h2"))
      .Write(T("0") + T("0"))
      .Drain();
  Serve(script);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    errno = 99;
    RemoteFile* a = RemoteFileOpen("//alpha/dir/a.txt", "r");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(a->fileKind, FILE_REMOTE);
    RemoteFile* b = RemoteFileOpen("\\\\alpha\\dir/b.txt", "r");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->connection, a->connection);
    EXPECT_NE(b->diag, a->diag);

    char line[254];
    EXPECT_EQ(RemoteFileGets(line, sizeof line, a), line);
    EXPECT_STREQ(line, "line 1\n");
    EXPECT_EQ(RemoteFileClose(a), 0);
    EXPECT_FALSE(Released());

    char small[17];
    small[16] = '#';
    EXPECT_EQ(RemoteFileGets(small, 16, b), small);
    EXPECT_STREQ(small, "a line longer t");
    EXPECT_EQ(small[16], '#');
    errno = 99;
    EXPECT_EQ(RemoteFileGets(small, 16, b), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(RemoteFileSetTranslation("x.tbl", b), 1);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(RemoteFileClose(b), 0);
    EXPECT_TRUE(Released());
    EXPECT_EQ(Recorded(), round == 1 ? wire : wire + wire);
  }
}

TEST_F(RemoteService, ServerRefusesTheOpen) {
  Serve(PeerScript().Read(GREETING.size() + SERVICE.size() + Open("gone.txt").size()).Write(T("0") + T("7")).Drain());
  errno = 0;
  EXPECT_EQ(RemoteFileOpen("//alpha/gone.txt", "r"), nullptr);
  EXPECT_EQ(errno, 2);
}

TEST_F(RemoteService, ConnectionThatCannotBeMade) {
  ASSERT_TRUE(windows.Write("vorndex.ini", "[alpha]\nConnect=Protocol=DetachedServer\n"));
  errno = 0;
  EXPECT_EQ(RemoteFileOpen("//alpha/a.txt", "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A peer that ends in the middle of answers: never a line or a success
// made of half an answer.
TEST_F(RemoteService, PeerEndingHalfway) {
  Serve(PeerScript()
            .Read(GREETING.size() + SERVICE.size() + Open("a.txt").size())
            .Write(T("h") + T("0"))
            .Read(Gets(254, "h").size())
            .Write(T("1") + T("0") + T("20") + "half a li"));
  RemoteFile* file = RemoteFileOpen("//alpha/a.txt", "r");
  ASSERT_NE(file, nullptr);
  char line[254];
  errno = 0;
  EXPECT_EQ(RemoteFileGets(line, sizeof line, file), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(RemoteFileClose(file), 0);
  EXPECT_TRUE(errno == EIO || errno == EINVAL) << errno;

  // The open's answer itself cut short.
  Serve(PeerScript().Read(GREETING.size() + SERVICE.size() + Open("a.txt").size()).Write("h"));
  errno = 0;
  EXPECT_EQ(RemoteFileOpen("//alpha/a.txt", "r"), nullptr);
  EXPECT_EQ(errno, EIO);
}

// A profile file on the aliased server is read through its "StdIO" service.
TEST_F(RemoteService, ProfileFileOnTheServer) {
  const std::string wire = GREETING + SERVICE + Open("conf\\other.ini") + Code(FILE_SET_TRANSLATION) + T("") + T("p") +
                           Gets(254, "p") + Gets(254, "p") + Close("p");
  Serve(PeerScript()
            .Record(record)
            .ReadBytes(GREETING + SERVICE + Open("conf\\other.ini"))
            .Write(T("p") + T("0"))
            .ReadBytes(Code(FILE_SET_TRANSLATION) + T("") + T("p"))
            .Write(T("0") + T("0"))
            .ReadBytes(Gets(254, "p"))
            .Write(T("1") + T("0") + T("254") + T("[sec]\n"))
            .ReadBytes(Gets(254, "p"))
            .Write(T("1") + T("0") + T("254") + T("key = remote value\n"))
            .ReadBytes(Close("p"))
            .Write(T("0") + T("0"))
            .Drain());
  char out[64];
  EXPECT_EQ(ProfileGetString("sec", "key", "none", out, sizeof out, "//alpha/conf\\other.ini"), 12);
  EXPECT_STREQ(out, "remote value");
  EXPECT_EQ(Recorded(), wire);
}

// Out of memory at every step of a remote open, read and close.
TEST_F(RemoteService, OutOfMemory) {
  Serve(PeerScript()
            .Read(GREETING.size() + SERVICE.size() + Open("a.txt").size())
            .Write(T("h") + T("0"))
            .Read(Gets(254, "h").size())
            .Write(T("1") + T("0") + T("254") + T("text\n"))
            .Read(Close("h").size())
            .Write(T("0") + T("0"))
            .Drain());
  RemoteFile* file = nullptr;
  char line[254];
  int step = 0;  // 1: opened, 2: read, 3: closed
  int error = 0;
  int failing = FaultLoop({[&] {
                             file = nullptr;
                             step = 0;
                           },
                           [&] {
                             file = RemoteFileOpen("//alpha/a.txt", "r");
                             if (file == nullptr) {
                               error = errno;
                               return false;
                             }
                             step = 1;
                             if (RemoteFileGets(line, sizeof line, file) == nullptr || std::strcmp(line, "text\n") != 0) {
                               error = errno;
                               RemoteFileClose(file);
                               return false;
                             }
                             step = 2;
                             int closed = RemoteFileClose(file);
                             error = errno;
                             step = 3;
                             return closed == 0;
                           },
                           [&] {
                             // Each failure is one of the documented errno values;
                             // a profile lookup that fails makes the path a local
                             // one, which does not exist.
                             if (step == 0) {
                               EXPECT_TRUE(error == ENOMEM || error == EINVAL || error == EIO || error == ENOENT)
                                   << error;
                             }
                           },
                           [&] { EXPECT_TRUE(Released()); }});
  EXPECT_GT(failing, 5);
}

}  // namespace
