#include "net/transports/tcp.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "net/attr.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/winsock.h"

// Constant-initialised, its lock too; no static initialiser uses it.
HandleTable TcpHandleTable{TCP_HANDLE_CONTENTS_SIZE};

namespace {

constexpr const char* TCP_MSG_PREFIX = "TCP Verbindungsfehler ";
constexpr const char* TCP_LABEL_CONNECT = "(connect): ";
constexpr const char* TCP_LABEL_SOCKET = "(socket): ";
constexpr const char* TCP_LABEL_RECV = "(recv): ";
constexpr const char* TCP_LABEL_SEND = "(send): ";
constexpr const char* TCP_MSG_TIMEOUT = "Timeout beim Warten auf Daten erreicht";
constexpr const char* WINSOCK_STARTUP_CAPTION = "VORNDEX - INET Startup Error";
constexpr const char* TCP_DEFAULT_SERVICE = "vorndex";

// Asked of WSAStartup first; what it leaves in wHighVersion is asked next.
constexpr uint16_t WINSOCK_REQUESTED_VERSION = 0x03E8;

// Room for a host or service text, NUL included.
constexpr int32_t TCP_NAME_SIZE = 128;
constexpr uint32_t TCP_RESOLVE_HEAP_SIZE = 2048;
constexpr int32_t WINSOCK_ERROR_TEXT_SIZE = 30;
constexpr uint16_t TCP_LINGER_SECONDS = 60;

static_assert(HandleRecordFits<TcpHandleRecord>(TCP_HANDLE_CONTENTS_SIZE));

struct TcpConnectTarget {
  WinsockSocket sock;
  int32_t receiveTimeout;
  WinsockSockAddrIn address;
};

// The entry points, in the order they are looked up.
struct WinsockApi {
  WinsockGetLastErrorFn WSAGetLastError;
  WinsockSetLastErrorFn WSASetLastError;
  WinsockStartupFn WSAStartup;
  WinsockCleanupFn WSACleanup;
  WinsockStringToAddressFn WSAStringToAddressA;
  WinsockGetHostByNameFn gethostbyname;
  WinsockInetAddrFn inet_addr;
  WinsockGetServByNameFn getservbyname;
  WinsockGetServByPortFn getservbyport;
  WinsockSocketFn socket;
  WinsockBindFn bind;
  WinsockListenFn listen;
  WinsockShutdownFn shutdown;
  WinsockCloseSocketFn closesocket;
  WinsockAcceptFn accept;
  WinsockConnectFn connect;
  WinsockRecvFn recv;
  WinsockSelectFn select;
  WinsockSendFn send;
  WinsockSetSockOptFn setsockopt;
  WinsockHtonsFn htons;
};

enum WinsockNeed { WINSOCK_REQUIRED, WINSOCK_EITHER };
struct WinsockEntryName {
  const char* name;
  WinsockNeed need;
};
constexpr WinsockEntryName WINSOCK_ENTRIES[] = {
    {"WSAGetLastError", WINSOCK_REQUIRED}, {"WSASetLastError", WINSOCK_REQUIRED},
    {"WSAStartup", WINSOCK_REQUIRED},      {"WSACleanup", WINSOCK_REQUIRED},
    {"WSAStringToAddressA", WINSOCK_EITHER}, {"gethostbyname", WINSOCK_EITHER},
    {"inet_addr", WINSOCK_REQUIRED},       {"getservbyname", WINSOCK_REQUIRED},
    {"getservbyport", WINSOCK_REQUIRED},   {"socket", WINSOCK_REQUIRED},
    {"bind", WINSOCK_REQUIRED},            {"listen", WINSOCK_REQUIRED},
    {"shutdown", WINSOCK_REQUIRED},        {"closesocket", WINSOCK_REQUIRED},
    {"accept", WINSOCK_REQUIRED},          {"connect", WINSOCK_REQUIRED},
    {"recv", WINSOCK_REQUIRED},            {"select", WINSOCK_REQUIRED},
    {"send", WINSOCK_REQUIRED},            {"setsockopt", WINSOCK_REQUIRED},
    {"htons", WINSOCK_REQUIRED},
};
constexpr int WINSOCK_ENTRY_COUNT = sizeof WINSOCK_ENTRIES / sizeof WINSOCK_ENTRIES[0];
static_assert(WINSOCK_ENTRY_COUNT == 21 && sizeof(WinsockApi) == WINSOCK_ENTRY_COUNT * sizeof(void*));

// The libraries tried, in this order.
constexpr const char* WINSOCK_LIBRARIES[] = {"WS2_32.DLL", "WSOCK32.DLL", "WSOCK32N.DLL"};

struct WinsockState {
  PlatformModule library;
  int32_t started;
  int32_t startCount;  // environments that hold Winsock
  WinsockApi api;
};
WinsockState winsock{};
// Orders loading and the last release among threads: a release that
// unloads must not meet a load that takes the fast path.
PlatformLock winsockLock;

const WinsockApi& Api() { return winsock.api; }

// Unloads the library and clears the whole state, entry points included.
void WinsockUnload() {
  if (winsock.library != nullptr) PlatformFreeLibrary(winsock.library);
  winsock = WinsockState{};
}

// The calling thread's Winsock error in decimal, which is reset to 0.
void WinsockErrorText(char* text) {
  int error = Api().WSAGetLastError();
  Api().WSASetLastError(0);
  StrFormat(text, WINSOCK_ERROR_TEXT_SIZE, "%d", error);
}

// Loads, looks up and starts Winsock once; later calls count. 1 on
// success. A library that cannot be loaded or lacks entry points fails
// without a word; one that refuses to start twice shows the start-up box.
int WinsockLoad() {
  std::lock_guard<PlatformLock> hold(winsockLock);
  if (winsock.startCount > 0) {
    ++winsock.startCount;
    return 1;
  }
  for (const char* name : WINSOCK_LIBRARIES) {
    winsock.library = PlatformLoadLibrary(name);
    if (winsock.library != nullptr) break;
  }
  if (winsock.library == nullptr) return 0;
  void* found[WINSOCK_ENTRY_COUNT];
  bool complete = true, eitherFound = false;
  for (int i = 0; i < WINSOCK_ENTRY_COUNT; ++i) {
    found[i] = PlatformGetProcAddress(winsock.library, WINSOCK_ENTRIES[i].name);
    if (WINSOCK_ENTRIES[i].need == WINSOCK_REQUIRED && found[i] == nullptr) complete = false;
    if (WINSOCK_ENTRIES[i].need == WINSOCK_EITHER && found[i] != nullptr) eitherFound = true;
  }
  std::memcpy(&winsock.api, found, sizeof winsock.api);
  // A library that cannot serve is given back at once: the next attempt
  // loads again, and repeated attempts pile up no references.
  if (!complete || !eitherFound) {
    WinsockUnload();
    return 0;
  }
  WinsockData data{};
  if (Api().WSAStartup(WINSOCK_REQUESTED_VERSION, &data) != 0 && Api().WSAStartup(data.wHighVersion, &data) != 0) {
    char text[WINSOCK_ERROR_TEXT_SIZE];
    WinsockErrorText(text);
    PlatformMessageBox(PlatformGetDesktopWindow(), text, WINSOCK_STARTUP_CAPTION, PLATFORM_MB_OK);
    WinsockUnload();
    return 0;
  }
  winsock.started = 1;
  ++winsock.startCount;
  return 1;
}

// Gives one environment's hold back; the last one cleans Winsock up and
// unloads it, so that the next environment starts from the beginning.
void WinsockRelease() {
  std::lock_guard<PlatformLock> hold(winsockLock);
  if (winsock.startCount <= 0) return;
  if (--winsock.startCount > 0) return;
  if (winsock.started) Api().WSACleanup();
  WinsockUnload();
}

void TcpPostError(DiagArea* area, const char* label) {
  char text[WINSOCK_ERROR_TEXT_SIZE];
  WinsockErrorText(text);
  DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, TCP_MSG_PREFIX, label, text);
}

