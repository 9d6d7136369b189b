// Command lines for CreateProcessA and the service control manager.
#pragma once
#include <string>

// Appends one argument (after a blank when the line is not empty) as the C
// runtime's command-line splitting gives it back: quoted when empty or
// holding blanks or quotes, with the backslashes in front of a quote (and
// at the end, before the closing quote) doubled.
void Win32AppendArgument(std::string* line, const char* argument);

// The command line of the null-terminated `arguments`, each appended as
// Win32AppendArgument appends it.
std::string Win32CommandLine(const char* const* arguments);
