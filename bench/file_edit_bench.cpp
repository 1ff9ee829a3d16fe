// An Edit of one line in a 10 MB file, the tool called directly with a line-tag store, against
// a raw read and rewrite of the same file in the same run (goal: the Edit within 3x of the raw
// read+write). A second baseline adds what Edit pays for a file that is never half written: a
// flushed sibling renamed over the target.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "tools/hashline/store.hpp"
#include "tools/tool.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::bench::millis_since;
using Clock = std::chrono::steady_clock;
using kivo::Json;

void write_all(const fs::path& p, const std::string& bytes, bool durable) {
  const fs::path out = durable ? fs::path(p.string() + ".tmp") : p;
  kivo::files::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !kivo::files::write_all(fd.get(), bytes)) std::abort();
  if (durable && ::fsync(fd.get()) != 0) std::abort();
  fd.reset();
  if (durable) fs::rename(out, p);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  const size_t rounds = args.smoke ? 3 : 20;
  const fs::path root = kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-edit-bench-");
  const fs::path file = root / "big.txt";
  {
    std::ofstream f(file, std::ios::binary);
    size_t bytes = 0;
    for (int i = 1; bytes < 10 * 1024 * 1024; ++i) {
      const std::string line = fmt::format("{:08} the quick brown fox jumps over the lazy dog, line of a big file\n", i);
      f << line;
      bytes += line.size();
    }
  }

  const kivo::tools::BuiltinTool* edit = kivo::tools::find_builtin_tool("Edit");
  const kivo::tools::BuiltinTool* read = kivo::tools::find_builtin_tool("Read");
  if (!edit || !edit->run || !read || !read->run) {
    std::printf("Edit or Read is not registered\n");
    return 1;
  }
  auto store = std::make_shared<kivo::tools::hashline::HashlineStore>();
  auto call = [&](const kivo::tools::BuiltinTool* tool, const Json& input) {
    kivo::tools::ToolContext ctx{.tool_name = tool->name, .args = input, .session_id = "bench", .tool_call_id = "c"};
    ctx.workspace_root = root;
    ctx.hashline = kivo::tools::HashlineContext{"bench", store};
    auto out = tool->run(ctx);
    if (!out) {
      std::printf("%s failed: %s %s\n", std::string(tool->name).c_str(), out.error().code.c_str(), out.error().message.c_str());
      std::exit(1);
    }
    return *out;
  };

  std::string tag = call(read, Json{{"path", "big.txt"}, {"limit", 5}})["tag"];
  std::vector<double> edits, raw, durable;
  for (size_t i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    Json out = call(edit, Json{{"path", "big.txt"}, {"tag", tag}, {"ops", fmt::format("PUT 1.=1:\n+edited {}", i)}});
    edits.push_back(millis_since(t0));
    tag = out["tag"];

    for (bool flushed : {false, true}) {
      t0 = Clock::now();
      std::string bytes = kivo::files::read_file(file);
      bytes[0] = static_cast<char>('0' + i % 10);
      write_all(file, bytes, flushed);
      (flushed ? durable : raw).push_back(millis_since(t0));
    }
    // The baselines changed the file under the tag: read it again, outside the timing.
    tag = call(read, Json{{"path", "big.txt"}, {"limit", 5}})["tag"];
  }

  using kivo::bench::median;
  const double e = median(edits), r = median(raw), d = median(durable);
  std::printf("Edit of one line in a %.1f MB file, %zu rounds\n", static_cast<double>(fs::file_size(file)) / 1e6, rounds);
  std::printf("%-46s median %8.2f ms\n", "Edit tool (line-tag check, flushed rename)", e);
  std::printf("%-46s median %8.2f ms\n", "baseline: raw read + write", r);
  std::printf("%-46s median %8.2f ms\n", "baseline: read + flushed sibling + rename", d);
  std::printf("Edit / raw read+write                          %8.2fx   goal <= 3x\n", e / r);
  std::printf("Edit / read + flushed rename                   %8.2fx\n", e / d);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
