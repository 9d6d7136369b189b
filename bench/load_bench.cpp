// vorndexd under load: CLIENTS connections at once, each reading a file
// line by line (one FILE_GETS request per line, raw protocol bytes over
// TCP), beside one client alone on the same server in the same run:
// requests per second over all clients and the latency of single requests
// (median and 99th percentile).
//
//   load_bench [CLIENTS] [LINES] [ROUNDS]     (defaults: 32, 2000, 3)
//
// Every client connects, greets and opens the file first; then all start
// together. The best round of each case counts (highest rate; its
// latencies). Not a test: nothing here asserts a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/lines.h"
#include "bench/ratio.h"
#include "net/wire.h"
#include "tests/server/client.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  double requestsPerSecond = -1;
  double medianUs = 0;
  double p99Us = 0;
};

// A start line that every client waits at until all are ready.
class StartGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    opened_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// One client: ready once connected with the file open, then every line
// read through with each request's time; false when a line was wrong.
bool Client(int32_t port, int lines, std::atomic<int>* ready, StartGate* gate, std::vector<double>* latencies) {
  RawClient client(port);
  std::string handle, line;
  long error = -1;
  bool ok = client.Connected() && client.Send(T(WIRE_GREETING) + T(WIRE_SERVICE_STDIO)) &&
            client.Open("lines.txt", "r", &handle, &error) && error == 0;
  ready->fetch_add(1);
  gate->Wait();
  latencies->reserve(static_cast<size_t>(lines));
  for (int i = 1; ok && i <= lines; ++i) {
    auto start = Clock::now();
    ok = client.Gets(handle, 512, &line, &error) && line == LineOf(i);
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return ok;
}

Outcome Run(int32_t port, int clients, int lines) {
  std::atomic<int> ready{0};
  StartGate gate;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<char> ok(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] { ok[static_cast<size_t>(c)] = Client(port, lines, &ready, &gate, &latencies[static_cast<size_t>(c)]); });
  while (ready.load() < clients) std::this_thread::yield();
  auto start = Clock::now();
  gate.Open();
  for (std::thread& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Outcome outcome;
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return outcome;
  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  outcome.requestsPerSecond = static_cast<double>(all.size()) / seconds;
  outcome.medianUs = all[all.size() / 2];
  outcome.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return outcome;
}

Outcome Better(const Outcome& a, const Outcome& b) { return b.requestsPerSecond > a.requestsPerSecond ? b : a; }

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 32;
  int lines = argc > 2 ? std::atoi(argv[2]) : 2000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (clients < 1) clients = 1;
  if (lines < 1) lines = 1;
  if (rounds < 1) rounds = 1;
  TempDir root;
  if (!WriteLines(root.File("lines.txt"), lines)) return 1;
  Vorndexd server({"--root", root.Path(), "--tcp", "0"});
  if (!server.WaitListening()) {
    std::fprintf(stderr, "vorndexd did not start\n");
    return 1;
  }
  Outcome alone, loaded;
  for (int round = 0; round < rounds; ++round) {
    alone = Better(alone, Run(server.Port(), 1, lines));
    loaded = Better(loaded, Run(server.Port(), clients, lines));
  }
  if (alone.requestsPerSecond <= 0 || loaded.requestsPerSecond <= 0) {
    std::fprintf(stderr, "a client read a wrong line or lost its connection\n");
    return 1;
  }
  std::printf("vorndexd over tcp, %d lines per client, %d rounds, best round\n", lines, rounds);
  std::printf("  %-12s %12s %12s %12s\n", "", "requests/s", "median us", "p99 us");
  std::printf("  %-12s %12.0f %12.1f %12.1f\n", "1 client", alone.requestsPerSecond, alone.medianUs, alone.p99Us);
  std::printf("  %2d clients   %12.0f %12.1f %12.1f\n", clients, loaded.requestsPerSecond, loaded.medianUs,
              loaded.p99Us);
  std::printf("  machine: %u hardware threads\n", std::thread::hardware_concurrency());
  std::string name = "load-" + std::to_string(clients) + "/1";
  PrintRatio((name + " requests-per-second").c_str(), loaded.requestsPerSecond / alone.requestsPerSecond, 0, true);
  PrintRatio((name + " p99-latency").c_str(), loaded.p99Us / alone.p99Us, 0, true);
  return 0;
}
