// Text for the person at the terminal.
//
// The library's own texts (its German messages among them) are
// Windows-1252. A terminal shows its own character set: on POSIX the
// locale's (LC_ALL, LC_CTYPE or LANG, as the environment names it; the
// process's own locale is left as it is), on Windows the console's code page.
#pragma once
#include <cstddef>
#include <cstdio>

// Writes the `length` bytes of `text`, a Windows-1252 text, to `stream` in
// the characters its reader shows.
// POSIX: converted to the environment's locale character set: UTF-8 in a
// UTF-8 locale; the bytes unchanged in the C locale (plain ASCII) and where
// the locale cannot be had; through iconv for any other character set, a
// byte that has no counterpart there written unchanged.
// Windows: on a console, through WriteConsoleW as the Windows-1252
// characters they are, whatever the console's code page; a file or a pipe
// gets the bytes unchanged.
// The stream's own buffer is flushed first where the text bypasses it.
void PlatformConsoleWrite(FILE* stream, const char* text, size_t length);
