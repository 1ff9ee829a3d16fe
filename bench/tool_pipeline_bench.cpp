// The tool-call pipeline's own cost: an auto-allowed Read of a small file through
// tools.execute on the real host, next to baselines of the same run:
//   - app.getVersion through the same host (the stdio round trip, no pipeline);
//   - the Read tool called directly in this process (the tool's own work).
// The pipeline's overhead is the first less the other two (goal: under 200 µs a call). Until
// the Read tool is registered the host answers TOOL_NOT_FOUND after the whole pipeline, and
// the direct baseline is left out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_host.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "tools/tool.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::Json;
using kivo::bench::Host;
using kivo::bench::percentile;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%-44s median %8.1f us   p99 %8.1f us\n", what, percentile(us, 0.5), percentile(us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  const size_t rounds = args.smoke ? 100 : 3000;
  const fs::path root = kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-tool-bench-");
  const fs::path project = root / "project";
  fs::create_directories(project);
  {
    std::ofstream f(project / "small.txt");
    for (int i = 1; i <= 40; ++i) f << "line " << i << " of a small file the agent reads\n";
  }

  std::vector<double> pipeline, roundtrip, direct;
  std::string answer;
  {
    Host host(root / "data");
    const std::string sid = host.call("session.create", {{"projectPath", project.string()}})["session"]["id"];
    host.call("session.configure", {{"id", sid}, {"mode", "agent"}, {"permissionMode", "auto"}});
    const Json args_json{{"path", "small.txt"}};
    for (size_t i = 0; i < rounds + rounds / 10; ++i) {
      const bool warm = i >= rounds / 10;
      auto t0 = Clock::now();
      Json r = host.call("tools.execute", {{"sessionId", sid},
                                           {"toolCallId", fmt::format("bench-{}", i)},
                                           {"toolName", "Read"},
                                           {"args", args_json},
                                           {"mode", "agent"}});
      if (warm) pipeline.push_back(micros_since(t0));
      if (i == 0) answer = r.value("errorCode", "ok");
      t0 = Clock::now();
      host.call("app.getVersion", Json::object());
      if (warm) roundtrip.push_back(micros_since(t0));
    }
  }

  const kivo::tools::BuiltinTool* read = kivo::tools::find_builtin_tool("Read");
  if (read && read->run) {
    const Json args_json{{"path", "small.txt"}};
    for (size_t i = 0; i < rounds; ++i) {
      kivo::tools::ToolContext ctx{.tool_name = "Read", .args = args_json, .session_id = "bench", .tool_call_id = "c"};
      ctx.workspace_root = project;
      auto t0 = Clock::now();
      auto out = read->run(ctx);
      direct.push_back(micros_since(t0));
      if (!out) std::abort();
    }
  }

  std::printf("tools.execute Read of a 40-line file, %zu calls (host answered: %s)\n", rounds, answer.c_str());
  report("tools.execute Read through the host", pipeline);
  report("baseline: app.getVersion round trip", roundtrip);
  if (!direct.empty()) {
    report("baseline: Read called directly", direct);
  } else {
    std::printf("baseline: Read called directly                 (Read is not registered yet)\n");
  }
  const double overhead = percentile(pipeline, 0.5) - percentile(roundtrip, 0.5) - percentile(direct, 0.5);
  std::printf("pipeline overhead (median)                   %8.1f us   goal < 200 us\n", overhead);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
