// Round trip of app.getVersion through the host, against the same line echoed by `cat` over
// the same kind of pipes, and a burst of 10,000 pipelined requests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "child_process.hpp"

namespace {

using kivo::bench::median;

using kivo::testing::ChildProcess;
using kivo::testing::ChildSpec;
using Clock = std::chrono::steady_clock;

// Set by main before any benchmark runs. It names a "data" folder inside the temporary directory,
// so its parent can hold the host's stderr log beside the data.
std::filesystem::path g_data_dir;
// One entry per completed round trip, in nanoseconds; main takes the medians once all benchmarks
// have run.
std::vector<double> g_echo_ns, g_host_ns;

ChildSpec host_spec() {
  ChildSpec spec;
  spec.argv = {KIVO_HOST_BINARY};
  spec.env = ChildProcess::current_env();
  spec.env["KIVO_DESKTOP_DATA_DIR"] = g_data_dir.string();
  spec.env["SPDLOG_LEVEL"] = "off";
  spec.stderr_path = g_data_dir.parent_path() / "host-stderr.log";
  return spec;
}

const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"app.getVersion"})" "\n";

// Keeps a single request in flight, so the next line read is the answer to the line just written.
// The samples are kept besides the library's own timing because main needs medians over single
// round trips.
void round_trips(benchmark::State& state, ChildProcess& child, std::vector<double>& samples) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    child.write_all(kRequest);
    auto line = child.read_line(std::chrono::seconds(10));
    auto t1 = Clock::now();
    if (!line) {
      state.SkipWithError("no answer");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
}

void BM_RawPipeEcho(benchmark::State& state) {
  ChildSpec spec;
  spec.argv = {"/bin/cat"};
  spec.env = ChildProcess::current_env();
  ChildProcess cat(spec);
  round_trips(state, cat, g_echo_ns);
}

void BM_HostGetVersion(benchmark::State& state) {
  ChildProcess host(host_spec());
  // The handshake's answer has to be read before the loop starts, or every later read would return
  // the answer to the request before it.
  host.write_all(R"({"id":0,"method":"app.handshake","params":{"protocolVersion":11}})" "\n");
  host.read_line(std::chrono::seconds(10));
  round_trips(state, host, g_host_ns);
}

// 10,000 requests written back to back; the host answers each one, served or refused as
// overloaded when 32 are already running.
void BM_HostPipelined10k(benchmark::State& state) {
  const int n = 10'000;
  std::string batch;
  // Doubled braces are fmt's escape for literal ones. Ids run from 1 to n because the handshake
  // has used 0.
  for (int i = 1; i <= n; ++i) batch += fmt::format(R"({{"id":{},"method":"app.getVersion"}})" "\n", i);
  int64_t served = 0, overloaded = 0;
  for (auto _ : state) {
    // Each iteration gets a fresh host; its start and handshake come before t0 and so stay out of
    // the reported time.
    ChildProcess host(host_spec());
    host.write_all(R"({"id":0,"method":"app.handshake","params":{"protocolVersion":11}})" "\n");
    host.read_line(std::chrono::seconds(10));
    auto t0 = Clock::now();
    // Writing happens on its own thread while this one reads. With both on one thread, the answers
    // could fill their pipe while the batch still fills the other, and both processes would wait
    // forever.
    std::thread writer([&] { host.write_all(batch); });
    for (int i = 0; i < n; ++i) {
      auto line = host.read_line(std::chrono::seconds(30));
      if (!line) {
        state.SkipWithError("missing answer");
        break;
      }
      if (line->find("\"result\"") != std::string::npos) {
        ++served;
      } else {
        ++overloaded;
      }
    }
    // A missing answer leaves only the inner loop, so this join still runs; destroying a joinable
    // std::thread would end the program.
    writer.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // The totals cover all iterations, so dividing gives the count per burst.
  state.counters["served"] = static_cast<double>(served) / state.iterations();
  state.counters["overloaded"] = static_cast<double>(overloaded) / state.iterations();
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  const bool smoke = parsed.smoke;
  std::vector<char*>& args = parsed.rest;
  char tmpl[] = "/tmp/kivo-bench-XXXXXX";
  // mkdtemp replaces the X's in place, which is why tmpl is a writable array and can be passed to
  // remove_all at the end.
  if (!mkdtemp(tmpl)) return 1;
  g_data_dir = std::filesystem::path(tmpl) / "data";

  auto* echo = benchmark::RegisterBenchmark("raw_pipe_echo", BM_RawPipeEcho);
  auto* host = benchmark::RegisterBenchmark("host_app.getVersion", BM_HostGetVersion);
  auto* burst = benchmark::RegisterBenchmark("host_pipelined_10k", BM_HostPipelined10k);
  burst->UseManualTime()->Unit(benchmark::kMillisecond);
  if (smoke) {
    // A fixed count stops the library from rerunning the function to find one, so the sample
    // vectors hold no calibration rounds.
    echo->Iterations(200);
    host->Iterations(200);
    burst->Iterations(1);
  } else {
    echo->Iterations(20'000);
    host->Iterations(20'000);
    burst->Iterations(5);
  }
  int bargc = static_cast<int>(args.size());
  benchmark::Initialize(&bargc, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double echo_med = median(g_echo_ns), host_med = median(g_host_ns);
  std::printf("median round trip: raw pipe echo %.1f us, host app.getVersion %.1f us, ratio %.2fx (goal: within 4x)\n",
              echo_med / 1000, host_med / 1000, echo_med > 0 ? host_med / echo_med : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
