/*
 * Picks the folder a tool call works in and tells whether the paths it names leave that folder.
 * The session's project or scratch folder is the starting point, and an absolute path can move the
 * call to another root of the same project group. The permission question is answered separately,
 * from the paths tool_call_paths extracts and the roots the caller passes in.
 */
#include "tools/tool_workspace.hpp"

#include <vector>

#include "db/project_groups.hpp"
#include "scratch.hpp"
#include "sessions/records.hpp"
#include "state.hpp"
#include "support/files.hpp"
#include "tools/hashline/parse.hpp"
#include "workspace.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> path_argument(const Json& args) { return json::string_member(args, "path"); }

}  // namespace

fs::path resolve_tool_workspace(AppState& state, std::string_view session_id) {
  const std::optional<sessions::SessionSummary> summary = sessions::live_session_summary(state.db->conn(), session_id);
  if (!summary) throw Error(std::string(kSessionNotFound));
  if (summary->project_path) return fs::path(*summary->project_path);

  // Reached only by a session without a project. The id has to yield a folder name before anything
  // is created on disk.
  auto dir = scratch::session_dir(state.data_dir, session_id);
  if (!dir) throw Error("temporary session has an invalid id");
  // Private: the agent's scratch files are nobody else's business.
  if (auto ec = files::create_private_dirs(*dir)) throw Error(ec.message());
  return fs::path(workspace::path_text(*dir));
}

fs::path resolve_tool_workspace_for_call(AppState& state, std::string_view session_id, const Json& args) {
  fs::path session_root = resolve_tool_workspace(state, session_id);
  auto path = path_argument(args);
  // A relative path says nothing about which group root is meant, so it stays with the session's
  // own root.
  if (!path || !fs::path(*path).is_absolute()) return session_root;

  const std::optional<db::ProjectGroupRecord> group =
      db::project_group_for_path(state.db->conn(), workspace::path_text(session_root));
  if (!group) return session_root;

  auto resolved = workspace::resolve_external_path(session_root, fs::path(*path));
  // If resolving fails, the path is matched as the call gave it, so the failure does not end the
  // call here.
  const fs::path target = resolved ? *resolved : fs::path(*path);
  std::vector<std::string> roots;
  roots.reserve(group->roots.size());
  for (const auto& root : group->roots) roots.push_back(root.path);
  // The index refers to the copied list, which keeps the group's order. With roots /a and /b, a
  // target of /b/x.txt returns /b, the root itself and not the target.
  if (auto i = workspace::find_group_root(roots, target)) return fs::path(roots[*i]);
  return session_root;
}

namespace {

bool outside(const std::optional<fs::path>& workspace_root, const std::optional<fs::path>& scratch_dir,
             const std::string& path) {
  // A path under the scratch folder is settled by its text alone, before any resolving.
  if (scratch_dir && workspace::lexically_inside(*scratch_dir, fs::path(path))) return false;
  if (!workspace_root) return false;
  auto resolved = workspace::resolve_tool_path(*workspace_root, scratch_dir, fs::path(path));
  // Only this one error means external. Other resolve errors give false, so they raise no
  // permission request here.
  return !resolved && resolved.error() == workspace::kOutsideWorkspace;
}

}  // namespace

std::vector<std::string> tool_call_paths(std::string_view tool_name, const Json& args) {
  std::vector<std::string> out;
  if (tool_name != "Read" && tool_name != "Glob" && tool_name != "Grep" && tool_name != "Edit" &&
      tool_name != "Write")
    return out;
  auto path = path_argument(args);
  if (!path) return out;
  out.push_back(std::move(*path));
  // A move touches two places, so the destination is listed too; otherwise an Edit inside the
  // workspace could move a file out without the permission check noticing.
  if (tool_name == "Edit") {
    if (auto ops = json::string_member(args, "ops")) {
      if (auto dest = hashline::move_destination(*ops)) out.push_back(std::move(*dest));
    }
  }
  return out;
}

bool requires_external_path_permission(const std::optional<fs::path>& workspace_root,
                                       const std::optional<fs::path>& scratch_dir, std::string_view tool_name,
                                       const Json& args) {
  for (const auto& path : tool_call_paths(tool_name, args)) {
    if (outside(workspace_root, scratch_dir, path)) return true;
  }
  return false;
}

}  // namespace kivo::tools
