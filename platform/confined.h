// Files opened for reading inside one directory tree, for a server that
// hands files to its clients: whatever links a path passes through, nothing
// outside the tree is opened, and every path that leaves the tree gets the
// same answer whether its target exists or not.
#pragma once
#include <cstdio>
#include <string>

// The directory's absolute path with every link resolved, or empty when it
// is not an existing directory.
std::string PlatformRealDirectory(const char* path);

// The served directory, held open for as long as it is served.
struct PlatformRootRec;
using PlatformRoot = PlatformRootRec*;

// Opens the directory `path` as a root. POSIX: a descriptor of the
// directory, every path resolved beneath it. Windows: a handle that keeps
// the directory from being renamed or removed while it is served, and its
// final path, against which opened files are judged. Null when `path` is not
// an existing directory (the system's error stays the last one).
PlatformRoot PlatformRootOpen(const char* path);
// Null is ignored.
void PlatformRootClose(PlatformRoot root);
// The root's real path, as PlatformRealDirectory gives it.
const char* PlatformRootPath(PlatformRoot root);

// Opens `relative` (already free of "..", drive letters and leading
// separators; "/" separates its parts) beneath `root` for reading, as text
// or binary. Null with `*error` set to an errno value: ENOENT or ENOTDIR
// when it does not exist inside the tree, EACCES when it is not a regular
// file or its path leaves the tree (by a link whose target is outside,
// exists or not), ELOOP past 40 links, EMFILE/ENFILE when no descriptor is
// left, or what the system gave.
// POSIX: Linux's openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS
// where the kernel has it; otherwise, and for an absolute link (which
// counts as inside when its text begins with the root's real path), a walk
// of the parts from the root's descriptor that lets the system follow no
// link and follows those that stay inside by hand. Nothing outside the tree
// is opened, and nothing inside it that is not a regular file is opened far
// enough to block (a FIFO, a device).
// Windows: the path is opened for its attributes only, following junctions
// and symbolic links as the system does; the handle is judged (a file on
// disk, not a directory, its final path inside the tree) and only then
// reopened through itself for reading. A name whose opening fails is judged
// by its deepest part that exists; a link whose target is missing counts as
// outside.
FILE* PlatformOpenInside(PlatformRoot root, const char* relative, bool text, int* error);

// 1 when `relative` under `root` stays inside the tree: its deepest part
// that exists is inside, and no link on the way leads out (a path that does
// not exist yet, below a directory inside the tree, stays inside); else 0.
// Resolved as PlatformOpenInside resolves, without opening the last part
// for reading.
int PlatformStaysInside(PlatformRoot root, const char* relative);

// Test seam: with `walk` set, POSIX resolves every path by the walk, as on
// a kernel without openat2; cleared, it uses openat2 where it can. Other
// hosts have one way only and ignore it.
void PlatformConfinedForceWalk(bool walk);