void TcpPostWinsockError(DiagArea* area, const char* label, int error) {
  Api().WSASetLastError(error);
  TcpPostError(area, label);
}

// Signed decimal as the hosts' strtol reads it (leading blanks, a sign,
// digits up to the first other character; none give 0), held to the range
// of a 32-bit long.
int32_t DecimalValue(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX + int64_t{1}) value = INT32_MAX + int64_t{1};
  }
  if (negative) value = -value;
  return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
}

// One host or service text: the value, unless it does not fit; a value
// that does not fit is remembered as such and refused when it counts, as a
// cut name could name another host or service.
struct NameText {
  char text[TCP_NAME_SIZE] = "";
  bool tooLong = false;
  void Set(const char* value) {
    size_t length = std::strlen(value);
    tooLong = length >= sizeof text;
    std::memcpy(text, value, tooLong ? 0 : length + 1);
    if (tooLong) text[0] = '\0';
  }
  bool Empty() const { return text[0] == '\0' && !tooLong; }
};

// Reads the connection string into `target`: the socket made, the address
// and port to connect to, the receive time-out. 1 on success; 0 with the
// reason posted and nothing left open.
int TcpResolve(DiagArea* area, const char* connectionString, int32_t length, TcpConnectTarget* target) {
  Heap heap = DiagCreateHeap(area, TCP_RESOLVE_HEAP_SIZE);
  if (heap == nullptr) return 0;
  *target = TcpConnectTarget{};
  // A list that could not be made or filled whole (out of memory, posted)
  // would name another target than the string does.
  NodeList* attributes = DiagListCreate(area, heap);
  if (attributes == nullptr || AttrListParse(area, heap, attributes, connectionString, length) < 0) {
    DiagDestroyHeap(heap);
    return 0;
  }
  NameText host, service;
  for (auto* attribute = static_cast<Attribute*>(ListPosition(attributes, LIST_FIRST, nullptr)); attribute != nullptr;
       attribute = static_cast<Attribute*>(ListPosition(attributes, LIST_NEXT, nullptr))) {
    if (attribute->key == nullptr || attribute->value == nullptr) continue;
    if (std::strcmp(attribute->key, "Port") == 0) {
      service.Set(attribute->value);
    } else if (std::strcmp(attribute->key, "Host") == 0) {
      host.Set(attribute->value);
    } else if (std::strcmp(attribute->key, "ServerName") == 0) {
      if (host.Empty()) host.Set(attribute->value);
    } else if (std::strcmp(attribute->key, "ReceiveTimeout") == 0) {
      char timeout[TCP_NAME_SIZE];
      StrCopy(area, timeout, sizeof timeout, attribute->value, SQL_NTS);
      target->receiveTimeout = DecimalValue(timeout);
    }
  }
  if (host.tooLong || service.tooLong) {
    TcpPostWinsockError(area, TCP_LABEL_CONNECT, WSAEINVAL);
    DiagDestroyHeap(heap);
    return 0;
  }
  if (service.Empty()) service.Set(TCP_DEFAULT_SERVICE);
  target->address.sin_addr = WINSOCK_INADDR_ANY;
  if (!host.Empty()) {
    uint32_t dotted = Api().inet_addr(host.text);
    if (dotted != WINSOCK_INADDR_NONE) {
      target->address.sin_addr = dotted;
    } else {
      // Without gethostbyname only dotted addresses can be reached; any
      // other name is a host that is not found.
      WinsockHostEnt* entry = Api().gethostbyname != nullptr ? Api().gethostbyname(host.text) : nullptr;
      if (Api().gethostbyname == nullptr) Api().WSASetLastError(WSAHOST_NOT_FOUND);
      if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        TcpPostError(area, TCP_LABEL_CONNECT);
        DiagDestroyHeap(heap);
        return 0;
      }
      size_t bytes = entry->h_length > 0 ? static_cast<size_t>(entry->h_length) : 0;
      std::memcpy(&target->address.sin_addr, entry->h_addr_list[0],
                  bytes < sizeof target->address.sin_addr ? bytes : sizeof target->address.sin_addr);
    }
  }
  target->address.sin_family = WINSOCK_AF_INET;
  if (WinsockServEnt* entry = Api().getservbyname(service.text, "tcp"); entry != nullptr) {
    Api().WSASetLastError(0);
    target->address.sin_port = static_cast<uint16_t>(entry->s_port);
  } else {
    int32_t number = DecimalValue(service.text);
    if (WinsockServEnt* byPort = Api().getservbyport(Api().htons(static_cast<uint16_t>(number)), "tcp");
        byPort != nullptr) {
      Api().WSASetLastError(0);
      target->address.sin_port = static_cast<uint16_t>(byPort->s_port);
    } else if (number > 0) {
      target->address.sin_port = Api().htons(static_cast<uint16_t>(number));
    } else {
      TcpPostError(area, TCP_LABEL_CONNECT);
      DiagDestroyHeap(heap);
      return 0;
    }
  }
  target->sock = Api().socket(WINSOCK_AF_INET, WINSOCK_SOCK_STREAM, 0);
  if (target->sock == WINSOCK_INVALID_SOCKET) {
    TcpPostError(area, TCP_LABEL_SOCKET);
    DiagDestroyHeap(heap);
    return 0;
  }
  DiagDestroyHeap(heap);
  return 1;
}

