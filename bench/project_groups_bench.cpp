// One group lookup of a session's folder (project_group_context_for_path) with 50 stored
// groups of 5 real folders each, against the file-system work a lookup cannot avoid: the real
// path of every stored root, once. Also shown: the same answer put together from three
// separate operations (group, instructions, memory), each of which reads and resolves anew.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_args.hpp"
#include "bench_run.hpp"
#include "bench_stats.hpp"
#include <fmt/format.h>
#include <stdlib.h>

#include "db/database.hpp"
#include "db/project_groups.hpp"
#include "host_database.hpp"
#include "support/logging.hpp"

namespace {

using kivo::bench::median;
using kivo::bench::timed;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 50 groups of 5 roots make 250 folders. The benchmark name "realpath_of_250_roots" in main spells
// that product out, so it has to change together with these constants.
constexpr int kGroups = 50;
constexpr int kRootsPerGroup = 5;

fs::path g_root;
std::optional<kivo::db::Database> g_db;
// Every root in creation order, five entries per group; the baseline walks this list so that it
// resolves each stored folder once per iteration.
std::vector<std::string> g_roots;
std::string g_probe;  // a root of a group in the middle of the list
// Nanosecond samples, one vector per benchmark. The benchmarks hand them to timed, and main takes
// the medians once the run is over.
std::vector<double> g_baseline_ns, g_context_ns, g_separate_ns;

void BM_RealPathOfEveryRoot(benchmark::State& state) {
  timed(state, g_baseline_ns, [] {
    for (const auto& r : g_roots) benchmark::DoNotOptimize(kivo::db::canonical_project_path(r));
  });
}

void BM_GroupContextForPath(benchmark::State& state) {
  auto& conn = g_db->conn();
  timed(state, g_context_ns, [&] {
    auto ctx = kivo::db::project_group_context_for_path(conn, g_probe);
    // A lookup that finds no group marks the run as failed, so a quick miss can't pass for a fast
    // result.
    if (!ctx) state.SkipWithError("no context");
    benchmark::DoNotOptimize(ctx);
  });
}

void BM_ThreeSeparateLookups(benchmark::State& state) {
  auto& conn = g_db->conn();
  timed(state, g_separate_ns, [&] {
    // The id found here keys the two reads below, so the group lookup has to come first.
    auto g = kivo::db::project_group_for_path(conn, g_probe);
    auto instructions = kivo::db::get_project_group_instructions(conn, g->id);
    auto memory = kivo::db::get_project_group_memory(conn, g->id);
    benchmark::DoNotOptimize(instructions);
    benchmark::DoNotOptimize(memory);
  });
}

void build_fixture() {
  kivo::log::set_filter("off");
  g_db.emplace(kivo::open_host_database(g_root / "data" / "kivo.sqlite"));
  auto& conn = g_db->conn();
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> folders;
    for (int r = 0; r < kRootsPerGroup; ++r) {
      fs::path dir = g_root / "projects" / fmt::format("group-{:02}", g) / fmt::format("root-{}", r);
      // The folders are created on disk because the benchmarks resolve real paths, which needs
      // existing entries to walk.
      fs::create_directories(dir);
      folders.push_back(dir.string());
      g_roots.push_back(dir.string());
    }
    auto group = kivo::db::create_project_group(conn, fmt::format("Group {}", g), folders);
    kivo::db::set_project_group_instructions(conn, group.id, "Follow the house rules.");
    kivo::db::set_project_group_memory(
        conn, group.id, kivo::Json::parse(R"([{"id":"a","title":"Notes","content":"Remember the build."}])"));
    // With 50 groups this picks group 25 and its last folder, root-4, which is entry 25 * 5 + 4 =
    // 129 of g_roots.
    if (g == kGroups / 2) g_probe = folders[kRootsPerGroup - 1];
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  const bool smoke = parsed.smoke;
  std::vector<char*>& args = parsed.rest;
  std::string tmpl = (fs::temp_directory_path() / "kivo-bench-groups-XXXXXX").string();
  // mkdtemp writes the unique suffix over the XXXXXX in place, hence the mutable string.
  if (!::mkdtemp(tmpl.data())) return 1;
  // Symlinks in the temp path are resolved before any root is stored, so the fixture's paths start
  // from a real location. build_fixture reads g_root, so this comes first.
  g_root = fs::canonical(tmpl);
  build_fixture();

  auto* baseline = benchmark::RegisterBenchmark("realpath_of_250_roots", BM_RealPathOfEveryRoot);
  auto* context = benchmark::RegisterBenchmark("project_group_context_for_path", BM_GroupContextForPath);
  auto* separate = benchmark::RegisterBenchmark("three_separate_lookups", BM_ThreeSeparateLookups);
  const int iterations = smoke ? 20 : 2000;
  // A fixed iteration count keeps the library from choosing its own, so all three benchmarks run
  // equally often.
  for (auto* b : {baseline, context, separate}) b->Iterations(iterations)->Unit(benchmark::kMicrosecond);
  kivo::bench::run_registered_benchmarks(args);

  // The medians are in nanoseconds and are divided by 1000 for printing; a zero baseline prints a
  // ratio of 0 instead of dividing by it.
  const double base_med = median(g_baseline_ns), ctx_med = median(g_context_ns), sep_med = median(g_separate_ns);
  std::printf(
      "median: realpath of %d roots %.1f us, project_group_context_for_path %.1f us (ratio %.2fx; goal: under 1000 us "
      "a call), three separate lookups %.1f us\n",
      kGroups * kRootsPerGroup, base_med / 1000, ctx_med / 1000, base_med > 0 ? ctx_med / base_med : 0.0,
      sep_med / 1000);
  // The database is closed before the folder holding its file is removed. The error_code overload
  // doesn't throw, so a failed cleanup leaves the exit code at 0.
  g_db.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
