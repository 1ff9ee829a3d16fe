#pragma once
// Every benchmark takes "--smoke" (CI's quick run); the other arguments go to the library.
#include <string_view>
#include <vector>

namespace kivo::bench {

struct BenchArgs {
  bool smoke = false;
  std::vector<char*> rest;  // argv without "--smoke"
};

inline BenchArgs parse_bench_args(int argc, char** argv) {
  BenchArgs out;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--smoke") {
      out.smoke = true;
    } else {
      out.rest.push_back(argv[i]);
    }
  }
  return out;
}

}  // namespace kivo::bench
