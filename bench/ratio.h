// The benchmarks' common ending: one line per ratio that names it, its value
// and its aim, so that a reader (or a script) finds every ratio on its own
// line. Nothing here asserts a time.
#pragma once
#include <algorithm>
#include <cstdio>
#include <vector>

// Prints "ratio NAME: VALUE (aim: AIM; met|missed)". `atMost` says in which
// direction the aim lies; an `aim` of 0 prints the ratio without one.
inline void PrintRatio(const char* name, double value, double aim, bool atMost) {
  if (aim <= 0) {
    std::printf("ratio %s: %.2f\n", name, value);
    return;
  }
  bool met = atMost ? value <= aim : value >= aim;
  std::printf("ratio %s: %.2f (aim: %s %.2f; %s)\n", name, value, atMost ? "at most" : "at least", aim,
              met ? "met" : "missed");
}

// The fastest and the median of a set of timings.
inline double Fastest(const std::vector<double>& times) {
  return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}
inline double Median(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}
