/*
 * Runs this program as a Windows service and manages its registration with the service control
 * manager. PlatformServiceDispatch stores the name, entry function and context in the single
 * global state, then hands its thread to the SCM dispatcher, which calls ServiceMain. ServiceMain
 * registers ControlHandler, reports start-pending, runs the entry function and reports stopped
 * with its return value. The entry function calls PlatformServiceReportRunning once it is ready,
 * and a stop or shutdown control reports stop-pending and asks the server to stop. Install,
 * uninstall and the process-id lookup each open the manager on their own, with every handle closed
 * by ScHandle.
 */
#include "platform/service.h"

#include <atomic>
#include <string>

#include "platform/listen.h"
#include "platform/process.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win.h"

namespace {

// The one service this process runs. The SCM calls ServiceMain on a thread
// of its own and the control handler on the dispatcher's thread; the status
// is reported under `reportLock` so that a stop never overtakes "running".
struct ServiceState {
  std::string name;
  int (*serviceMain)(void*) = nullptr;
  void* context = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  CRITICAL_SECTION reportLock;
  std::atomic<bool> active{false};
};
ServiceState g_service;

// How long the SCM should wait for the next report while starting or
// stopping: the server's stop ends every connection first.
constexpr DWORD kWaitHintMilliseconds = 30000;

// A nonzero exit code becomes a service-specific error carrying the program's own number; for
// example, exit 3 gives ERROR_SERVICE_SPECIFIC_ERROR with 3. Each pending report raises the
// checkpoint, so start-pending gives 1 and a later stop-pending gives 2, while running or stopped
// resets it to 0. Only the running state accepts stop and shutdown controls.
void Report(DWORD state, DWORD exitCode) {
  EnterCriticalSection(&g_service.reportLock);
  SERVICE_STATUS& status = g_service.status;
  // Once stopping, only the final "stopped" may follow.
  if (status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) {
    LeaveCriticalSection(&g_service.reportLock);
    return;
  }
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
  status.dwWaitHint = pending ? kWaitHintMilliseconds : 0;
  if (g_service.handle != nullptr) SetServiceStatus(g_service.handle, &status);
  LeaveCriticalSection(&g_service.reportLock);
}

// Stop-pending is reported before the stop is requested, so the guard in Report keeps a later
// running report from overtaking it. Interrogate leaves the last reported status standing, and any
// other control is refused.
DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, 0);
      PlatformStopRequest();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  g_service.handle = RegisterServiceCtrlHandlerExA(g_service.name.c_str(), ControlHandler, nullptr);
  if (g_service.handle == nullptr) return;
  Report(SERVICE_START_PENDING, 0);
  // Set only after start-pending has gone out, so a PlatformServiceReportRunning call made from
  // the entry function finds it true.
  g_service.active = true;
  int exitCode = g_service.serviceMain(g_service.context);
  // Cleared before the final report, so a later PlatformServiceReportRunning sends nothing.
  g_service.active = false;
  Report(SERVICE_STOPPED, static_cast<DWORD>(exitCode));
}

struct ScHandle {
  SC_HANDLE handle;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ~ScHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

}  // namespace

int PlatformHasServices() { return 1; }

// Registers this executable as an auto-start service in its own process, with the executable and
// each argument quoted by Win32AppendArgument. Returns 1 once the service exists; a failure to set
// the description is not reported.
int PlatformServiceInstall(const char* name, const char* displayName, const char* description,
                           const std::vector<std::string>& arguments) {
  std::string self = PlatformSelfPath();
  if (self.empty()) return 0;
  std::string commandLine;
  Win32AppendArgument(&commandLine, self.c_str());
  for (const std::string& argument : arguments) Win32AppendArgument(&commandLine, argument.c_str());
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.handle == nullptr) return 0;
  ScHandle service(CreateServiceA(manager.handle, name, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  if (service.handle == nullptr) return 0;
  SERVICE_DESCRIPTIONA text{const_cast<char*>(description)};
  ChangeServiceConfig2A(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
  return 1;
}

int PlatformServiceUninstall(const char* name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return 0;
  ScHandle service(OpenServiceA(manager.handle, name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.handle == nullptr) return 0;
  SERVICE_STATUS status{};
  // ControlService fills status with the state at the time of the request, and the loop then polls
  // every 100 ms for at most 30 s.
  if (ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) {
    // Removal of a running service waits for its stop; give it the time
    // the service asks for, within a bound.
    for (int waited = 0; waited < 30000 && status.dwCurrentState != SERVICE_STOPPED; waited += 100) {
      Sleep(100);
      if (!QueryServiceStatus(service.handle, &status)) break;
    }
  }
  if (!DeleteService(service.handle)) return 0;
  return 1;
}

uint32_t PlatformServiceProcessId(const char* name) {
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) return 0;
  ScHandle service(OpenServiceA(manager.handle, name, SERVICE_QUERY_STATUS));
  if (service.handle == nullptr) return 0;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed))
    return 0;
  // A stopped service has no process, so 0 means both not running and not found.
  return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
}

// Blocks in the dispatcher until the service stops and returns 0 when the dispatcher cannot start.
// The table's name points into g_service.name, which outlives the call.
int PlatformServiceDispatch(const char* name, int (*serviceMain)(void* context), void* context) {
  InitializeCriticalSection(&g_service.reportLock);
  g_service.name = name;
  g_service.serviceMain = serviceMain;
  g_service.context = context;
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(g_service.name.c_str()), ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 1 : 0;
}

void PlatformServiceReportRunning() {
  if (g_service.active) Report(SERVICE_RUNNING, 0);
}

int PlatformServiceActive() { return g_service.active ? 1 : 0; }

// Registers the source for this one write only; the text goes out as the single insertion string
// with event id 0.
int PlatformEventLogWrite(const char* source, bool error, const char* text) {
  HANDLE log = RegisterEventSourceA(nullptr, source);
  if (log == nullptr) return 0;
  const char* strings[] = {text};
  BOOL written = ReportEventA(log, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0,
                              strings, nullptr);
  DeregisterEventSource(log);
  return written ? 1 : 0;
}
