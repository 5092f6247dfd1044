// Latency figures of a benchmark run: the count, p50, p99 and maximum of the samples (in
// milliseconds) as the run's counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline void latency_counters(benchmark::State& state, std::vector<double>& ms) {
  std::ranges::sort(ms);
  auto at = [&](double q) {
    return ms.empty() ? 0.0
                      : ms[std::min(ms.size() - 1,
                                    static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["frames"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}