std::atomic_ref<int32_t> Closed(TcpHandleRecord* record) { return std::atomic_ref<int32_t>(record->closed); }

std::atomic_ref<WinsockSocket> Sock(TcpHandleRecord* record) { return std::atomic_ref<WinsockSocket>(record->sock); }

// Marks the handle as being closed, then takes its socket out and closes
// it; whoever takes it first closes it.
void CloseRecord(TcpHandleRecord* record) {
  Closed(record).store(1);
  WinsockSocket sock = Sock(record).exchange(WINSOCK_INVALID_SOCKET);
  if (sock != WINSOCK_INVALID_SOCKET) Api().closesocket(sock);
}

// Closes the listener and every connection it accepted; the handles stay.
void CloseListener(int32_t listener, TcpHandleRecord* record) {
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    auto* each = HandleRecord<TcpHandleRecord>(nullptr, &TcpHandleTable, handle);
    if (each != nullptr && each->kind == HANDLE_CONNECTION && each->parent == listener) CloseRecord(each);
  }
  CloseRecord(record);
}

}  // namespace

int32_t TcpInitEnv(DiagArea* area) {
  if (!WinsockLoad()) return 0;
  if (!HandleTableAttach(area, &TcpHandleTable)) {
    WinsockRelease();
    return 0;
  }
  int32_t handle = HandleAlloc(area, &TcpHandleTable);
  if (handle == 0) {
    HandleTableDetach(area, &TcpHandleTable);
    WinsockRelease();
    return 0;
  }
  auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, handle);
  if (record == nullptr) {
    HandleFree(area, &TcpHandleTable, handle);
    HandleTableDetach(area, &TcpHandleTable);
    WinsockRelease();
    return 0;
  }
  record->kind = HANDLE_ENV;
  record->parent = 0;
  return handle;
}

