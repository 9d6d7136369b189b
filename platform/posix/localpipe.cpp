#include "platform/localpipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/channel_seam.h"
#include "platform/child.h"
#include "platform/posix/posix_error.h"

// What a client says first on a new connection, and what the server's
// acceptor answers. They stay below the pipe's own bytes: a connection that
// was granted an instance carries nothing else of this layer.
static constexpr char LOCAL_ASK_OPEN = 'O';   // take an instance
static constexpr char LOCAL_ASK_WAIT = 'W';   // tell me when one is free
static constexpr char LOCAL_GRANTED = 'R';    // the connection holds an instance
static constexpr char LOCAL_BUSY = 'B';       // all instances are busy
static constexpr char LOCAL_FREE = 'F';       // an instance is free now

static int Descriptor(PlatformHandle handle) { return static_cast<int>(handle) - 1; }
static PlatformHandle HandleOf(int fd) { return static_cast<PlatformHandle>(fd) + 1; }

static void SetReceiveTimeout(int fd, uint32_t milliseconds) {
  struct timeval limit {};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

static bool SendByte(int fd, char byte) { return send(fd, &byte, 1, MSG_NOSIGNAL) == 1; }

// One byte, or 0 when the peer closed, the wait ran out or the read failed
// (errno tells which).
static char ReceiveByte(int fd) {
  char byte = 0;
  ssize_t n;
  do {
    n = recv(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return byte;
  if (n == 0) errno = ENOTCONN;
  return 0;
}

// A connected socket for `name`, or -1 with the last error set.
static int ConnectTo(const char* name) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length == 0) {
    // CreateFileA finds no path in an empty name.
    PlatformSetLastError(PLATFORM_ERROR_PATH_NOT_FOUND);
    return -1;
  }
  if (length >= sizeof address.sun_path) {
    PlatformSetLastError(PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  std::memcpy(address.sun_path, name, length);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PosixSetLastErrorFromErrno(errno);
    return -1;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    close(fd);
    // A full backlog means the server is not taking clients just now.
    if (error == EAGAIN) {
      PlatformSetLastError(PLATFORM_ERROR_PIPE_BUSY);
    } else {
      PosixSetLastErrorFromErrno(error);
    }
    return -1;
  }
  return fd;
}

// The acceptor answers at once; this bounds a wait on a socket that some
// other program holds and that never answers.
static constexpr uint32_t LOCAL_ANSWER_LIMIT_MS = 5000;

PlatformHandle PlatformLocalOpen(const char* name) {
  if (name == nullptr) name = "";
  if (PlatformChannelSeamRefuses()) {
    PlatformSetLastError(PLATFORM_ERROR_BROKEN_PIPE);
    return PLATFORM_NO_HANDLE;
  }
  int fd = ConnectTo(name);
  if (fd < 0) return PLATFORM_NO_HANDLE;
  SetReceiveTimeout(fd, LOCAL_ANSWER_LIMIT_MS);
  char answer = SendByte(fd, LOCAL_ASK_OPEN) ? ReceiveByte(fd) : 0;
  if (answer == LOCAL_GRANTED) {
    SetReceiveTimeout(fd, 0);
    return HandleOf(fd);
  }
  close(fd);
  PlatformSetLastError(answer == LOCAL_BUSY ? PLATFORM_ERROR_PIPE_BUSY : PLATFORM_ERROR_PIPE_NOT_CONNECTED);
  return PLATFORM_NO_HANDLE;
}

int PlatformLocalWait(const char* name, uint32_t milliseconds) {
  if (name == nullptr) name = "";
  int fd = ConnectTo(name);
  if (fd < 0) return 0;
  // The acceptor keeps a waiting client until an instance is free; the
  // receive limit is the wait's.
  SetReceiveTimeout(fd, milliseconds > 0 ? milliseconds : 1);
  char answer = SendByte(fd, LOCAL_ASK_WAIT) ? ReceiveByte(fd) : 0;
  int error = errno;
  close(fd);
  if (answer == LOCAL_FREE) return 1;
  PlatformSetLastError(answer == 0 && (error == EAGAIN || error == EWOULDBLOCK) ? PLATFORM_ERROR_SEM_TIMEOUT
                                                                                : PLATFORM_ERROR_FILE_NOT_FOUND);
  return 0;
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

struct PlatformLocalServerRec {
  std::string path;        // removed on close; empty for a handed socket

  int listener = -1;
  int wake[2] = {-1, -1};  // written to when an instance is freed or the server closes
  int32_t instances = 0;
  std::mutex mutex;
  std::condition_variable readyChanged;
  int32_t active = 0;          // connections granted and not yet ended
  std::deque<int> ready;       // granted, not yet taken by Accept
  int32_t accepting = 0;       // threads inside Accept
  bool shut = false;           // Accept returns at once from now
  bool stopping = false;       // Close has begun: the acceptor thread ends, nothing wakes it
  bool closing = false;        // Close is done with the record: the last user frees it
  std::thread acceptor;
};

static void Wake(PlatformLocalServerRec* server) {
  char byte = 1;
  while (write(server->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

static void Acceptor(PlatformLocalServerRec* server) {
  std::vector<int> waiters;
  for (;;) {
    std::vector<struct pollfd> polls;
    polls.push_back({server->wake[0], POLLIN, 0});
    polls.push_back({server->listener, POLLIN, 0});
    for (int waiter : waiters) polls.push_back({waiter, POLLIN, 0});
    if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) break;
    if (polls[0].revents != 0) {
      char drain[64];
      while (read(server->wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
      }
    }
    std::unique_lock<std::mutex> lock(server->mutex);
    if (server->stopping) break;
    // A waiting client that went away is forgotten.
    for (size_t i = waiters.size(); i-- > 0;) {
      if (polls[2 + i].revents != 0) {
        close(waiters[i]);
        waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    bool free = server->active < server->instances;
    if (free) {
      for (int waiter : waiters) {
        SendByte(waiter, LOCAL_FREE);
        close(waiter);
      }
      waiters.clear();
    }
    if (polls[1].revents == 0) continue;
    lock.unlock();
    int client = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Clients of this layer ask at once; anyone else is not waited for long.
    SetReceiveTimeout(client, 1000);
    char ask = ReceiveByte(client);
    SetReceiveTimeout(client, 0);
    lock.lock();
    free = server->active < server->instances;
    if (ask == LOCAL_ASK_OPEN && free) {
      if (SendByte(client, LOCAL_GRANTED)) {
        ++server->active;
        server->ready.push_back(client);
        server->readyChanged.notify_one();
      } else {
        close(client);
      }
    } else if (ask == LOCAL_ASK_OPEN) {
      SendByte(client, LOCAL_BUSY);
      close(client);
    } else if (ask == LOCAL_ASK_WAIT && free) {
      SendByte(client, LOCAL_FREE);
      close(client);
    } else if (ask == LOCAL_ASK_WAIT) {
      waiters.push_back(client);
    } else {
      close(client);
    }
  }
  for (int waiter : waiters) close(waiter);
}

static void ReleaseIfDone(PlatformLocalServerRec* server, std::unique_lock<std::mutex>* lock) {
  bool done = server->closing && server->active == 0 && server->accepting == 0;
  lock->unlock();
  if (done) delete server;
}

PlatformLocalServer PlatformLocalServerCreate(const char* name, int32_t instances) {
  if (name == nullptr || instances < 1) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(name);
  if (length == 0 || length >= sizeof address.sun_path) {
    PlatformSetLastError(length == 0 ? PLATFORM_ERROR_PATH_NOT_FOUND : PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::memcpy(address.sun_path, name, length);
  auto* server = new (std::nothrow) PlatformLocalServerRec;
  if (server == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  server->path = name;
  server->instances = instances;
  server->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = 0;
  if (server->listener < 0) {
    error = errno;
  } else if (bind(server->listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    // A socket file that nobody listens on is left over from a server that
    // ended without closing; one that answers belongs to a live server.
    if (error == EADDRINUSE) {
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool live = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
      if (probe >= 0) close(probe);
      if (!live && unlink(name) == 0 &&
          bind(server->listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
        error = 0;
      } else {
        error = EACCES;
      }
    }
  }
  if (error == 0 && listen(server->listener, SOMAXCONN) != 0) error = errno;
  if (error == 0 && pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    if (server->listener >= 0) close(server->listener);
    delete server;
    PosixSetLastErrorFromErrno(error);
    return nullptr;
  }
  server->acceptor = std::thread(Acceptor, server);
  return server;
}

PlatformLocalServer PlatformLocalServerAdopt(PlatformHandle listening, int32_t instances) {
  int fd = Descriptor(listening);
  if (listening == PLATFORM_NO_HANDLE || instances < 1) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* server = new (std::nothrow) PlatformLocalServerRec;
  if (server == nullptr || pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = server == nullptr ? ENOMEM : errno;
    delete server;
    close(fd);
    PosixSetLastErrorFromErrno(error);
    return nullptr;
  }
  server->listener = fd;
  server->instances = instances;
  server->acceptor = std::thread(Acceptor, server);
  return server;
}

PlatformHandle PlatformLocalServerAccept(PlatformLocalServer server) {
  if (server == nullptr) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    return PLATFORM_NO_HANDLE;
  }
  std::unique_lock<std::mutex> lock(server->mutex);
  ++server->accepting;
  server->readyChanged.wait(lock, [server] { return server->shut || server->stopping || !server->ready.empty(); });
  --server->accepting;
  if (server->shut || server->stopping) {
    PlatformSetLastError(PLATFORM_ERROR_INVALID_HANDLE);
    ReleaseIfDone(server, &lock);
    return PLATFORM_NO_HANDLE;
  }
  int client = server->ready.front();
  server->ready.pop_front();
  return HandleOf(client);
}

void PlatformLocalServerEnd(PlatformLocalServer server, PlatformHandle connection) {
  if (connection != PLATFORM_NO_HANDLE) {
    // Without a shutdown first: what was written stays readable.
    close(Descriptor(connection));
  }
  if (server == nullptr || connection == PLATFORM_NO_HANDLE) return;
  std::unique_lock<std::mutex> lock(server->mutex);
  --server->active;
  if (!server->stopping) Wake(server);
  ReleaseIfDone(server, &lock);
}

void PlatformLocalServerShutdown(PlatformLocalServer server) {
  if (server == nullptr) return;
  std::lock_guard<std::mutex> lock(server->mutex);
  server->shut = true;
  server->readyChanged.notify_all();
}

void PlatformLocalServerClose(PlatformLocalServer server) {
  if (server == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->stopping = true;
  }
  Wake(server);
  server->acceptor.join();
  close(server->listener);
  if (!server->path.empty()) unlink(server->path.c_str());
  close(server->wake[0]);
  close(server->wake[1]);
  std::unique_lock<std::mutex> lock(server->mutex);
  // Granted but never taken: these connections end here.
  for (int client : server->ready) close(client);
  server->active -= static_cast<int32_t>(server->ready.size());
  server->ready.clear();
  // From here a connection ended on another thread, or an Accept that
  // wakes now, may be the last user and free the record.
  server->closing = true;
  server->readyChanged.notify_all();
  ReleaseIfDone(server, &lock);
}

std::string PlatformLocalPipeName(const char* tag) {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  return std::string(directory) + "/vorndex-" + std::to_string(getpid()) + "-" + (tag != nullptr ? tag : "");
}
