/*
 * Lets the test binary act as its own peer: roles register by name in a map during static
 * initialization, PeerDispatch picks one from a leading --peer=ROLE argument, and the helpers
 * build command lines that start the same binary again. RunningPeer talks to its child over pipes
 * and reads the first line in its constructor, from standard output, or from the separately kept
 * standard error for a Program. PeerServer starts the child through the process helpers, reads its
 * first line, and waits for its end.
 */
#include "tests/support/peer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/thread.h"

namespace {

// A function-local static, so VX_PEER registrations running in other translation units' static
// initializers find the map built, whatever their order.
std::map<std::string, PeerMain>& Roles() {
  static std::map<std::string, PeerMain> roles;
  return roles;
}

// Filled from PlatformSelfPath on first use; PeerDispatch falls back to argv[0] only when that
// path is empty.
std::string& Self() {
  static std::string self = PlatformSelfPath();
  return self;
}

// Quotes one word as the C runtimes of both hosts split a command line
// again: in double quotes, with backslashes doubled before a quote.
std::string Quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

}  // namespace

PeerRegistration::PeerRegistration(const char* name, PeerMain main) { Roles()[name] = main; }

int PeerDispatch(int argc, char** argv) {
  if (Self().empty() && argc > 0 && argv[0] != nullptr) Self() = argv[0];
  if (argc < 2 || std::strncmp(argv[1], "--peer=", 7) != 0) return -1;
  const char* role = argv[1] + 7;
  auto found = Roles().find(role);
  if (found == Roles().end()) {
    std::fprintf(stderr, "unknown peer role %s\n", role);
    return 2;
  }
  // The role sees its own name as argv[0] and its arguments after it, as PeerMain describes.
  argv[1] = const_cast<char*>(role);
  return found->second(argc - 1, argv + 1);
}

const std::string& SelfPath() { return Self(); }

std::string PeerCommandLine(const std::string& role, const std::vector<std::string>& arguments) {
  std::string line = Quote(SelfPath()) + " --peer=" + role;
  for (const std::string& argument : arguments) line += " " + Quote(argument);
  return line;
}

RunningPeer::RunningPeer(const std::string& role, const std::vector<std::string>& arguments)
    : RunningPeer(PeerCommandLine(role, arguments)) {
  ReadFirstLine();
}

RunningPeer::RunningPeer(const std::string& commandLine) {
  PlatformChildStart(commandLine.c_str(), &output_, &input_, &child_);
}

void RunningPeer::ReadFirstLine() {
  for (;;) {
    char c = 0;
    int32_t got = 0;
    // A failed read before a line end returns with started_ still false, and the destructor then
    // stops the peer instead of waiting for it.
    if (!PlatformChildRead(output_, &c, 1, &got)) return;
    if (c == '\n') break;
    if (c != '\r') firstLine_ += c;
  }
  started_ = true;
}

void RunningPeer::ReadFirstLineOfErrors() {
  // The standard error is a file kept apart (platform/child.h): looked at
  // until a whole line is there, or the program has ended, for at most half
  // a minute.
  for (int waited = 0; output_ != PLATFORM_NO_HANDLE && waited < 30000; waited += 10) {
    char said[4096];
    int32_t n = PlatformChildErrors(&child_, said, sizeof said, nullptr);
    // Only a complete line counts; a partial one is looked at again after the next 10 ms sleep.
    const char* end = n > 0 ? static_cast<const char*>(std::memchr(said, '\n', static_cast<size_t>(n))) : nullptr;
    if (end != nullptr) {
      firstLine_.assign(said, static_cast<size_t>(end - said));
      if (!firstLine_.empty() && firstLine_.back() == '\r') firstLine_.pop_back();
      started_ = true;
      return;
    }
    if (PlatformChildOutputEnded(output_)) return;
    PlatformSleepMilliseconds(10);
  }
}

std::unique_ptr<RunningPeer> RunningPeer::Program(const std::string& commandLine) {
  std::unique_ptr<RunningPeer> peer(new RunningPeer(commandLine));
  peer->ReadFirstLineOfErrors();
  // Marks the object so that the destructor stops the program instead of reading its output and
  // waiting for it to end.
  peer->terminate_ = true;
  return peer;
}

bool RunningPeer::Tell(const std::string& line) {
  std::string bytes = line + "\n";
  return input_ != PLATFORM_NO_HANDLE &&
         PlatformChildWrite(input_, bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
}

std::string RunningPeer::Finish() {
  // Closing the input first lets a server role see the end of its input and exit, so the read loop
  // below reaches the end of the output.
  PlatformChildClosePipe(input_);
  input_ = PLATFORM_NO_HANDLE;
  std::string rest;
  char buffer[256];
  int32_t got = 0;
  while (output_ != PLATFORM_NO_HANDLE && PlatformChildRead(output_, buffer, sizeof buffer, &got))
    rest.append(buffer, static_cast<size_t>(got));
  PlatformChildClosePipe(output_);
  output_ = PLATFORM_NO_HANDLE;
  return rest;
}

RunningPeer::~RunningPeer() {
  // What the program started may hold its output open longer than it runs.
  if (terminate_) {
    PlatformChildStop(&child_);
    PlatformChildClosePipe(input_);
    PlatformChildClosePipe(output_);
    return;
  }
  // Runs even for a peer that never started, so its pipes are closed before the process is
  // released or stopped.
  Finish();
  // A server ends when its input does; one that does not within a minute,
  // or a peer that did not start, is stopped.
  if (!started_ || !PlatformChildRelease(&child_, 60000)) PlatformChildStop(&child_);
}

PeerServer::PeerServer(const std::string& role, const std::vector<std::string>& arguments) {
  std::string flag = "--peer=" + role;
  // The pointers refer into flag and SelfPath, which outlive the start call, and the list ends
  // with a null.
  std::vector<const char*> argv{SelfPath().c_str(), flag.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  process_ = PlatformProcessStart(SelfPath().c_str(), argv.data(), nullptr);
  if (process_ != nullptr) PlatformProcessReadLine(process_, &firstLine_);
}

PeerServer::~PeerServer() {
  if (process_ != nullptr) Finish();
}

PlatformProcessResult PeerServer::Finish() {
  PlatformProcessResult result{-1, "", "", 0};
  if (process_ != nullptr) PlatformProcessWait(process_, &result);
  // Clearing process_ means a later Finish, or the destructor after an explicit Finish, returns
  // the default result without waiting again.
  process_ = nullptr;
  return result;
}
