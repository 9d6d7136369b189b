// The registration tool's whole run on a typical services file (the host's
// own, a few hundred lines: /etc/services on Debian) beside a trivial C
// program's start to exit, in the same run. A tool that installers run
// should start like a C program.
//
//   start_bench [RUNS] [SERVICES] [TOOL]
//       (defaults: 200, /etc/services, the tool of this build)
//
// The programs run in turn, RUNS times each, with their standard streams
// on the null device: the C program; the tool registering a new name (scan
// to the end, no match, append: the whole run), on a fresh copy of the file
// put back between runs outside the timing; and the tool asked for the
// file's first entry, which it finds (scan only, nothing written), to show
// the append's own share. The fastest run of each counts for the ratios;
// the medians are shown beside. Not a test: nothing here asserts a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Milliseconds of one run from start to exit; -1 when it failed.
double TimeRun(const char* program, const std::vector<std::string>& arguments, const char* const* environment) {
  std::vector<const char*> argv{program};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  int status = PlatformProcessRunQuiet(program, argv.data(), environment);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", program, status);
    return -1;
  }
  return ms;
}

bool Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) runs = 1;
  const char* source = argc > 2 ? argv[2] : "/etc/services";
  const char* toolPath = argc > 3 ? argv[3] : VX_TOOL_PATH;
  std::ifstream in(source, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  std::string original = contents.str();
  if (!in || original.empty()) {
    std::fprintf(stderr, "cannot read the services file %s\n", source);
    return 1;
  }
  // The first entry of the file: "name port/protocol ...".
  std::string presentName, presentProtocol;
  std::istringstream scan(original);
  for (std::string line; presentName.empty() && std::getline(scan, line);) {
    std::istringstream fields(line);
    std::string name, port;
    if (line.empty() || line[0] == '#' || !(fields >> name >> port) || port.find('/') == std::string::npos) continue;
    presentName = name;
    presentProtocol = port.substr(port.find('/') + 1);
  }
  if (presentName.empty()) {
    std::fprintf(stderr, "no entry in %s\n", source);
    return 1;
  }
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("vx-start-bench-" + std::to_string(random()));
  fs::create_directories(dir);
  fs::path services = dir / "services";
  std::string variable = "VORNDEX_WINDIR=" + dir.string();
  const char* environment[] = {variable.c_str(), nullptr};

  std::vector<double> tool, present, trivial;
  bool failed = false;
  for (int i = 0; i < runs && !failed; ++i) {
    if (!Write(services, original)) {
      std::fprintf(stderr, "cannot write %s\n", services.string().c_str());
      failed = true;
      break;
    }
    double c = TimeRun(VX_TRIVIAL_PATH, {}, nullptr);
    double p = TimeRun(toolPath,
                       {"-service", "-name", presentName, "-port", "4000", "-protocol", presentProtocol}, environment);
    double t = TimeRun(toolPath,
                       {"-service", "-name", "bench-start-" + std::to_string(i), "-port", "4000", "-protocol", "tcp",
                        "-comment", "benchmark"},
                       environment);
    if (c < 0 || p < 0 || t < 0) failed = true;
    trivial.push_back(c);
    present.push_back(p);
    tool.push_back(t);
  }
  // The last run must have appended its line: a tool that ran but changed
  // nothing would be timed doing less than its work.
  std::ifstream after(services, std::ios::binary);
  std::stringstream grown;
  grown << after.rdbuf();
  bool appended = grown.str().size() > original.size();
  std::error_code error;
  fs::remove_all(dir, error);
  if (failed) return 1;
  if (!appended) {
    std::fprintf(stderr, "the tool did not append its line\n");
    return 1;
  }

  size_t lines = 0;
  for (char c : original) lines += c == '\n';
  std::printf("services file: %s, %zu lines, %zu bytes; %d runs each\n", source, lines, original.size(), runs);
  std::printf("trivial C program  fastest %7.3f ms   median %7.3f ms\n", Fastest(trivial), Median(trivial));
  std::printf("register-service   fastest %7.3f ms   median %7.3f ms   (%s)\n", Fastest(tool), Median(tool),
              toolPath);
  std::printf("  entry present    fastest %7.3f ms   median %7.3f ms   (scan only: %s/%s)\n", Fastest(present),
              Median(present), presentName.c_str(), presentProtocol.c_str());
  std::printf("median ratios: whole run %.2f, scan only %.2f\n", Median(tool) / Median(trivial),
              Median(present) / Median(trivial));
  PrintRatio("tool-scan-only/c-program", Fastest(present) / Fastest(trivial), 1.5, true);
  PrintRatio("tool-whole-run/c-program", Fastest(tool) / Fastest(trivial), 1.5, true);
  return 0;
}
