#include "platform/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/channel_seam.h"
#include "platform/posix/posix_error.h"

extern char** environ;

static int Descriptor(PlatformHandle handle) { return static_cast<int>(handle) - 1; }
static PlatformHandle HandleOf(int fd) { return static_cast<PlatformHandle>(fd) + 1; }

static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The words of a command line as CreateProcessA and the Windows C runtime
// read them. The program name ends at the first blank, or, when it begins
// with a quote, at the next quote; backslashes mean nothing in it. In the
// arguments, blanks outside quotes separate words; 2n backslashes before a
// quote give n backslashes and the quote toggles quoting, 2n+1 give n and a
// literal quote; "" inside quotes is one literal quote; other backslashes
// are literal.
static std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  std::string program;
  if (*p == '"') {
    for (++p; *p != '\0' && *p != '"'; ++p) program += *p;
    if (*p == '"') ++p;
  } else {
    for (; *p != '\0' && !IsBlank(*p); ++p) program += *p;
  }
  words.push_back(program);
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    std::string word;
    bool quoted = false;
    while (*p != '\0' && (quoted || !IsBlank(*p))) {
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          ++backslashes;
          ++p;
        }
        if (*p == '"') {
          word.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            word += '"';
            ++p;
          }
        } else {
          word.append(backslashes, '\\');
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {
          word += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        word += *p++;
      }
    }
    words.push_back(word);
  }
  return words;
}

// A descriptor at 3 or above, close-on-exec, so that the child's dup2 onto
// 0, 1 and 2 always copies it (a dup2 onto itself would keep the flag) and
// no other child started meanwhile inherits it.
static bool Lift(int* fd) {
  if (*fd >= 3) return true;
  int lifted = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  close(*fd);
  *fd = lifted;
  errno = error;
  return lifted >= 0;
}

static bool MakePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  if (Lift(&ends[0]) && Lift(&ends[1])) return true;
  int error = errno;
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  errno = error;
  return false;
}

// The file that takes a child's standard error: made in the temporary
// directory and removed from it at once, so that it goes with its last
// descriptor; in append mode, so that the child's writes land at its end
// whatever the parent does with it. `*kept` tells whether it is that file
// or, when none can be made, the null device. -1 when neither opens.
static int OpenErrorFile(bool* kept) {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  std::string name = std::string(directory) + "/vorndex-errors-XXXXXX";
  int fd = mkostemp(name.data(), O_APPEND | O_CLOEXEC);
  *kept = fd >= 0;
  if (fd >= 0)
    unlink(name.c_str());
  else
    fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && !Lift(&fd)) return -1;
  return fd;
}

int PlatformChildStart(const char* commandLine, PlatformHandle* readPipe, PlatformHandle* writePipe,
                       PlatformChildInfo* info) {
  *readPipe = PLATFORM_NO_HANDLE;
  *writePipe = PLATFORM_NO_HANDLE;
  *info = PlatformChildInfo{};
  std::vector<std::string> words = SplitCommandLine(commandLine != nullptr ? commandLine : "");
  if (words[0].empty()) {
    // CreateProcessA finds no program in an empty name either.
    PlatformSetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    return 0;
  }
  int output[2], input[2];
  if (!MakePipe(output)) {
    PosixSetLastErrorFromErrno(errno);
    return 0;
  }
  if (!MakePipe(input)) {
    PosixSetLastErrorFromErrno(errno);
    close(output[0]);
    close(output[1]);
    return 0;
  }
  bool kept = false;
  int errorFile = OpenErrorFile(&kept);
  if (errorFile < 0) {
    PosixSetLastErrorFromErrno(errno);
    for (int fd : {output[0], output[1], input[0], input[1]}) close(fd);
    return 0;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errorFile, 2);
  pid_t pid = 0;
  const char* program = argv[0];
  int rc = std::strchr(program, '/') != nullptr ? posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ)
                                                : posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own ends now; without these copies its output ends
  // when it exits.
  close(input[0]);
  close(output[1]);
  if (rc != 0 || !kept) close(errorFile);
  if (rc != 0) {
    close(output[0]);
    close(input[1]);
    PosixSetLastErrorFromErrno(rc);
    return 0;
  }
  *readPipe = HandleOf(output[0]);
  *writePipe = HandleOf(input[1]);
  info->process = static_cast<PlatformHandle>(pid);
  info->processId = static_cast<uint32_t>(pid);
  if (kept) info->errors = HandleOf(errorFile);
  return 1;
}

