/*
 * Runs a program with its standard output and error on pipes and, on request, its standard input
 * on a third pipe; otherwise input comes from /dev/null. A thread drains standard error into a
 * string for the child's whole life, so the child never stalls on a full error pipe. Output is
 * read on demand through PipedReader, which pulls bytes with PipedReadBlock. PlatformPipedWait
 * closes input, reaps the child, joins the thread and frees the record, so it comes last.
 */
#include "platform/piped.h"
#include "platform/piped_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "platform/error.h"

extern char** environ;

struct PlatformPipedRec {
  pid_t pid;
  int input;   // -1 when not a pipe or closed
  int output;
  PipedReader reader;
  std::string errors;
  // Owns the error pipe's read end and writes `errors`, so that string may be read only after this
  // thread is joined.
  std::thread errorReader;
};

// Reads until end of file, or until a read error other than EINTR, then closes the descriptor. End
// of file comes once every holder of the write end has closed it.
static void DrainErrors(int fd, std::string* sink) {
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0)
      sink->append(chunk, static_cast<size_t>(got));
    else if (got < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(fd);
}

PlatformPiped PlatformPipedStart(const char* program, const char* const* arguments, bool pipeInput) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    PlatformSetLastError(87);
    return nullptr;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // All pipes are close-on-exec, so only the dup2 copies reach the child. With short-circuiting, a
  // failed pipe2 leaves the later pairs at -1, and the cleanup skips those.
  bool ok = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 && (!pipeInput || pipe2(in, O_CLOEXEC) == 0);
  if (!ok) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeInput)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with the signals its own code expects, whatever this
  // process blocks or ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, &attributes, const_cast<char* const*>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its copies of the child's ends. Reads of output and errors then see end of
  // file when the child exits, and the child sees end of input once PlatformPipedCloseInput closes
  // in[1].
  close(out[1]);
  close(err[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (in[1] >= 0) close(in[1]);
    PlatformSetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto* child = new PlatformPipedRec;
  child->pid = pid;
  child->input = in[1];
  child->output = out[0];
  // The thread gets a pointer into the record, so the record must outlive the thread;
  // PlatformPipedWait joins it before the delete.
  child->errorReader = std::thread(DrainErrors, err[0], &child->errors);
  return child;
}

// A return of 0 stands for end of output, a read error or an already closed pipe alike.
size_t PipedReadBlock(PlatformPiped child, char* buffer, size_t size) {
  if (child->output < 0) return 0;
  for (;;) {
    ssize_t got = read(child->output, buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return 0;
  }
}

bool PlatformPipedReadLine(PlatformPiped child, std::string* line) {
  return PipedReaderLine(child, &child->reader, line);
}

bool PlatformPipedRead(PlatformPiped child, char* buffer, int32_t count) {
  return PipedReaderBytes(child, &child->reader, buffer, count);
}

bool PlatformPipedWrite(PlatformPiped child, const char* bytes, int32_t count) {
  // Fails once the input has been closed, or when it was never a pipe. The loop is needed because
  // a write may take fewer bytes than asked.
  if (child->input < 0) return false;
  while (count > 0) {
    ssize_t put = write(child->input, bytes, static_cast<size_t>(count));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    count -= static_cast<int32_t>(put);
  }
  return true;
}

void PlatformPipedCloseInput(PlatformPiped child) {
  if (child->input >= 0) close(child->input);
  child->input = -1;
}

// Only asks the child to end and always reports success; reaping is left to PlatformPipedWait.
bool PlatformPipedStop(PlatformPiped child) {
  kill(child->pid, SIGTERM);
  return true;
}

uint32_t PlatformPipedProcessId(PlatformPiped child) { return static_cast<uint32_t>(child->pid); }

double PlatformPipedCpuSeconds(PlatformPiped child) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child->pid));
  FILE* stat = std::fopen(path, "r");
  if (stat == nullptr) return -1;
  char text[1024];
  size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[got] = '\0';
  // The command's name is in parentheses and may hold blanks: the fields
  // counted from the last ")" on; utime and stime are the 14th and 15th.
  const char* rest = std::strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return -1;
  // Clock ticks become seconds. For example, 250 ticks at 100 per second give 2.5.
  long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(user + system) / static_cast<double>(ticks) : -1;
}

uint64_t PlatformPipedResidentBytes(PlatformPiped child) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(child->pid));
  FILE* status = std::fopen(path, "r");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t bytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) {
      bytes = kib * 1024u;
      break;
    }
  }
  std::fclose(status);
  return bytes;
}

int PlatformPipedWait(PlatformPiped child, std::string* errors) {
  // Closing input first lets a child that reads until end of input finish rather than wait
  // forever.
  PlatformPipedCloseInput(child);
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (child->output >= 0) close(child->output);
  child->errorReader.join();
  if (errors != nullptr) *errors = std::move(child->errors);
  // A death by signal maps to 128 plus its number, so SIGTERM (15) gives 143; a failed wait gives
  // -1.
  int code = got != child->pid ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  delete child;
  return code;
}
