#include "platform/localpipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/channel_seam.h"
#include "platform/child.h"
#include "platform/error.h"
#include "platform/posix/posix_error.h"

static int Descriptor(PlatformHandle handle) { return static_cast<int>(handle) - 1; }
static PlatformHandle HandleOf(int fd) { return static_cast<PlatformHandle>(fd) + 1; }

// A connect to a local socket ends at once on this host; should one report
// that it is in progress, this bounds the wait for its outcome.
static constexpr int LOCAL_CONNECT_LIMIT_MS = 1000;
// The longest sleep between two tries of a client that waits for a free
// instance; the first is 1 ms, each one after twice the one before.
static constexpr uint32_t LOCAL_BUSY_PAUSE_MAX_MS = 50;

// The socket address of `name`, or false with the last error set: an empty
// name is no path (CreateFileA finds none either), and a path longer than a
// socket address holds is refused rather than cut.
static bool AddressOf(const char* name, struct sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length == 0) {
    PlatformSetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (length >= sizeof address->sun_path) {
    PlatformSetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(address->sun_path, name, length);
  return true;
}

// A new local stream socket that never blocks, or -1 with errno set.
static int NonBlockingSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Connects the non-blocking `fd` to `address` without waiting for a server
// to accept: 0 when connected, else the errno of the failure (EAGAIN: the
// listener's queue is full; ECONNREFUSED: nobody listens; EPROTOTYPE: a
// socket of another type; ETIMEDOUT: a connect in progress did not finish
// within LOCAL_CONNECT_LIMIT_MS).
static int ConnectNow(int fd, const struct sockaddr_un& address) {
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EISCONN) return 0;
  if (errno != EINPROGRESS) return errno;
  struct pollfd waiting {fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, LOCAL_CONNECT_LIMIT_MS);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

PlatformHandle PlatformLocalOpen(const char* name, uint32_t waitMilliseconds) {
  if (name == nullptr) name = "";
  if (PlatformChannelSeamRefuses()) {
    PlatformSetLastError(PLATFORM_ERROR_BROKEN_PIPE);
    return PLATFORM_NO_HANDLE;
  }
  struct sockaddr_un address;
  if (!AddressOf(name, &address)) return PLATFORM_NO_HANDLE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  uint32_t pause = 1;
  for (;;) {
    int fd = NonBlockingSocket();
    if (fd < 0) {
      PosixSetLastErrorFromErrno(errno);
      return PLATFORM_NO_HANDLE;
    }
    int error = ConnectNow(fd, address);
    if (error == 0) {
      // From here reads and writes wait, as on a pipe.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return HandleOf(fd);
    }
    close(fd);
    if (error != EAGAIN) {
      // A socket of another type serves no pipe, as nothing at all does not.
      PosixSetLastErrorFromErrno(error == EPROTOTYPE ? ENOENT : error);
      return PLATFORM_NO_HANDLE;
    }
    // Every instance is busy. A failed connect leaves nothing queued at the
    // server, so waiting this way takes no place from anyone.
    const auto now = std::chrono::steady_clock::now();
    if (waitMilliseconds == 0 || now >= deadline) {
      PlatformSetLastError(waitMilliseconds == 0 ? PLATFORM_ERROR_PIPE_BUSY : PLATFORM_ERROR_SEM_TIMEOUT);
      return PLATFORM_NO_HANDLE;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(pause),
                                                                              deadline - now));
    pause = std::min(pause * 2, LOCAL_BUSY_PAUSE_MAX_MS);
  }
}

// Both ends of a local pipe are descriptors read as a child's pipe is read.
int PlatformLocalRead(PlatformHandle pipe, void* buffer, int32_t capacity, int32_t* got) {
  return PlatformChildRead(pipe, buffer, capacity, got);
}