int PlatformChildRead(PlatformHandle pipe, void* buffer, int32_t capacity, int32_t* got) {
  *got = 0;
  if (!PlatformPipeCallStarts(pipe, buffer, capacity)) return 0;
  if (capacity == 0) return 1;
  ssize_t n;
  do {
    n = read(Descriptor(pipe), buffer, static_cast<size_t>(capacity));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    PosixSetLastErrorFromErrno(errno);
    return 0;
  }
  if (n == 0) {
    PlatformSetLastError(PLATFORM_ERROR_BROKEN_PIPE);
    return 0;
  }
  *got = static_cast<int32_t>(n);
  return 1;
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// the process. It is blocked in this thread for the write, and one that the
// write raised is taken back before the mask is restored.
int PlatformChildWrite(PlatformHandle pipe, const void* bytes, int32_t count) {
  if (!PlatformPipeCallStarts(pipe, bytes, count)) return 0;
  sigset_t blocked, previous, pending;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = static_cast<const char*>(bytes);
  size_t left = static_cast<size_t>(count);
  int error = 0;
  do {
    ssize_t n = write(Descriptor(pipe), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  } while (left > 0);
  if (error == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&blocked, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    PosixSetLastErrorFromErrno(error);
    return 0;
  }
  return 1;
}

void PlatformChildClosePipe(PlatformHandle pipe) {
  if (pipe != PLATFORM_NO_HANDLE) close(Descriptor(pipe));
}

static void CloseErrorFile(PlatformChildInfo* info) {
  if (info->errors != PLATFORM_NO_HANDLE) close(Descriptor(info->errors));
}

void PlatformChildStop(PlatformChildInfo* info) {
  pid_t pid = static_cast<pid_t>(info->processId);
  if (pid > 0) {
    // Not yet reaped, so the pid still names this child even if it ended.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseErrorFile(info);
  *info = PlatformChildInfo{};
}

int32_t PlatformChildErrors(const PlatformChildInfo* info, char* buffer, int32_t capacity, int* cut) {
  if (cut != nullptr) *cut = 0;
  if (info == nullptr || info->errors == PLATFORM_NO_HANDLE || buffer == nullptr || capacity <= 0) return 0;
  int fd = Descriptor(info->errors);
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size <= 0) return 0;
  off_t start = status.st_size > capacity ? status.st_size - capacity : 0;
  // pread leaves the file's offset alone; the child appends whatever it is.
  ssize_t n;
  do {
    n = pread(fd, buffer, static_cast<size_t>(status.st_size - start), start);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if (cut != nullptr) *cut = start > 0 ? 1 : 0;
  return static_cast<int32_t>(n);
}

void PlatformChildTrimErrors(const PlatformChildInfo* info, int64_t limit) {
  if (info == nullptr || info->errors == PLATFORM_NO_HANDLE) return;
  int fd = Descriptor(info->errors);
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_size > limit) {
    // The child writes in append mode: its next write starts the file anew.
    while (ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
  }
}

int PlatformChildOutputEnded(PlatformHandle readPipe) {
  if (readPipe == PLATFORM_NO_HANDLE) return 0;
  struct pollfd pipe {Descriptor(readPipe), POLLIN, 0};
  return poll(&pipe, 1, 0) == 1 && (pipe.revents & POLLHUP) != 0 ? 1 : 0;
}

int PlatformChildExitCode(const PlatformChildInfo* info, uint32_t milliseconds, uint32_t* exitCode) {
  pid_t pid = info != nullptr ? static_cast<pid_t>(info->processId) : 0;
  if (pid <= 0) return 0;
  for (uint32_t waited = 0;; waited += 10) {
    // WNOWAIT leaves the child unreaped, so that its pid cannot be reused
    // before PlatformChildStop or PlatformChildRelease takes it.
    siginfo_t ended;
    std::memset(&ended, 0, sizeof ended);
    int rc = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && ended.si_pid == pid) {
      int status = ended.si_status;
      *exitCode = static_cast<uint32_t>(ended.si_code == CLD_EXITED ? status : 128 + status);
      return 1;
    }
    if (rc != 0 && errno != EINTR) return 0;
    if (waited >= milliseconds) return 0;
    struct timespec pause {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int PlatformChildRelease(PlatformChildInfo* info, uint32_t milliseconds) {
  pid_t pid = static_cast<pid_t>(info->processId);
  for (uint32_t waited = 0; pid > 0; waited += 10) {
    pid_t got = waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    if (waited >= milliseconds) return 0;
    struct timespec pause {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  CloseErrorFile(info);
  *info = PlatformChildInfo{};
  return 1;
}
