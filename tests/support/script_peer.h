// A scripted peer for byte-exact checks of a request protocol: a peer of
// the test binary, spoken to over its standard input and output (the child
// of a "DetachedServer" connection) or over one TCP connection, that plays a
// script of reads and writes and records every byte it reads.
//
// The script is a file of steps, one a line:
//   record PATH   append every byte read from now on to PATH (flushed at once)
//   read N        read exactly N bytes (fewer at the end of the input)
//   echo N        read N bytes and write them back
//   write HEX     write the bytes given in hexadecimal, then flush
//   fill N BYTE   write N copies of the byte given in hexadecimal, then flush
//   drain         read until the end of the input
// When the script ends the peer exits, closing its output. A read is
// recorded before the next step runs, so whatever a client received the
// peer's answer to has been recorded. A read gives up after 30 seconds
// without a byte.
#pragma once
#include <string>
#include <vector>

#include "tests/support/peer.h"

// Builds a script.
class PeerScript {
 public:
  PeerScript& Record(const std::string& path);
  PeerScript& Read(size_t count);
  // Reads exactly the bytes of `expected` (they are compared by the test
  // through the record).
  PeerScript& ReadBytes(const std::string& expected) { return Read(expected.size()); }
  PeerScript& Echo(size_t count);
  PeerScript& Write(const std::string& bytes);
  PeerScript& Fill(size_t count, unsigned char byte);
  PeerScript& Drain();
  // Writes the script to `path`; false when it cannot.
  bool Save(const std::string& path) const;

 private:
  std::vector<std::string> steps_;
};

// The command line that starts the script peer with the script file.
std::string ScriptPeerCommand(const std::string& scriptPath);
// "Protocol=DetachedServer;Command={...}" for that command line.
std::string ScriptPeerConnection(const std::string& scriptPath);

// The script peer over TCP, running beside the test: it listens on a port
// of its own, serves one connection with the script and ends.
class TcpScriptPeer {
 public:
  explicit TcpScriptPeer(const std::string& scriptPath);
  // "Protocol=TCP;Host=127.0.0.1;Port=..." for the peer.
  std::string Connection() const;
  // Waits for the peer to end (after its client closed, or its last step):
  // everything it read is recorded then. Its exit status.
  int Finish();

 private:
  PeerServer server_;
};
