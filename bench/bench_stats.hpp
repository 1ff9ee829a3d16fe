#pragma once
// Samples of a benchmark and their median, for the comparison line each benchmark prints.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kivo::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds since t0 on the steady clock.
inline double millis_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs fn once per iteration of the benchmark (a benchmark::State) and keeps each run's wall
// time in nanoseconds.
template <typename State, typename Fn>
void timed(State& state, std::vector<double>& samples, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
}

}  // namespace kivo::bench
