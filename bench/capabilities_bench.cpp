// Listing capabilities at their limits, on the registries directly: the active skills of a
// project (128 global and 128 project documents of 4 KiB), the 128 MCP servers of a level and
// 64 sub-agents, against the file-system work a listing cannot avoid: reading every file once.
// Every registry call reads the folders again (files edited by hand show at the next call).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include "capabilities/registries.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"

namespace {

namespace fs = std::filesystem;
namespace caps = kivo::capabilities;
using Clock = std::chrono::steady_clock;

fs::path g_root;
std::string g_project;
// Optional because it can only be opened once build_fixture has written the folders; main resets
// it before deleting g_root.
std::optional<caps::CapabilityRegistries> g_regs;
// Each path put() wrote: 3 x 128 + 64 = 448 files, the whole work of the read baseline.
std::vector<fs::path> g_files;
// Nanoseconds per iteration, one vector per benchmark; main divides the medians by 1000 to print
// microseconds.
std::vector<double> g_read_ns, g_skills_ns, g_mcp_ns, g_agents_ns;

using kivo::bench::median;
using kivo::bench::timed;

// The temporary stream closes at the end of its statement, so the text is out of its buffer before
// anything reads the file.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  g_files.push_back(p);
}

// The agents folder is put in the environment and filled before the registries open, so they start
// on the complete fixture and never on the user's own folder.
void build_fixture() {
  kivo::log::set_filter("off");
  const fs::path agents = g_root / "agents";
  ::setenv("KIVO_DESKTOP_AGENTS_DIR", agents.c_str(), 1);
  g_project = (g_root / "project").string();
  // With the front matter of some 45 bytes this brings a skill document close to 4 KiB.
  const std::string body(4000, 'x');
  for (int i = 0; i < 128; ++i) {
    put(agents / "skills" / fmt::format("s{}.md", i),
        fmt::format("---\nname: Skill {}\ndescription: Does {}\n---\n{}\n", i, i, body));
    put(fs::path(g_project) / ".agents" / "skills" / fmt::format("p{}", i) / "SKILL.md",
        fmt::format("---\nname: Project Skill {}\n---\n{}\n", i, body));
    put(agents / "servers" / fmt::format("m{}.json", i),
        fmt::format(R"({{"id":"m{}","label":"Server {}","transport":"stdio","command":"run","args":["--port","{}"],"env":{{"TOKEN":"t"}}}})",
                    i, i, i));
  }
  for (int i = 0; i < 64; ++i) {
    put(agents / "subagents" / fmt::format("a{}.md", i),
        fmt::format("---\nname: agent-{}\ndescription: Agent {}\ntools: [Read, Grep]\n---\n\n{}\n", i, i, body));
  }
  g_regs.emplace(caps::CapabilityRegistries::open(g_root / "data"));
  // Some flags, so lookups have entries to find.
  for (int i = 0; i < 128; i += 4) {
    // i runs 0, 4, ... 124, which turns off 32 global skills. The id follows the document's name
    // ("Skill 4" is skill-4), not its file name s4.md; the count in BM_ActiveSkills depends on
    // these ids matching.
    g_regs->skills.state().set_enabled("skills", caps::CapabilityLevel::global, fmt::format("skill-{}", i), std::nullopt,
                                       false);
  }
}

void BM_ReadEveryFile(benchmark::State& state) {
  timed(state, g_read_ns, [] {
    for (const auto& f : g_files) benchmark::DoNotOptimize(kivo::files::read_file(f));
  });
}

void BM_ActiveSkills(benchmark::State& state) {
  timed(state, g_skills_ns, [&] {
    auto list = g_regs->skills.active_for(g_project);
    // 128 project skills plus the 128 - 32 = 96 global ones left enabled, 224 in all. Changing the
    // fixture's counts or the step of its flag loop means changing this sum.
    if (list.size() != 128 + 96) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(list);
  });
}

void BM_McpList(benchmark::State& state) {
  timed(state, g_mcp_ns, [&] { benchmark::DoNotOptimize(g_regs->mcp.list(caps::CapabilityLevel::global, std::nullopt)); });
}

void BM_SubagentScan(benchmark::State& state) {
  timed(state, g_agents_ns, [&] { benchmark::DoNotOptimize(g_regs->subagents.scan()); });
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  std::vector<char*>& args = parsed.rest;
  // mkdtemp replaces the X's in place, so it needs a writable string, and tmpl holds the real path
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "kivo-bench-capabilities-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_root = fs::canonical(tmpl);
  build_fixture();

  auto* read = benchmark::RegisterBenchmark("read_every_file_once", BM_ReadEveryFile);
  auto* skills = benchmark::RegisterBenchmark("skills_active_for_project", BM_ActiveSkills);
  auto* mcp = benchmark::RegisterBenchmark("mcp_list_global", BM_McpList);
  auto* agents = benchmark::RegisterBenchmark("subagents_scan", BM_SubagentScan);
  // A fixed count keeps the library from making trial runs to find one; their times would land in
  // the same sample vectors.
  const int iterations = parsed.smoke ? 5 : 300;
  for (auto* b : {read, skills, mcp, agents}) b->Iterations(iterations)->Unit(benchmark::kMicrosecond);
  int bargc = static_cast<int>(args.size());
  benchmark::Initialize(&bargc, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A median is 0 when its benchmark did not run, for example when a filter argument left it out,
  // hence the check on base before the division below.
  const double base = median(g_read_ns);
  const double s = median(g_skills_ns), m = median(g_mcp_ns), a = median(g_agents_ns);
  std::printf(
      "median: read of all %zu files %.0f us; skills.active %.0f us, mcp.list %.0f us, agents.list %.0f us; the three "
      "together %.2fx the bare reads (goal: a listing stays within a few times the reads it must do)\n",
      g_files.size(), base / 1000, s / 1000, m / 1000, a / 1000, base > 0 ? (s + m + a) / base : 0.0);
  // Drops the registries before the folder they were opened on is deleted.
  g_regs.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
