// What an alias whose command starts ssh asks of ssh: whether its options,
// read as ssh reads them, keep ssh from asking for a terminal and from
// asking anyone anything. For the warnings of vorndex aliases.
#pragma once

struct SshCommandCheck {
  bool isSsh;       // the command starts ssh or ssh.exe, by any path
  bool noTerminal;  // -T, or -o RequestTTY=no
  bool batchMode;   // -o BatchMode=yes
};

// Reads `commandLine` (a DetachedServer's "Command") and, when it starts
// ssh, its options: single letters, combined or not, those that take a
// value taking it from the same word or the next, up to the server's
// command (the first word after the host that is no option). Nothing is
// known of ssh's configuration files; all false but isSsh for an ssh command
// without the options.
SshCommandCheck SshCommandInspect(const char* commandLine);
