// The audit redactor over ordinary text and over texts built to make a backtracking engine
// rescan (many failed URL credentials, long words full of keywords), against a plain copy of
// the same bytes. The cost per byte of the hostile texts should stay near that of ordinary
// text at every size: the redactor is linear.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench_args.hpp"
#include "bench_run.hpp"

#include "redaction.hpp"

namespace {

std::string repeat(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

std::string ordinary(size_t bytes) {
  return repeat("Build finished in /Users/dev/app with token=abc and Bearer abcdefghijkl; see https://u:p@h.example ok. ",
                bytes);
}
std::string failed_urls(size_t bytes) { return repeat("http://a:", bytes) + " @"; }
std::string keyword_word(size_t bytes) { return repeat("token-", bytes); }

void BM_Copy(benchmark::State& state) {
  const std::string text = ordinary(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

template <std::string (*Make)(size_t)>
void BM_Redact(benchmark::State& state) {
  const std::string text = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::audit::redact_string(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  const bool smoke = parsed.smoke;
  std::vector<char*>& args = parsed.rest;
  const int64_t small = 16 << 10, large = smoke ? 64 << 10 : 1 << 20;
  benchmark::RegisterBenchmark("copy", BM_Copy)->Arg(small)->Arg(large);
  benchmark::RegisterBenchmark("redact_ordinary", BM_Redact<ordinary>)->Arg(small)->Arg(large);
  benchmark::RegisterBenchmark("redact_failed_urls", BM_Redact<failed_urls>)->Arg(small)->Arg(large);
  benchmark::RegisterBenchmark("redact_keyword_word", BM_Redact<keyword_word>)->Arg(small)->Arg(large);
  if (smoke) args.push_back(const_cast<char*>("--benchmark_min_time=0.01"));
  kivo::bench::run_registered_benchmarks(args);
  return 0;
}
