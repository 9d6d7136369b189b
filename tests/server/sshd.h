// A throwaway OpenSSH server for the tests and benchmarks of the road over
// ssh: sshd on 127.0.0.1 at a free port, with a host key, client key pairs,
// its own sshd_config, authorized_keys and known_hosts, all made for the
// run in a directory of its own (StrictModes no). The machine's own sshd
// and its files are not touched. Logins are as the current user; as root,
// where sshd wants a privilege separation directory that only the
// machine's sshd service makes, it runs in a private mount namespace with
// a /run of its own.
//
// The keys (files in Dir(), each with its ".pub"):
//   forced     authorized with the line of the package's example
//              authorized_keys: command="VORNDEXD --stdio --root ROOT",restrict
//   subsystem  authorized with restrict alone, for "ssh -s vorndex" (the
//              Subsystem line of the package's example sshd drop-in)
//   stranger   not authorized
// The client's settings are the file Config() with the host "vx-sshd" in
// it (address, port, the known_hosts file that knows the host key, no
// agent, no other identities), so that a command stays short enough for a
// "Connect" value.
#pragma once
#include <cstdint>
#include <string>

#include "platform/piped.h"
#include "tests/support/support.h"

class SshServer {
 public:
  // Starts sshd serving `root` through `vorndexd`. Started() tells whether
  // it listens; Why() says why not (ssh, sshd or ssh-keygen missing, sshd
  // refusing to start), for a skip.
  SshServer(const std::string& vorndexd, const std::string& root);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool Started() const { return sshd_ != nullptr; }
  const std::string& Why() const { return why_; }
  int32_t Port() const { return port_; }
  std::string Dir() const { return dir_.Path(); }
  std::string Key(const char* name) const { return dir_.File(name); }
  std::string Config() const { return dir_.File("ssh_config"); }

  // The command that reaches the server as the aliases of the README do:
  // "BASE -i KEY -F CONFIG [OPTIONS] vx-sshd [REST]".
  static constexpr const char* kQuiet = "ssh -q -T -o BatchMode=yes";
  std::string Command(const char* key, const std::string& options = "", const std::string& rest = "",
                      const char* base = kQuiet) const;
  // The "Connect" value of an alias whose command is `command`.
  static std::string Connect(const std::string& command);
  // sshd's own log (its logins and refusals), for a failure's message.
  std::string Log() const;

 private:
  bool Prepare(const std::string& vorndexd, const std::string& root);

  TempDir dir_;
  PlatformPiped sshd_ = nullptr;
  int32_t port_ = 0;
  std::string why_;
};
