// A server under the system's service manager, where that manager starts
// programs as services: Windows's service control manager (SCM), and its
// event log. On POSIX the service manager (systemd) needs nothing of the
// program beyond socket activation (listen.h); the calls here report
// ERROR_NOT_SUPPORTED (50) there, or do nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// 1 where programs are installed and run as services through these calls.
int PlatformHasServices();

// Registers the running program as the service `name`, started with the
// system (automatic start) as the local system account, its command line
// this program's own path followed by `arguments`, each quoted as the C
// runtime splits them again. 1 on success; 0 with the last error set
// (ERROR_SERVICE_EXISTS 1073, ERROR_ACCESS_DENIED 5, ...).
int PlatformServiceInstall(const char* name, const char* displayName, const char* description,
                           const std::vector<std::string>& arguments);
// Stops the service `name` when it runs (waiting a bounded time for it to
// report stopped) and removes it. 1 on success; 0 with the last error set
// (ERROR_SERVICE_DOES_NOT_EXIST 1060, ...).
int PlatformServiceUninstall(const char* name);

// Connects this process to the SCM as the service `name` and runs
// `serviceMain(context)` as that service: it is reported as starting, the
// stop and shutdown controls call PlatformStopRequest (listen.h) and report
// it as stopping, and once serviceMain returned its result becomes the
// service's exit code (0: a clean stop) and the service is reported as
// stopped. Returns 1 after the service ran; 0 when the process was not
// started by the SCM (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063) or the
// host has no services.
int PlatformServiceDispatch(const char* name, int (*serviceMain)(void* context), void* context);
// Inside serviceMain: reports the service as running and accepting the stop
// control. Does nothing when the process does not run as a service.
void PlatformServiceReportRunning();
// 1 while serviceMain runs, else 0.
int PlatformServiceActive();
// The process id of the service `name` as the SCM reports it: nonzero while
// the service's process runs; 0 when it does not, when the service cannot
// be asked, or where the host has no services.
uint32_t PlatformServiceProcessId(const char* name);

// Writes one entry to the system's event log under the source `source`, as
// an error or as information. 1 when written; 0 where there is no event log.
int PlatformEventLogWrite(const char* source, bool error, const char* text);
