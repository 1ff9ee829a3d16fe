#pragma once
// The workspace a tool call runs against, and whether its path reaches outside it.
//
// A session works in its project's folder; a temporary session (no project) in its scratch
// folder. One call is narrowed to the root of the session's project group that holds its
// absolute "path". The callers hold the state lock; failures are kivo::Error: kSessionNotFound
// for a session that is missing or deleted, else the failure's own text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo {
struct AppState;
}

namespace kivo::tools {

inline constexpr std::string_view kSessionNotFound = "session not found";

// The session's project path as stored (not canonicalised, need not exist), or its scratch
// folder, created (0700) when missing.
std::filesystem::path resolve_tool_workspace(AppState& state, std::string_view session_id);

// As above, narrowed to the first root of the session's project group that lexically holds
// the call's absolute "path".
std::filesystem::path resolve_tool_workspace_for_call(AppState& state, std::string_view session_id,
                                                      const Json& args);

// The paths a file tool call names: its "path" and, for an Edit that moves the file, the MV
// destination of its script. Empty for other tools and a call without a text "path".
std::vector<std::string> tool_call_paths(std::string_view tool_name, const Json& args);

// Whether Read, Glob, Grep, Edit or Write names a path (tool_call_paths) outside the workspace
// (the scratch folder always counts as inside). Never fails: a path that cannot be resolved
// for another reason is no external path.
bool requires_external_path_permission(const std::optional<std::filesystem::path>& workspace_root,
                                       const std::optional<std::filesystem::path>& scratch_dir,
                                       std::string_view tool_name, const Json& args);

}  // namespace kivo::tools
