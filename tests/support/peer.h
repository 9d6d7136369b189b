// The test binary is its own peer: run as `<test binary> --peer=ROLE ...`
// it becomes the role's program (an echo server, a pipe server, a child
// that writes to its standard error, ...) instead of running the tests.
// A role is a function registered with VX_PEER in the test's own sources.
//
// A server role prints the one line that tells where it listens (its port
// or pipe name) as soon as it accepts, and flushes it, so that its parent
// reads that line instead of sleeping.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/process.h"

// argv[0] is the role's name; the rest follows "--peer=ROLE" on the command
// line. The result is the process's exit status.
using PeerMain = int (*)(int argc, char** argv);

struct PeerRegistration {
  PeerRegistration(const char* name, PeerMain main);
};
#define VX_PEER(name, function) static const PeerRegistration vxPeer_##function{name, function}

// Runs the role named by a leading "--peer=ROLE" argument and returns its
// exit status, or -1 when the command line names no role (the tests run).
// An unknown role exits 2.
int PeerDispatch(int argc, char** argv);

// The path of the running test binary, as the host starts it again.
const std::string& SelfPath();

// A peer started from the running test binary, with its standard output
// and error drained as the process helpers do.
//   PeerCommandLine("tcp-echo", {"3"}) is the command line that starts the
// role (the binary's path quoted as the host's C runtime splits it), for
// transports that start a command themselves.
std::string PeerCommandLine(const std::string& role, const std::vector<std::string>& arguments);

// A peer role running beside the test, started from the test binary with
// its standard input and output as pipes (standard error kept apart, as
// platform/child.h keeps it).
// A server role prints where it listens as its first line and runs until
// its standard input ends.
class RunningPeer {
 public:
  RunningPeer(const std::string& role, const std::vector<std::string>& arguments);
  // Any program's `commandLine` (split as the host's C runtime splits it),
  // for a program that does not end with its input: it is terminated with
  // the object, without its output being read to the end. Its first line is
  // the first it writes to its standard error, where such programs say that
  // they listen (systemd-socket-activate's "Listening on ...").
  static std::unique_ptr<RunningPeer> Program(const std::string& commandLine);
  // Ends the peer's input, reads its output to the end (so that a server
  // has given up its name), and releases the process.
  ~RunningPeer();
  RunningPeer(const RunningPeer&) = delete;
  RunningPeer& operator=(const RunningPeer&) = delete;
  // Whether the peer started and printed a first line.
  bool Started() const { return started_; }
  // The first line, without its line end.
  const std::string& FirstLine() const { return firstLine_; }
  // Writes `line` and a line end to the peer's input; false when it broke.
  bool Tell(const std::string& line);
  // Ends the peer's input and gives the rest of its output, read to the
  // end; the destructor then only releases the process.
  std::string Finish();

 private:
  // Starts the program; the first line is read by one of the two below.
  explicit RunningPeer(const std::string& commandLine);
  void ReadFirstLine();
  void ReadFirstLineOfErrors();
  bool started_ = false;
  bool terminate_ = false;
  std::string firstLine_;
  PlatformHandle input_ = PLATFORM_NO_HANDLE;
  PlatformHandle output_ = PLATFORM_NO_HANDLE;
  PlatformChildInfo child_{};
};

// A server peer running beside the test, started from the test binary in
// `role` with `arguments`. FirstLine() is the line it printed once it
// accepts (its port or pipe name), empty when it ended without printing
// one. Finish() waits for its end; the destructor does when Finish() was
// not called, so a server peer must end by itself (each role bounds its
// waits).
class PeerServer {
 public:
  PeerServer(const std::string& role, const std::vector<std::string>& arguments);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;
  bool Started() const { return process_ != nullptr; }
  const std::string& FirstLine() const { return firstLine_; }
  PlatformProcessResult Finish();

 private:
  PlatformProcess process_ = nullptr;
  std::string firstLine_;
};