SqlReturn TcpFreeEnv(DiagArea* area, int32_t environment) {
  auto* env = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, environment);
  if (env == nullptr || !HandleCheckKind(area, &TcpHandleTable, environment, HANDLE_ENV)) return DiagReturnCode(area);
  for (int32_t handle = 1; handle <= HANDLE_COUNT; ++handle) {
    auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, handle);
    if (record == nullptr || record->parent != environment) continue;
    if (record->kind == HANDLE_LISTENER) {
      // The listener and what it accepted go with their environment, handles
      // included: nothing else could ever free them.
      CloseListener(handle, record);
      for (int32_t accepted = 1; accepted <= HANDLE_COUNT; ++accepted) {
        auto* each = HandleRecord<TcpHandleRecord>(nullptr, &TcpHandleTable, accepted);
        if (each != nullptr && each->kind == HANDLE_CONNECTION && each->parent == handle)
          HandleFree(area, &TcpHandleTable, accepted);
      }
      HandleFree(area, &TcpHandleTable, handle);
    } else if (record->kind == HANDLE_CONNECTION) {
      CloseRecord(record);
      HandleFree(area, &TcpHandleTable, handle);
    }
  }
  HandleFree(area, &TcpHandleTable, environment);
  HandleTableDetach(area, &TcpHandleTable);
  WinsockRelease();
  return DiagReturnCode(area);
}

