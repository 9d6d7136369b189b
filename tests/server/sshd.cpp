#include "tests/server/sshd.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/client.h"

namespace {

// Starts sshd in the foreground with its log in a file, prints "ready" once
// it listens, or "sshd ended" and its log when it does not come up; then
// waits for it, and stops it on SIGTERM.
//   sh start-sshd SSHD CONFIG PORT LOG
// As root without /run/sshd (only the machine's sshd service makes it) the
// script runs again in a private mount namespace with a /run of its own,
// so that the machine's /run stays as it is. Newer sshd penalises an
// address whose logins fail; the refused logins of the tests must not lock
// out the next ones, so that is switched off where sshd knows it.
constexpr const char* kStartScript = R"sh(sshd=$1 config=$2 port=$3 log=$4
if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
  exec unshare -m sh -c 'mount -t tmpfs -o mode=755 vx-sshd /run && mkdir -m 755 /run/sshd && exec sh "$@"' \
    sh "$0" "$@"
fi
extra=
"$sshd" -t -f "$config" -o PerSourcePenalties=no >/dev/null 2>&1 && extra="-o PerSourcePenalties=no"
"$sshd" -D -E "$log" -f "$config" -p "$port" $extra </dev/null >>"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid; exit 0' TERM
tries=0
until grep -q "Server listening on" "$log" 2>/dev/null; do
  if ! kill -0 $pid 2>/dev/null || [ $tries -ge 200 ]; then
    echo "sshd ended"
    cat "$log"
    kill $pid 2>/dev/null
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
echo ready
wait $pid
)sh";

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

std::string ReadText(const std::string& path) {
  std::string text;
  ReadBytes(path, &text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The first line of the package's example `name` that is not a comment,
// with the installed paths of vorndexd and the served root replaced.
std::string ExampleLine(const char* name, const std::string& vorndexd, const std::string& root) {
  std::string text;
  ReadBytes(std::string(VX_EXAMPLES_DIR) + "/" + name, &text);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line) && (line.empty() || line[0] == '#')) {
  }
  for (const auto& [installed, here] : {std::pair<std::string, std::string>{"/usr/bin/vorndexd", Quoted(vorndexd)},
                                        std::pair<std::string, std::string>{"/srv/vorndex", Quoted(root)}}) {
    size_t found = line.find(installed);
    if (found != std::string::npos) line.replace(found, installed.size(), here);
  }
  return line;
}

}  // namespace

SshServer::SshServer(const std::string& vorndexd, const std::string& root) {
  if (!Prepare(vorndexd, root)) return;
  // A port taken by someone else between the probe and sshd's bind: try
  // another.
  for (int attempt = 0; attempt < 3 && sshd_ == nullptr; ++attempt) {
    port_ = FreeTcpPort();
    std::string log = dir_.File("sshd.log");
    std::string known = "[127.0.0.1]:" + std::to_string(port_) + " " + ReadText(Key("host") + ".pub") + "\n";
    std::string client = "Host vx-sshd\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) +
                         "\n  UserKnownHostsFile " + dir_.File("known_hosts") +
                         "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  CheckHostIP no\n"
                         "  IdentitiesOnly yes\n  IdentityAgent none\n";
    if (!WriteBytes(dir_.File("known_hosts"), known) || !WriteBytes(Config(), client) || !WriteBytes(log, "")) {
      why_ = "cannot write the client's files in " + dir_.Path();
      return;
    }
    std::string portText = std::to_string(port_);
    std::string script = dir_.File("start-sshd");
    std::string config = dir_.File("sshd_config");
    std::string sshd = FileExists("/usr/sbin/sshd") ? "/usr/sbin/sshd" : "sshd";
    const char* arguments[] = {"sh", script.c_str(), sshd.c_str(), config.c_str(), portText.c_str(), log.c_str(),
                               nullptr};
    PlatformPiped child = PlatformPipedStart("sh", arguments, false);
    if (child == nullptr) {
      why_ = "sh cannot be started";
      return;
    }
    std::string line;
    if (PlatformPipedReadLine(child, &line) && line == "ready") {
      sshd_ = child;
      why_.clear();
      return;
    }
    why_ = "sshd did not start: " + line;
    while (PlatformPipedReadLine(child, &line)) why_ += "\n" + line;
    std::string errors;
    PlatformPipedWait(child, &errors);
    why_ += errors;
    if (why_.find("Address already in use") == std::string::npos) return;
  }
}

bool SshServer::Prepare(const std::string& vorndexd, const std::string& root) {
  PlatformProcessResult version = RunProgram("ssh", {"-V"});
  if (version.exitCode != 0) {
    why_ = "no ssh client here (ssh -V: exit " + std::to_string(version.exitCode) + ")";
    return false;
  }
  if (!FileExists("/usr/sbin/sshd") && RunProgram("sshd", {"-V"}).exitCode == -1) {
    why_ = "no sshd here (openssh-server is not installed)";
    return false;
  }
  for (const char* key : {"host", "forced", "subsystem", "stranger"}) {
    PlatformProcessResult made =
        RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "vx-test", "-f", Key(key)});
    if (made.exitCode != 0) {
      why_ = "ssh-keygen failed (exit " + std::to_string(made.exitCode) + "): " + made.errors;
      return false;
    }
  }
  // The lines the package's examples give, with this run's paths and key.
  std::string forced = ExampleLine("authorized_keys", vorndexd, root);
  std::string subsystem = ExampleLine("sshd-vorndex.conf", vorndexd, root);
  size_t key = forced.find(" ssh-ed25519 ");
  if (key == std::string::npos || subsystem.rfind("Subsystem vorndex ", 0) != 0) {
    why_ = "the examples in " VX_EXAMPLES_DIR " are not as expected";
    return false;
  }
  std::string authorized = forced.substr(0, key + 1) + ReadText(Key("forced") + ".pub") + "\n" + "restrict " +
                           ReadText(Key("subsystem") + ".pub") + "\n";
  std::string config = "ListenAddress 127.0.0.1\nHostKey " + Key("host") + "\nAuthorizedKeysFile " +
                       dir_.File("authorized_keys") +
                       "\nStrictModes no\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nPidFile none\n"
                       "LogLevel INFO\n" +
                       subsystem + "\n";
  if (!WriteBytes(dir_.File("authorized_keys"), authorized) || !WriteBytes(dir_.File("sshd_config"), config) ||
      !WriteBytes(dir_.File("start-sshd"), kStartScript)) {
    why_ = "cannot write sshd's files in " + dir_.Path();
    return false;
  }
  return true;
}

SshServer::~SshServer() {
  if (sshd_ == nullptr) return;
  PlatformPipedStop(sshd_);
  PlatformPipedWait(sshd_, nullptr);
}

std::string SshServer::Command(const char* key, const std::string& options, const std::string& rest,
                               const char* base) const {
  std::string command = std::string(base) + " -i " + Key(key) + " -F " + Config();
  if (!options.empty()) command += " " + options;
  command += " vx-sshd";
  if (!rest.empty()) command += " " + rest;
  return command;
}

std::string SshServer::Connect(const std::string& command) {
  return "Protocol=DetachedServer;Command={" + command + "}";
}

std::string SshServer::Log() const { return ReadText(dir_.File("sshd.log")); }