int PlatformLocalWrite(PlatformHandle pipe, const void* bytes, int32_t count) {
  if (!PlatformPipeCallStarts(pipe, bytes, count)) return 0;
  const char* p = static_cast<const char*>(bytes);
  size_t left = static_cast<size_t>(count);
  while (left > 0) {
    ssize_t n = send(Descriptor(pipe), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      PosixSetLastErrorFromErrno(errno);
      return 0;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 1;
}

void PlatformLocalClose(PlatformHandle pipe) {
  if (pipe == PLATFORM_NO_HANDLE) return;
  // Shut down first: a close alone does not wake a read blocked on the
  // socket in another thread.
  shutdown(Descriptor(pipe), SHUT_RDWR);
  close(Descriptor(pipe));
}

void PlatformLocalDisconnect(PlatformHandle pipe) { PlatformLocalClose(pipe); }

// A listening socket and what it takes to stop a thread that waits on it.
// The record lives until it is closed and no Accept is inside it.
struct PlatformLocalServerRec {
  std::string path;        // the socket file this server made; empty for a handed socket
  dev_t device = 0;        // the file's identity, so that only it is removed at the close
  ino_t inode = 0;
  int listener = -1;       // non-blocking: a client that left before its accept is no wait
  int wake[2] = {-1, -1};  // readable from the shutdown on
  std::mutex mutex;
  int32_t accepting = 0;   // threads inside Accept
  bool shut = false;
  bool closed = false;     // the owner is done: the last Accept to leave frees the record
};

static void FreeServer(PlatformLocalServerRec* server) {
  close(server->listener);
  close(server->wake[0]);
  close(server->wake[1]);
  delete server;
}

// A server record for the listening `fd`, which it owns from now, also on
// failure (null, last error set).
static PlatformLocalServerRec* ServerFor(int fd) {
  auto* server = new (std::nothrow) PlatformLocalServerRec;
  int error = server == nullptr ? ENOMEM : 0;
  if (error == 0 && pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) error = errno;
  if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    if (server != nullptr) {
      if (server->wake[0] >= 0) close(server->wake[0]);
      if (server->wake[1] >= 0) close(server->wake[1]);
      delete server;
    }
    close(fd);
    PosixSetLastErrorFromErrno(error);
    return nullptr;
  }
  server->listener = fd;
  return server;
}

// What stands at `name` (found there as `found`) and keeps a server from
// taking the path; empty for a stream socket that refuses connections, the
// leftover of a server that ended without removing it. The probe of a
// socket never blocks: a live server with a full queue answers EAGAIN at
// once. A server that the probe reaches sees one connection that ends
// without a byte.
static std::string Holder(const struct sockaddr_un& address, const struct stat& found) {
  if (S_ISREG(found.st_mode)) return "a regular file";
  if (S_ISDIR(found.st_mode)) return "a directory";
  if (S_ISFIFO(found.st_mode)) return "a FIFO";
  if (S_ISLNK(found.st_mode)) return "a symbolic link";
  if (S_ISCHR(found.st_mode) || S_ISBLK(found.st_mode)) return "a device";
  if (!S_ISSOCK(found.st_mode)) return "a file of an unknown type";
  int probe = NonBlockingSocket();
  if (probe < 0) return std::string("a socket that cannot be probed: ") + std::strerror(errno);
  int error = ConnectNow(probe, address);
  close(probe);
  switch (error) {
    case ECONNREFUSED: return "";
    case 0: return "a running server";
    case EAGAIN: return "a running server whose queue of waiting clients is full";
    case EPROTOTYPE: return "a socket of another type than stream";
    case ETIMEDOUT: return "a socket whose server did not answer within a second";
    default: return std::string("a socket that cannot be probed: ") + std::strerror(error);
  }
}

// Binds `fd` at `name`, replacing a leftover socket there and nothing else.
// 0 or the errno of the failure; EADDRINUSE with `*problem` naming what
// holds the path.
static int BindAt(int fd, const struct sockaddr_un& address, const char* name, std::string* problem) {
  // A second round only when the path changed under the first.
  for (int round = 0; round < 2; ++round) {
    if (bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EADDRINUSE) return errno;
    struct stat found;
    if (lstat(name, &found) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    *problem = Holder(address, found);
    if (!problem->empty()) return EADDRINUSE;
    // Still the very file that was probed: only that one goes.
    struct stat again;
    if (lstat(name, &again) == 0 && again.st_dev == found.st_dev && again.st_ino == found.st_ino &&
        unlink(name) != 0 && errno != ENOENT)
      return errno;
  }
  *problem = "a file that changed while it was looked at";
  return EADDRINUSE;
}

// BindAt with the socket file made with the permission bits `mode`. A
// file's bits are what the umask leaves of them (unless a default ACL of
// the directory rules instead), and the umask is the whole process's, while
// other threads may be making files: the bind runs in a thread of its own
// that first takes a private copy of the process's file-system attributes
// (unshare(CLONE_FS): umask, root and working directory), so that the umask
// it sets there, the complement of `mode`, is seen by no other thread and
// the socket is born with `mode`. Where that copy or the thread cannot be
// had, the bind runs here under the process's umask; the caller sets the
// bits before the socket listens, and until it listens no client can
// connect, whatever its bits.
static int BindWithMode(int fd, const struct sockaddr_un& address, const char* name, int32_t mode,
                        std::string* problem) {
  int error = -1;
  try {
    std::thread binder([&] {
      if (unshare(CLONE_FS) == 0) umask(static_cast<mode_t>(~mode & 0777));
      error = BindAt(fd, address, name, problem);
    });
    binder.join();
  } catch (const std::system_error&) {
  }
  return error >= 0 ? error : BindAt(fd, address, name, problem);
}

// Gives the socket just bound at `name` (found there as `*made`) the bits
// `mode` where it was not born with them, without following a link put in
// its place. 0 or the errno of the failure.
static int SettleMode(const char* name, int32_t mode, struct stat* made) {
  if (!S_ISSOCK(made->st_mode)) return EEXIST;
  if (static_cast<int32_t>(made->st_mode & 07777) == mode) return 0;
  if (fchmodat(AT_FDCWD, name, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (lstat(name, made) != 0) return errno;
  return S_ISSOCK(made->st_mode) && static_cast<int32_t>(made->st_mode & 07777) == mode ? 0 : EPERM;
}

PlatformLocalServer PlatformLocalServerCreate(const char* name, int32_t instances, std::string* problem,
                                              int32_t mode) {
  std::string holder;
  if (problem != nullptr) problem->clear();
  if (name == nullptr || instances < 1 || mode < 0 || mode > 0777) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct sockaddr_un address;
  if (!AddressOf(name, &address)) return nullptr;
  int fd = NonBlockingSocket();
  if (fd < 0) {
    PosixSetLastErrorFromErrno(errno);
    return nullptr;
  }
  int error = BindWithMode(fd, address, name, mode, &holder);
  bool bound = error == 0;
  struct stat made {};
  if (error == 0 && lstat(name, &made) != 0) error = errno;
  if (error == 0) error = SettleMode(name, mode, &made);
  if (error == 0 && listen(fd, instances) != 0) error = errno;
  if (error != 0) {
    // The socket made here goes again; a file put in its place stays.
    struct stat now;
    if (bound && S_ISSOCK(made.st_mode) && lstat(name, &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
      unlink(name);
    close(fd);
    if (error == EADDRINUSE) {
      if (problem != nullptr) *problem = holder;
      PlatformSetLastError(PLATFORM_ERROR_ACCESS_DENIED);
    } else {
      PosixSetLastErrorFromErrno(error);
    }
    return nullptr;
  }
  PlatformLocalServerRec* server = ServerFor(fd);
  if (server == nullptr) {
    int saved = PlatformGetLastError();
    unlink(name);
    PlatformSetLastError(saved);
    return nullptr;
  }
  server->path = name;
  server->device = made.st_dev;
  server->inode = made.st_ino;
  return server;
}

PlatformLocalServer PlatformLocalServerAdopt(PlatformHandle listening) {
  if (listening == PLATFORM_NO_HANDLE) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ServerFor(Descriptor(listening));
}

PlatformHandle PlatformLocalServerAccept(PlatformLocalServer server) {
  if (server == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return PLATFORM_NO_HANDLE;
  }
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    if (server->shut) {
      PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
      return PLATFORM_NO_HANDLE;
    }
    ++server->accepting;
  }
  PlatformHandle connection = PLATFORM_NO_HANDLE;
  uint32_t error = PLATFORM_ERROR_INVALID_HANDLE;
  for (;;) {
    struct pollfd polls[2] = {{server->wake[0], POLLIN, 0}, {server->listener, POLLIN, 0}};
    if (poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = PosixErrorCode(errno);
      break;
    }
    if (polls[0].revents != 0) break;
    int fd = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connection = HandleOf(fd);
      break;
    }
    // Another thread took the client, or it left before it was accepted.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    error = PosixErrorCode(errno);
    break;
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    last = --server->accepting == 0 && server->closed;
  }
  if (last) FreeServer(server);
  if (connection == PLATFORM_NO_HANDLE) PlatformSetLastError(error);
  return connection;
}

void PlatformLocalServerEnd(PlatformLocalServer, PlatformHandle connection) {
  // Without a shutdown first: what was written stays readable.
  if (connection != PLATFORM_NO_HANDLE) close(Descriptor(connection));
}

void PlatformLocalServerShutdown(PlatformLocalServer server) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> lock(server->mutex);
  if (server->shut) return;
  server->shut = true;
  // Never read: every poll from now on finds it.
  char byte = 1;
  while (write(server->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void PlatformLocalServerClose(PlatformLocalServer server) {
  if (server == nullptr) return;
  PlatformLocalServerShutdown(server);
  struct stat now;
  if (!server->path.empty() && lstat(server->path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
      now.st_dev == server->device && now.st_ino == server->inode)
    unlink(server->path.c_str());
  bool last;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->closed = true;
    last = server->accepting == 0;
  }
  if (last) FreeServer(server);
}

std::string PlatformLocalSecurity(PlatformHandle) {
  PlatformSetLastError(50);  // ERROR_NOT_SUPPORTED: a socket's bits are its access rules
  return "";
}

std::string PlatformLocalPipeName(const char* tag) {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  return std::string(directory) + "/vorndex-" + std::to_string(getpid()) + "-" + (tag != nullptr ? tag : "");
}

int PlatformLocalNameIsPath() { return 1; }