int32_t TcpConnect(DiagArea* area, int32_t environment, const char* connectionString, int32_t length) {
  if (!HandleCheckKind(area, &TcpHandleTable, environment, HANDLE_ENV)) return 0;
  TcpConnectTarget target;
  if (!TcpResolve(area, connectionString, length, &target)) return 0;
  int32_t handle = HandleAlloc(area, &TcpHandleTable);
  if (handle == 0) {
    Api().closesocket(target.sock);
    return 0;
  }
  auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, handle);
  if (record == nullptr) {
    Api().closesocket(target.sock);
    HandleFree(area, &TcpHandleTable, handle);
    return 0;
  }
  record->kind = HANDLE_CONNECTION;
  record->parent = static_cast<uint16_t>(environment);
  record->sock = target.sock;
  record->receiveTimeout = target.receiveTimeout;
  WinsockLinger linger{1, TCP_LINGER_SECONDS};
  Api().setsockopt(target.sock, WINSOCK_SOL_SOCKET, WINSOCK_SO_LINGER, reinterpret_cast<const char*>(&linger),
                   sizeof linger);
  if (Api().connect(target.sock, &target.address, sizeof target.address) == WINSOCK_SOCKET_ERROR) {
    TcpPostError(area, TCP_LABEL_CONNECT);
    Api().closesocket(target.sock);
    HandleFree(area, &TcpHandleTable, handle);
    return 0;
  }
  return handle;
}

SqlReturn TcpDisconnect(DiagArea* area, int32_t connection) {
  if (!HandleCheckKind(area, &TcpHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, connection);
  if (record != nullptr) {
    CloseRecord(record);
    HandleFree(area, &TcpHandleTable, connection);
  }
  return DiagReturnCode(area);
}

SqlReturn TcpSend(DiagArea* area, int32_t connection, const char* bytes, int32_t count) {
  if (!HandleCheckKind(area, &TcpHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, connection);
  if (record == nullptr || Closed(record).load() != 0) return DiagReturnCode(area);
  // What send reports as sent is not compared with the count: a blocking
  // socket sends everything or fails.
  if (Api().send(Sock(record).load(), bytes, count, 0) == WINSOCK_SOCKET_ERROR && Closed(record).load() == 0)
    TcpPostError(area, TCP_LABEL_SEND);
  return DiagReturnCode(area);
}

SqlReturn TcpReceive(DiagArea* area, int32_t connection, char* buffer, int32_t capacity, int32_t* count) {
  if (!HandleCheckKind(area, &TcpHandleTable, connection, HANDLE_CONNECTION)) return DiagReturnCode(area);
  auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, connection);
  if (record == nullptr) return DiagReturnCode(area);
  if (Closed(record).load() != 0) {
    DiagSetReturnCode(area, SQL_NO_DATA);
    if (count != nullptr) *count = 0;
    return DiagReturnCode(area);
  }
  WinsockSocket sock = Sock(record).load();
  WinsockFdSet readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = sock;
  WinsockTimeval limit{record->receiveTimeout, 0};
  int got = Api().select(0, &readable, nullptr, nullptr, record->receiveTimeout > 0 ? &limit : nullptr);
  if (got == 0) {
    DiagPost(area, DIAG_STATE_GENERAL, 0, SQL_ERROR, TCP_MSG_TIMEOUT);
  } else if (got > 0) {
    got = Api().recv(sock, buffer, capacity, 0);
    if (got == 0) DiagSetReturnCode(area, SQL_NO_DATA);
  }
  if (got < 0) {
    if (Closed(record).load() != 0)
      DiagSetReturnCode(area, SQL_NO_DATA);
    else
      TcpPostError(area, TCP_LABEL_RECV);
  }
  if (count != nullptr) *count = got;
  return DiagReturnCode(area);
}

SqlReturn TcpCloseListener(DiagArea* area, int32_t listener) {
  if (!HandleCheckKind(area, &TcpHandleTable, listener, HANDLE_LISTENER)) return DiagReturnCode(area);
  auto* record = HandleRecord<TcpHandleRecord>(area, &TcpHandleTable, listener);
  if (record != nullptr) CloseListener(listener, record);
  return DiagReturnCode(area);
}
