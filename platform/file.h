// Files handed to the C library.
//
// Backslashes and slashes both separate path components in this system.
// Windows takes either as it is; the POSIX layer turns every backslash into a
// slash before the path reaches the system, and opens a server path
// ("//server/rest", either separator) under its network root: /net, or the
// directory named by VORNDEX_NETROOT, as /net/server/rest.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// The path as the system opens it, for showing: on POSIX with slashes for
// backslashes and a server path under the network root (the path the
// calls below hand to the system); on Windows unchanged.
std::string PlatformFileHostPath(const char* path);

// fopen of `path` with `mode`; null and errno as fopen gives them.
FILE* PlatformFileOpen(const char* path, const char* mode);

// As PlatformFileOpen, but only a regular file is opened: a FIFO, a device,
// a directory or a pipe (reached directly or through a link) gives null with
// errno EINVAL, and the opening never waits for a peer (a FIFO without a
// writer, a device that blocks). The open file never keeps another process
// from renaming or replacing it (PlatformFileReplace).
// POSIX: open with O_NONBLOCK, fstat, then the descriptor goes back to
// blocking and into fdopen. Windows: CreateFileA sharing read, write and
// delete, then GetFileType must say disk; the handle goes into _fdopen.
FILE* PlatformFileOpenRegular(const char* path, const char* mode);

// Appends `length` bytes of `text` at the file's current end, all or
// nothing. The stream's own buffer is flushed first; the bytes then go
// straight to the file (on Windows through the C runtime's text mode, which
// writes each "\n" as "\r\n") and are flushed to the device. When any of
// that fails (a full disk, a file-size limit, an I/O error), the file is
// cut back to the length it had before the call and the result is 0; 1 when
// the whole text is in the file. On POSIX, SIGXFSZ is ignored for the
// duration of the call, so a file-size limit fails the write instead of
// killing the process.
int PlatformFileAppend(FILE* file, const char* text, size_t length);

// 1 when reading the file in text mode stops before its physical end, so
// that anything appended would never be read back: on Windows a Ctrl-Z
// (0x1A) anywhere in the file; never on POSIX. 0 otherwise, and 0 when the
// file cannot be examined. The file is read through its handle, which may
// move the handle's position: afterwards the stream is fit only for
// PlatformFileAppend (which goes to the end itself) and fclose.
int PlatformFileTextEndsEarly(FILE* file);

// 1 when `path` names the very file that is open as `file` (the same device
// and inode; on Windows the same volume and file index); 0 when it names
// another file or none: the file was replaced or removed since it was
// opened. A lock taken on `file` guards the path only while this holds.
int PlatformFileIsAtPath(FILE* file, const char* path);

// Replaces the file at `path`, open as `file`, by the `length` bytes of
// `bytes` (written as they are, never translated), all or nothing: the
// bytes go to a new temporary file of a unique name in the same directory
// and are flushed to the device, then that file takes the path's place in
// one rename. `file` is closed by the call, whatever its outcome, before the
// rename (Windows renames over no file that is open, even by the renaming
// process): the caller keeps other writers out with a lock of its own, not
// that file's. POSIX: the old file's owner, group and mode are given to the
// new one first (a failure to do so fails the call), a link at `path` is
// followed and its target replaced, rename, then the directory is flushed.
// Windows: the old file's DACL and its hidden, system and archive marks are
// given to the new one first (a failure fails the call), then MoveFileExA,
// which waits up to 5 s for other handles on the old file to be closed. A
// process killed at any moment leaves the old file or the new one at the
// path, never a mix and never none; at most a temporary file no reader
// looks at.
// 1 on success; 0 with errno set, the file at `path` untouched and the
// temporary file removed.
int PlatformFileReplace(FILE* file, const char* path, const char* bytes, size_t length);
