// The client library's requests to vorndexd over ssh beside the same work
// over TCP, in one run, against a throwaway sshd on 127.0.0.1:
//   - ResolveRemotePath, a connection of its own per call: over TCP; over
//     ssh, which starts ssh and makes a new ssh connection (key exchange,
//     login, the forced command) every time; and over ssh with OpenSSH's
//     connection sharing (ControlMaster=auto, ControlPath, ControlPersist),
//     where every ssh after the first is a client of one master
//     connection and only opens a channel on it;
//   - line reads (RemoteFileGets) on an open connection over each.
//
//   ssh_bench [RESOLVES] [LINES] [ROUNDS]     (defaults: 20, 500, 5)
//
// Within a round the three ways take their turns operation by operation,
// so that the load of a busy machine weighs alike on all three; each
// operation is timed, and the medians make the ratios, against TCP. Where
// no sshd can be started it says why and does nothing more. Not a test:
// nothing here asserts a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/lines.h"
#include "bench/ratio.h"
#include "config/remotefile.h"
#include "net/request.h"
#include "platform/env.h"
#include "runtime/diag.h"
#include "tests/server/client.h"
#include "tests/server/sshd.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

// One way to the server: its alias in vorndex.ini and its timings.
struct Way {
  const char* name;  // the alias, and the name in the table
  std::string connect;
  std::vector<double> resolves, gets;
};

bool Resolve(DiagArea* area, const Way& way) {
  char out[256];
  DiagClear(area);
  return ResolveRemotePath(area, way.name, SQL_NTS, "sub\\dir", SQL_NTS, "x.ini", SQL_NTS, out, sizeof out) ==
             SQL_SUCCESS &&
         std::string(out) == "sub/dir/x.ini";
}

void PrintRow(const char* what, const Way& way, const std::vector<double>& times) {
  std::printf("  %-28s %-8s %10.1f %10.1f\n", what, way.name, Median(times), Fastest(times));
}

}  // namespace

int main(int argc, char** argv) {
  int resolves = argc > 1 ? std::atoi(argv[1]) : 20;
  int lines = argc > 2 ? std::atoi(argv[2]) : 500;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (resolves < 1) resolves = 1;
  if (lines < 1) lines = 1;
  if (rounds < 1) rounds = 1;

  TempDir net, windows;
  std::string served = ServeLines(net, lines);
  if (served.empty()) return 1;

  SshServer ssh(VX_VORNDEXD_PATH, served);
  if (!ssh.Started()) {
    std::printf("ssh_bench: skipped: %s\n", ssh.Why().c_str());
    return 0;
  }
  Vorndexd tcp({"--root", served, "--tcp", "0"});
  if (!tcp.WaitListening()) {
    std::fprintf(stderr, "vorndexd on tcp did not start\n");
    return 1;
  }
  const std::string master = ssh.Dir() + "/cm-%C";
  const std::string sharing = "-o ControlMaster=auto -o ControlPath=" + master + " -o ControlPersist=60";
  std::vector<Way> ways = {
      {"tcp", "Protocol=TCP;Host=127.0.0.1;Port=" + std::to_string(tcp.Port()), {}, {}},
      {"ssh", SshServer::Connect(ssh.Command("forced")), {}, {}},
      {"ssh-mux", SshServer::Connect(ssh.Command("forced", sharing)), {}, {}},
  };
  std::string profile;
  for (const Way& way : ways) profile += "[" + std::string(way.name) + "]\nConnect='" + way.connect + "'\n";
  if (!WriteBytes(windows.File("vorndex.ini"), profile)) return 1;
  PlatformSetEnvironment("VORNDEX_WINDIR", windows.Path().c_str());

  DiagArea* area = DiagCreate(nullptr);
  bool ok = area != nullptr;
  // The first call of each way sets up what lasts: the master connection.
  for (const Way& way : ways) ok = ok && Resolve(area, way);
  if (!ok) std::fprintf(stderr, "a first resolve failed\n%s\n", ssh.Log().c_str());
  char line[256];
  for (int round = 0; ok && round < rounds; ++round) {
    for (int i = 0; ok && i < resolves; ++i)
      for (Way& way : ways) {
        auto start = Clock::now();
        ok = ok && Resolve(area, way);
        way.resolves.push_back(Since(start));
      }
    std::vector<RemoteFile*> files;
    for (const Way& way : ways) {
      RemoteFile* file = RemoteFileOpen(("//" + std::string(way.name) + "/lines.txt").c_str(), "r");
      ok = ok && file != nullptr;
      files.push_back(file);
    }
    for (int i = 1; ok && i <= lines; ++i)
      for (size_t w = 0; w < ways.size(); ++w) {
        auto start = Clock::now();
        ok = RemoteFileGets(line, sizeof line, files[w]) != nullptr && LineOf(i) == line;
        ways[w].gets.push_back(Since(start));
      }
    for (RemoteFile* file : files)
      if (file != nullptr) RemoteFileClose(file);
    if (!ok) std::fprintf(stderr, "round %d failed\n", round + 1);
  }
  DiagDestroy(area);
  // The master outlives its clients by ControlPersist: it is told to go.
  RunProgram("ssh", {"-F", ssh.Config(), "-o", "ControlPath=" + master, "-O", "exit", "vx-sshd"});
  if (!ok) return 1;

  std::printf("ssh_bench: %d resolves and %d line reads per way and round, %d rounds; us, median and fastest\n",
              resolves, lines, rounds);
  std::printf("  %-28s %-8s %10s %10s\n", "", "way", "median", "fastest");
  for (const Way& way : ways) PrintRow("ResolveRemotePath", way, way.resolves);
  for (const Way& way : ways) PrintRow("RemoteFileGets", way, way.gets);
  const Way &base = ways[0], &plain = ways[1], &shared = ways[2];
  PrintRatio("resolve-ssh/tcp", Median(plain.resolves) / Median(base.resolves), 0, true);
  PrintRatio("resolve-ssh-mux/tcp", Median(shared.resolves) / Median(base.resolves), 0, true);
  PrintRatio("resolve-ssh-mux/ssh", Median(shared.resolves) / Median(plain.resolves), 0.5, true);
  PrintRatio("gets-ssh/tcp", Median(plain.gets) / Median(base.gets), 0, true);
  PrintRatio("gets-ssh-mux/tcp", Median(shared.gets) / Median(base.gets), 0, true);
  return 0;
}
