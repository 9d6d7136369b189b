// SshCommandInspect on arbitrary bytes taken as a DetachedServer's command:
// no crash and no read past the text, whatever the quotes, options and
// values; the same answer twice; and nothing but isSsh for a command that
// is no ssh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tool/sshcommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  // Half the inputs as they are, half after "ssh ", so that the scan of
  // ssh's options is reached often.
  if (size > 0 && data[0] % 2 == 0) text = "ssh " + text.substr(1);
  SshCommandCheck first = SshCommandInspect(text.c_str());
  SshCommandCheck second = SshCommandInspect(text.c_str());
  if (first.isSsh != second.isSsh || first.noTerminal != second.noTerminal || first.batchMode != second.batchMode)
    std::abort();
  if (!first.isSsh && (first.noTerminal || first.batchMode)) std::abort();
  return 0;
}
