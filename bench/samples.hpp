// Summaries of timed samples for the benchmark drivers: percentiles of one run and the median
// over repeated runs (the machine is shared, so single runs drift; medians and ratios hold).
// Header-only, pure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

// The p-th percentile (0..100) by nearest rank; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One run of sequential round trips.
struct RoundTrips {
  double perSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  // The serving process's own cost per trip, where it is this process: CPU time (all threads)
  // and context switches (a thread giving up or losing its processor).
  double cpuMicrosPerTrip = 0;
  double switchesPerTrip = 0;
};

// From per-trip durations (microseconds) and the wall time of the whole timed loop.
inline RoundTrips summarize(const std::vector<double>& micros, double seconds) {
  RoundTrips r;
  r.perSecond = seconds > 0 ? static_cast<double>(micros.size()) / seconds : 0;
  r.p50Micros = percentile(micros, 50);
  r.p99Micros = percentile(micros, 99);
  return r;
}

// The median of each figure over several runs.
inline RoundTrips medianOf(const std::vector<RoundTrips>& runs) {
  std::vector<double> rate, p50, p99, cpu, switches;
  for (const auto& r : runs) {
    rate.push_back(r.perSecond);
    p50.push_back(r.p50Micros);
    p99.push_back(r.p99Micros);
    cpu.push_back(r.cpuMicrosPerTrip);
    switches.push_back(r.switchesPerTrip);
  }
  return RoundTrips{median(rate), median(p50), median(p99), median(cpu), median(switches)};
}

}  // namespace bench
