#include <fmt/format.h>

#include "tools/catalog.hpp"
#include "tools/helpers.hpp"
#include "tools/search/candidates.hpp"
#include "tools/search/search_tools.hpp"

namespace kivo::tools {

namespace {
constexpr size_t kGlobBudgetBytes = 131072;  // display path bytes + 8 per entry
}  // namespace

ToolOutcome tool_glob(const ToolContext& ctx) {
  auto root = require_workspace(ctx.workspace_root);
  if (!root) return std::unexpected(std::move(root.error()));
  const Json* p = json::member(ctx.args, "pattern");
  const std::string pattern = p && p->is_string() ? p->get<std::string>() : std::string("**/*");
  auto glob = search::build_glob_set(pattern);
  if (!glob) return std::unexpected(std::move(glob.error()));
  auto where = search::search_root(*root, ctx.scratch_dir, ctx.args, ctx.external_path_allowed, false);
  if (!where) return std::unexpected(std::move(where.error()));
  const size_t limit = search::limit_arg(ctx.args, "limit", kGlobDefaultLimit, kGlobMaxLimit);

  auto candidates = search::candidate_files(*where, std::move(*glob), search::kGlobCandidateCap, ctx.cancel);
  if (candidates.cancelled) return std::unexpected(ToolError("TOOL_ABORTED", "tool aborted"));
  const search::DisplayPaths display(where->place, *root);
  Json matches = Json::array();
  bool truncated = candidates.truncated;
  size_t budget = 0;
  for (const auto& file : candidates.files) {
    if (matches.size() >= limit) {
      truncated = true;
      break;
    }
    std::string shown = display(file);
    budget += shown.size() + 8;
    if (budget > kGlobBudgetBytes) {
      truncated = true;
      break;
    }
    matches.push_back(std::move(shown));
  }
  Json out{{"count", matches.size()}, {"matches", std::move(matches)}, {"truncated", truncated}};
  if (truncated) {
    out["notice"] = fmt::format("more files match; raise limit (max {}) or narrow pattern/path. Results are ordered by "
                                "modification time, newest first",
                                kGlobMaxLimit);
  }
  return out;
}

}  // namespace kivo::tools
