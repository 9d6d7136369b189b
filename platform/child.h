// Child processes spoken to over their standard input and output.
//
// The child's standard output is one pipe and carries nothing but what it
// writes there. Its standard error is kept apart, in a temporary file of
// its own that the parent reads when it wants to know what the child said
// (the end of it: PlatformChildErrors), so that a child's complaints (ssh's
// "Permission denied", a server's warning) never enter the byte stream and
// a chatty child never blocks on a pipe that nobody drains. Every call sets
// the calling thread's last error on failure (a Windows error code on both
// hosts).
//
// Windows: CreatePipe (inheritable, the parent's ends then made
// non-inheritable with SetHandleInformation), CreateProcessA with the
// command line as given, handle inheritance, CREATE_NO_WINDOW and
// STARTF_USESTDHANDLES; TerminateProcess with exit code 0. The error file is
// made by GetTempFileNameA in the temporary directory, opened for appending
// (the child's handle, inheritable) and for reading (the parent's), and
// deleted when the last handle closes (FILE_FLAG_DELETE_ON_CLOSE). Children
// are started one at a time, so that one child never inherits another's
// pipe ends or error file (which would keep that child's output open after
// it ended).
// POSIX: pipes and posix_spawn; the error file made by mkostemp in $TMPDIR
// (or /tmp), removed from its directory at once, in append mode. The
// command line is split as the Windows C runtime splits it (blanks separate
// words, double quotes group them, backslashes count only before a quote;
// no shell), and the program is found as CreateProcessA finds it here: a
// name with a slash is a path, any other is looked for on PATH. A
// terminated child is reaped before PlatformChildStop returns, so no zombie
// stays behind.
#pragma once
#include <cstdint>

#include "platform/syshandle.h"

// What the system reports about a started child (PROCESS_INFORMATION on
// Windows; the pid on POSIX, which has no thread handle), and the parent's
// hold on the file that takes the child's standard error.
struct PlatformChildInfo {
  PlatformHandle process;
  PlatformHandle thread;
  uint32_t processId;
  uint32_t threadId;
  PlatformHandle errors;  // none when no temporary file could be made: the child's errors go to the null device
};

// Starts `commandLine` with its standard input fed from `*writePipe`, its
// standard output read from `*readPipe` and its standard error kept in a
// temporary file (the null device when none can be made: the child still
// starts). 1 on success: the two parent ends and the child's identity are
// filled in, and the child holds the only copies of its own ends, so its
// output pipe ends when it exits. 0 on failure: nothing is left open, both
// pipes are PLATFORM_NO_HANDLE, and the last error tells why (a program that
// cannot be found, a pipe that cannot be made).
int PlatformChildStart(const char* commandLine, PlatformHandle* readPipe, PlatformHandle* writePipe,
                       PlatformChildInfo* info);

// One blocking read of at most `capacity` bytes: waits until the child has
// written at least one byte. 1 with `*got` set; 0 on failure, also when the
// child's output has ended (ERROR_BROKEN_PIPE): the end is a failure here,
// as ReadFile reports it.
int PlatformChildRead(PlatformHandle pipe, void* buffer, int32_t capacity, int32_t* got);

// Writes all `count` bytes with blocking writes (a count of 0 writes zero
// bytes). 0 on failure, ERROR_BROKEN_PIPE when the child has closed its
// input or ended; the process is never stopped by the failed write.
int PlatformChildWrite(PlatformHandle pipe, const void* bytes, int32_t count);

// Closes one parent end. PLATFORM_NO_HANDLE is ignored.
void PlatformChildClosePipe(PlatformHandle pipe);

// Terminates the child with exit code 0 and waits for it to end (at most
// 10 s on Windows; reaping it on POSIX), so that it holds no file any more
// when this returns, closes its process and thread handles and its error
// file and clears `*info`. A child that has already ended is only released.
// Failures are not reported.
void PlatformChildStop(PlatformChildInfo* info);

// The last bytes that the child has written to its standard error (since
// the last PlatformChildTrimErrors that dropped them): at most `capacity`
// of them, the count returned; `*cut` (may be null) tells whether earlier
// bytes were left out. 0 when it wrote nothing, or when its errors go to
// the null device or cannot be read. The child may go on writing; the call
// does not disturb it.
int32_t PlatformChildErrors(const PlatformChildInfo* info, char* buffer, int32_t capacity, int* cut);

// Keeps the child's error file within bounds: when it has grown beyond
// `limit` bytes, what it holds is dropped and the child's later writes
// start it anew. Cheap (one look at the file's size), for every read.
void PlatformChildTrimErrors(const PlatformChildInfo* info, int64_t limit);

// 1 when every writer of the child's output pipe has closed it (the child
// has ended, or closed its standard output): the end of its output is
// real, and its exit follows. 0 while the pipe is open.
int PlatformChildOutputEnded(PlatformHandle readPipe);

// Waits up to `milliseconds` for the child to end by itself: 1 with its
// exit code (128 + the signal number for a POSIX child that a signal
// ended) when it has, 0 when it still runs. Either way the child stays
// held: PlatformChildStop or PlatformChildRelease releases it.
int PlatformChildExitCode(const PlatformChildInfo* info, uint32_t milliseconds, uint32_t* exitCode);

// Waits up to `milliseconds` for the child to end by itself; when it has,
// releases it as PlatformChildStop does (its error file closed too) and
// returns 1. 0 leaves it running and held. For a child that has been told
// to end (its input closed, say), where terminating it at once would race
// with its own exit.
int PlatformChildRelease(PlatformChildInfo* info, uint32_t milliseconds);
