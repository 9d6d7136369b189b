// A child process spoken to over its standard input and output, for the
// tests and benchmarks of a server: its output is read line by line as it
// comes, its input written as raw bytes, and it is asked to stop as an
// administrator would (SIGTERM; on Windows, where no console signal can
// be aimed at one child, its standard input is closed first and the
// process terminated when it does not end).
//
// The child's standard error goes to a pipe that is drained from the start
// and kept; its standard input is a pipe only when asked for, /dev/null (NUL)
// otherwise.
#pragma once
#include <cstdint>
#include <string>

struct PlatformPipedRec;
using PlatformPiped = PlatformPipedRec*;

// Starts `program` with `arguments` (the whole vector, arguments[0] the
// child's own name, ended by a null pointer). Null when it cannot be started.
PlatformPiped PlatformPipedStart(const char* program, const char* const* arguments, bool pipeInput);
// The next line of the child's output without its line end (a "\r" before
// the "\n" is dropped too). False at the end of the output.
bool PlatformPipedReadLine(PlatformPiped child, std::string* line);
// Reads exactly `count` bytes of the child's output; false when it ends first.
bool PlatformPipedRead(PlatformPiped child, char* buffer, int32_t count);
// Writes to the child's input; false when it is not a pipe or broke.
bool PlatformPipedWrite(PlatformPiped child, const char* bytes, int32_t count);
// Closes the child's input (a pipe): the child reads the end.
void PlatformPipedCloseInput(PlatformPiped child);
// Asks the child to stop: SIGTERM on POSIX (true). Windows has no signal
// to aim at one console child: the process is terminated (false).
bool PlatformPipedStop(PlatformPiped child);
// The child's process id.
uint32_t PlatformPipedProcessId(PlatformPiped child);
// The processor time the child has used so far, user and system, in
// seconds; negative when the system cannot tell.
double PlatformPipedCpuSeconds(PlatformPiped child);
// The child's resident memory in bytes; 0 when the system cannot tell.
uint64_t PlatformPipedResidentBytes(PlatformPiped child);
// Waits for the child to end, gives its exit status (128 + signal number
// for a killed POSIX child) and everything it wrote to its standard error,
// and frees the record.
int PlatformPipedWait(PlatformPiped child, std::string* errors);
