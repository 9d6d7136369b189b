// Child processes with captured output, for tests and benchmarks that run
// the built programs.
//
// Windows: CreateProcessA with the arguments quoted as the C runtime splits
// them again, anonymous pipes for the standard output and error, and the
// NUL device as standard input.
// POSIX: posix_spawnp (the program is looked for on PATH when its name has
// no slash), pipes, and /dev/null as standard input.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PlatformProcessRec;
using PlatformProcess = PlatformProcessRec*;

struct PlatformProcessResult {
  int exitCode;             // the exit status; on POSIX 128 + signal number for a killed child
  std::string output;       // everything the child wrote to its standard output
  std::string errors;       // and to its standard error
  uint64_t peakMemoryBytes; // the child's peak resident (working) set; 0 when unknown
};

// Starts `program` with `arguments` (the whole argument vector, arguments[0]
// being the name the child sees as its own; ended by a null pointer). The
// child's environment is this process's, with each "NAME=VALUE" of
// `environment` (null-terminated list, may be null) added or replacing an
// entry of that name. Both output streams are drained from the start, so a
// child never blocks on a full pipe. Null when the program cannot be started
// (the thread's last error set).
PlatformProcess PlatformProcessStart(const char* program, const char* const* arguments,
                                     const char* const* environment);

// Runs `program` as PlatformProcessStart would, but with all three
// standard streams on the null device and nothing captured, and waits for
// its end: for timing a program's whole run from start to exit without
// reader threads beside it. The exit status (128 + signal number for a
// killed POSIX child), or -1 when it could not be started or waited for
// (the thread's last error set).
int PlatformProcessRunQuiet(const char* program, const char* const* arguments, const char* const* environment);

// Waits until the child's standard output holds a whole line that this call
// has not handed out before; 1 with that line (its line end dropped) in
// *line, 0 when the output ended first. The output stays whole for
// PlatformProcessWait.
int PlatformProcessReadLine(PlatformProcess process, std::string* line);

// Waits for the child to end, fills `result` and releases the process.
// 1 on success, 0 when the wait failed (the process is released all the
// same).
int PlatformProcessWait(PlatformProcess process, PlatformProcessResult* result);

// Makes this process's standard input, output and error handles private to
// it: children started later with handle inheritance do not get them. On
// Windows a child that inherited them keeps whatever reads this process's
// output (a test runner) waiting for as long as the child lives; POSIX
// children get their standard descriptors from their starter alone, so
// there it does nothing.
void PlatformKeepStandardHandles();

// The path of the running program's own image, as this host starts it
// again; empty when the system cannot tell.
std::string PlatformSelfPath();

// How many descriptors (POSIX) or handles (Windows) the process holds open
// now; -1 when the system cannot tell. Tests compare it before and after.
int32_t PlatformOpenHandleCount();

// The descriptors or handles open now, one text each with what it is
// ("5 /tmp/x", "0x1c File"), for a test to show when a count differs:
// what the list and PlatformOpenHandleCount leave out is the same, but
// taken at different moments the two may differ.
std::vector<std::string> PlatformOpenHandleList();

// How many child processes of this process exist now: on POSIX ended but
// unreaped ones (zombies) included; on Windows, which keeps no zombies,
// those still running. -1 when the system cannot tell. Tests compare it
// before and after.
int32_t PlatformChildProcessCount();

// 1 while the process `processId` runs (on POSIX: exists, an unreaped one
// included), else 0.
int PlatformProcessRunning(uint32_t processId);
