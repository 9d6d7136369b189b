// Files opened for reading inside one directory tree, for a server that
// hands files to its clients: whatever links the path passes through, the
// file that is opened must lie inside the tree.
#pragma once
#include <cstdio>
#include <string>

// The directory's absolute path with every link resolved, or empty when it
// is not an existing directory.
std::string PlatformRealDirectory(const char* path);

// Opens `relative` (already free of "..", drive letters and leading
// separators) under `realRoot` (from PlatformRealDirectory) for reading,
// as text or binary. Null with `*error` set to an errno value: ENOENT or
// ENOTDIR when it does not exist, EACCES when it is not a regular file or
// its real path lies outside the tree, EMFILE/ENFILE when no descriptor is
// left, or what the system gave. Nothing that is not a regular file is
// opened far enough to block (a FIFO, a device).
FILE* PlatformOpenInside(const char* realRoot, const char* relative, bool text, int* error);

// 1 when the deepest existing part of `relative` under `realRoot` resolves
// to a place inside the tree (a path that does not exist yet, below an
// existing directory inside the tree, stays inside), else 0.
int PlatformStaysInside(const char* realRoot, const char* relative);
