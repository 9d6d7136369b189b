/*
 * Starts programs with standard input from /dev/null and with output and errors captured by two
 * reader threads per child. RunQuiet instead puts all three streams on /dev/null and waits at
 * once. The readers append into the record's strings under its mutex and signal `grown`, which
 * PlatformProcessReadLine waits on to hand out whole lines while the child runs.
 * PlatformProcessWait reaps the child, joins both readers, moves the texts into the result and
 * deletes the record. Other helpers read /proc for the executable's path, open descriptors and
 * child processes.
 */
#include "platform/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/posix/posix_error.h"

extern char** environ;

struct PlatformProcessRec {
  pid_t pid;
  std::string output;
  std::string errors;
  // Guards the two texts while the readers fill them; `grown` tells a
  // waiting PlatformProcessReadLine of more output or of its end.
  std::mutex lock;
  std::condition_variable grown;
  size_t lineRead = 0;  // output up to here was handed out as lines
  bool outputEnded = false;
  std::thread outputReader;
  std::thread errorReader;
};

// The mutex is held only while appending, never during the blocking read, so the readers and a
// line reader do not hold each other up. The end of output is flagged only after the close, and it
// wakes a ReadLine that is waiting for more.
static void Drain(int fd, PlatformProcessRec* process, bool output) {
  std::string* sink = output ? &process->output : &process->errors;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      std::lock_guard<std::mutex> hold(process->lock);
      sink->append(chunk, static_cast<size_t>(got));
      process->grown.notify_all();
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  if (output) {
    std::lock_guard<std::mutex> hold(process->lock);
    process->outputEnded = true;
    process->grown.notify_all();
  }
}

// The length of the name part, up to the first '=', or the whole entry when it has none.
static size_t NameLength(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  return equals != nullptr ? static_cast<size_t>(equals - entry) : std::strlen(entry);
}

// This process's environment with the given entries added or replacing.
static std::vector<char*> ChildEnvironment(const char* const* additions) {
  std::vector<char*> entries;
  // Each inherited entry whose name matches any addition is dropped, and all additions go at the
  // end. For example, with PATH=/bin inherited and PATH=/x added, only PATH=/x reaches the child.
  // The vector points into environ and into the caller's strings, so both must stay unchanged
  // until the spawn.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool replaced = false;
    for (const char* const* add = additions; add != nullptr && *add != nullptr; ++add) {
      size_t length = NameLength(*add);
      if (NameLength(*entry) == length && std::strncmp(*entry, *add, length) == 0) replaced = true;
    }
    if (!replaced) entries.push_back(*entry);
  }
  for (const char* const* add = additions; add != nullptr && *add != nullptr; ++add)
    entries.push_back(const_cast<char*>(*add));
  entries.push_back(nullptr);
  return entries;
}

PlatformProcess PlatformProcessStart(const char* program, const char* const* arguments,
                                     const char* const* environment) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    PosixSetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    PosixSetLastErrorFromErrno(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> env = ChildEnvironment(environment);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char* const*>(arguments), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    // posix_spawnp returns its error number rather than setting errno, so rc itself is translated.
    PosixSetLastErrorFromErrno(rc);
    return nullptr;
  }
  auto* process = new (std::nothrow) PlatformProcessRec;
  if (process == nullptr) {
    // The child runs on; it is reaped here so that no zombie stays behind.
    close(outPipe[0]);
    close(errPipe[0]);
    // waitpid blocks until the child exits, so this failure returns only after that.
    waitpid(pid, nullptr, 0);
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  process->pid = pid;
  process->outputReader = std::thread(Drain, outPipe[0], process, true);
  process->errorReader = std::thread(Drain, errPipe[0], process, false);
  return process;
}

int PlatformProcessRunQuiet(const char* program, const char* const* arguments, const char* const* environment) {
  if (program == nullptr || arguments == nullptr || arguments[0] == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> env = ChildEnvironment(environment);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char* const*>(arguments), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    PosixSetLastErrorFromErrno(rc);
    return -1;
  }
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return -1;
  }
  // An exit code passes through unchanged, and a signal becomes 128 plus its number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int PlatformProcessWait(PlatformProcess process, PlatformProcessResult* result) {
  if (process == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return 0;
  }
  int status = 0;
  struct rusage usage {};
  pid_t got;
  do {
    // wait4 reports the child's resource use along with its status; on Linux ru_maxrss is in
    // kibibytes, hence the factor 1024 below.
    got = wait4(process->pid, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  // The readers end at end of file on their pipes, which the child's exit brings unless another
  // process still holds a write end.
  process->outputReader.join();
  process->errorReader.join();
  int ok = got == process->pid ? 1 : 0;
  if (result != nullptr) {
    result->exitCode = !ok ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result->output = std::move(process->output);
    result->errors = std::move(process->errors);
    result->peakMemoryBytes = ok ? static_cast<uint64_t>(usage.ru_maxrss) * 1024u : 0;
  }
  if (!ok) PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
  delete process;
  return ok;
}

std::string PlatformSelfPath() {
  char path[4096];
  // readlink adds no terminator, so its length bounds the string; the result holds at most 4095
  // bytes.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  return std::string(path, static_cast<size_t>(length));
}

// The open descriptors, each as "number target", leaving out the one this
// walk opens itself; false when the system does not list them.
static bool ListDescriptors(std::vector<std::string>* handles) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    // Skips "." and ".." and the descriptor that opendir holds for this walk.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char path[300], target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
    ssize_t length = readlink(path, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    handles->push_back(std::string(entry->d_name) + " " + target);
  }
  closedir(dir);
  return true;
}

std::vector<std::string> PlatformOpenHandleList() {
  std::vector<std::string> handles;
  ListDescriptors(&handles);
  return handles;
}

int32_t PlatformOpenHandleCount() {
  std::vector<std::string> handles;
  return ListDescriptors(&handles) ? static_cast<int32_t>(handles.size()) : -1;
}

int PlatformProcessRunning(uint32_t processId) {
  if (processId == 0) return 0;
  // Signal 0 only checks that the process exists. EPERM means a process with that id exists but
  // may not be signalled by this one, so it counts as running.
  return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM ? 1 : 0;
}

int32_t PlatformChildProcessCount() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return -1;
  pid_t self = getpid();
  int32_t count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) continue;
    char line[512];
    size_t length = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[length] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses,
    // so the fields are read after its last ')'.
    const char* close = std::strrchr(line, ')');
    char state = 0;
    int parent = 0;
    // A process counts when its parent id, the field after the state, equals this process's id.
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &parent) == 2 && parent == self) ++count;
  }
  closedir(dir);
  return count;
}

int PlatformProcessReadLine(PlatformProcess process, std::string* line) {
  if (process == nullptr || line == nullptr) return 0;
  std::unique_lock<std::mutex> hold(process->lock);
  size_t end;
  // The predicate runs under the lock on each wake-up and searches from lineRead, so a partial
  // line waits for its newline or for the end of output.
  process->grown.wait(hold, [&] {
    end = process->output.find('\n', process->lineRead);
    return end != std::string::npos || process->outputEnded;
  });
  // At the end of output, trailing text without a newline is never returned as a line.
  if (end == std::string::npos) return 0;
  size_t length = end - process->lineRead;
  // A carriage return before the newline is dropped too, so "ok\r\n" yields "ok".
  if (length > 0 && process->output[end - 1] == '\r') --length;
  line->assign(process->output, process->lineRead, length);
  // Text before lineRead stays in `output`, so PlatformProcessWait still hands out the whole
  // output.
  process->lineRead = end + 1;
  return 1;
}

void PlatformKeepStandardHandles() {}
