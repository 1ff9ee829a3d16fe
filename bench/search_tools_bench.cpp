// Grep and Glob, the tools called directly, on a generated tree (100,000 files, 1 GB; CI's
// smoke run uses 2,000 files), each against rg and find run directly in the same run.
// Goals: Grep through rg within 1.15x of rg itself; the in-process Grep within 3x of rg; Glob
// within 3x of find / rg --files. A second baseline is rg run directly as Grep runs it (JSON
// out to a pipe, the host's exclusion globs), which tells the host's own share of the time.
// The tree is generated once into the build folder and kept (KIVO_BENCH_SEARCH_FILES
// overrides the number of files).
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include "support/json.hpp"
#include "tools/hashline/store.hpp"
#include "tools/search/ignore_rules.hpp"
#include "tools/tool.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::bench::millis_since;
using Clock = std::chrono::steady_clock;
using kivo::Json;

// Files of about 10 KB of words in folders of 100; one file in 50 holds the needle, one in
// 100 is a ".md".
void generate(const fs::path& root, size_t files) {
  const fs::path done = root / ".complete";
  if (fs::exists(done)) return;
  fs::remove_all(root);
  std::mt19937_64 rng(42);
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "return", "value", "struct", "const",
                                       "fn", "let", "if", "else", "while", "for", "match", "impl"};
  std::string body;
  for (size_t i = 0; i < files; ++i) {
    const fs::path dir = root / fmt::format("d{:04}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    body.clear();
    while (body.size() < 10 * 1024) {
      for (int w = 0; w < 8; ++w) {
        body += words[rng() % words.size()];
        body.push_back(' ');
      }
      body.push_back('\n');
    }
    if (i % 50 == 7) body += "the NEEDLE_" + std::to_string(i) + " is here\n";
    std::ofstream(dir / fmt::format("f{:06}.{}", i, i % 100 == 3 ? "md" : "txt"), std::ios::binary) << body;
  }
  std::ofstream(done) << files;
}

// Runs a command line, its output discarded; the time in ms.
double run_command(const std::string& command) {
  const auto t0 = Clock::now();
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  const double ms = millis_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::printf("baseline failed: %s\n", command.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  size_t files = args.smoke ? 2000 : 100000;
  if (const char* n = std::getenv("KIVO_BENCH_SEARCH_FILES")) files = std::strtoull(n, nullptr, 10);
  const size_t rounds = args.smoke ? 2 : 9;  // enough for a median on a loaded machine
  const fs::path root = fs::path(KIVO_BENCH_DATA_DIR) / fmt::format("search-tree-{}", files);
  std::printf("generating %zu files under %s (once)\n", files, root.c_str());
  generate(root, files);
  ::setenv("KIVO_DESKTOP_DATA_DIR", (root / ".no-data").c_str(), 1);

  auto store = std::make_shared<kivo::tools::hashline::HashlineStore>();
  auto call = [&](std::string_view name, const Json& input) {
    const kivo::tools::BuiltinTool* tool = kivo::tools::find_builtin_tool(name);
    if (!tool || !tool->run) std::exit(1);
    // As the host calls them; Grep's tags go to a line-tag store.
    const kivo::tools::ToolContext ctx{
        .tool_name = tool->name,
        .args = input,
        .session_id = "bench",
        .tool_call_id = "c",
        .turn_id = std::nullopt,
        .workspace_root = root,
        .scratch_dir = std::nullopt,
        .external_path_allowed = false,
        .hashline = name == "Grep" ? std::optional(kivo::tools::HashlineContext{"bench", store}) : std::nullopt,
        .timeout_ms = std::nullopt,
        .command_shell_id = "",
        .cancel = kivo::CancelToken(),
        .outgoing = nullptr};
    const auto t0 = Clock::now();
    auto out = tool->run(ctx);
    const double ms = millis_since(t0);
    if (!out) {
      std::printf("%s failed: %s\n", std::string(name).c_str(), out.error().message.c_str());
      std::exit(1);
    }
    return std::pair{ms, *out};
  };
  const std::string q = "'" + root.string() + "'";
  const Json grep_args{{"pattern", "NEEDLE_[0-9]+"}, {"outputMode", "filesWithMatches"}, {"headLimit", 4000}};
  std::string as_grep = "cd " + q + " && rg --json --no-config --hidden --max-count 1";
  for (const auto& a : kivo::tools::search::rg_args(root, false)) as_grep += " '" + a + "'";
  as_grep += " -e 'NEEDLE_[0-9]+' -- . | cat";
  std::vector<double> grep_rg, grep_local, rg_direct, rg_as_grep, glob, find_direct, rg_files;
  size_t found_rg = 0, found_local = 0, globbed = 0;
  for (size_t i = 0; i < rounds; ++i) {
    ::unsetenv("KIVO_DESKTOP_DISABLE_RG");
    auto [ms_rg, out_rg] = call("Grep", grep_args);
    grep_rg.push_back(ms_rg);
    found_rg = out_rg["files"].size();
    ::setenv("KIVO_DESKTOP_DISABLE_RG", "1", 1);
    auto [ms_local, out_local] = call("Grep", grep_args);
    grep_local.push_back(ms_local);
    found_local = out_local["files"].size();
    rg_direct.push_back(run_command("rg --no-config --hidden -l 'NEEDLE_[0-9]+' " + q));
    rg_as_grep.push_back(run_command(as_grep));

    auto [ms_glob, out_glob] = call("Glob", Json{{"pattern", "*.md"}, {"limit", 1000}});
    glob.push_back(ms_glob);
    globbed = out_glob["count"].get<size_t>();
    find_direct.push_back(run_command("find " + q + " -type f -name '*.md'"));
    rg_files.push_back(run_command("rg --no-config --hidden --files -g '*.md' " + q));
  }

  using kivo::bench::median;
  const double g = median(grep_rg), l = median(grep_local), r = median(rg_direct), rj = median(rg_as_grep);
  const double gl = median(glob), f = median(find_direct), rf = median(rg_files);
  std::printf("%zu files, %zu rounds; Grep found %zu (rg) / %zu (in-process) files, Glob %zu\n", files, rounds, found_rg,
              found_local, globbed);
  std::printf("%-40s median %9.2f ms\n", "Grep tool through rg", g);
  std::printf("%-40s median %9.2f ms\n", "Grep tool in-process", l);
  std::printf("%-40s median %9.2f ms\n", "baseline: rg -l directly", r);
  std::printf("%-40s median %9.2f ms\n", "baseline: rg --json as Grep runs it", rj);
  std::printf("%-40s median %9.2f ms\n", "Glob tool *.md", gl);
  std::printf("%-40s median %9.2f ms\n", "baseline: find -name '*.md'", f);
  std::printf("%-40s median %9.2f ms\n", "baseline: rg --files -g '*.md'", rf);
  std::printf("Grep (rg) / rg                          %8.2fx   goal <= 1.15x\n", g / r);
  std::printf("Grep (rg) / rg --json as Grep runs it   %8.2fx   (rg --json / rg -l %.2fx)\n", g / rj, rj / r);
  std::printf("Grep (in-process) / rg                  %8.2fx   goal <= 3x\n", l / r);
  std::printf("Glob / find                             %8.2fx   goal <= 3x\n", gl / f);
  std::printf("Glob / rg --files                       %8.2fx   goal <= 3x\n", gl / rf);
  return 0;
}
