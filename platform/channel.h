// Test seam for failing channel calls: the socket calls of the Winsock layer
// of the built-in Winsock on POSIX (socket, connect, send, recv, select; on
// Windows the system's WS2_32 is called as it is), and the local pipe and
// child pipe calls of both hosts (open, read, write). Made for fault loops
// that fail each call of an operation in turn.
//
// PlatformFailChannelCall(nth) makes the `nth` counted call from now (1 is
// the next one) fail as the system call would: the failure result with a
// last error of the host's kind (WSAENETDOWN for a socket call,
// ERROR_BROKEN_PIPE for a pipe call). 0 switches the seam off. Closing a
// socket, a pipe or a child's pipes is never failed: a failed close would
// leave a leak no caller can mend. The seam counts the calls of every thread,
// so the test drives one client thread at a time.
#pragma once

void PlatformFailChannelCall(int nth);
// Calls failed through the seam since it was last set.
int PlatformFailedChannelCalls();

// Whether the seam reaches this host's socket calls (the built-in Winsock
// of POSIX); false on Windows.
bool PlatformChannelSeamCoversSockets();
