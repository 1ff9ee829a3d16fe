#pragma once
// Hands the remaining arguments to the library and runs every registered benchmark.
#include <benchmark/benchmark.h>

#include <vector>

namespace kivo::bench {

inline void run_registered_benchmarks(std::vector<char*>& args) {
  int argc = static_cast<int>(args.size());
  benchmark::Initialize(&argc, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace kivo::bench
