#pragma once
// The scheduled.* methods: list, create, update, delete and import tasks, tell which are due,
// start a run (its session and run record) and finish it, and list past runs.
//
// Two callers run the same code under different workspace policies. The interface's requests
// use the default policy with the host's current workspace: a "workspacePath" in the
// parameters stays, and the workspace fills in only where they give none. The agent's tools
// use the restricted policy with the calling session's project: a task's workspace then never
// comes from the parameters. The caller holds the state lock for the whole call.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/envelope.hpp"
#include "state.hpp"
#include "support/json.hpp"

namespace kivo::scheduled {

enum class WorkspacePolicy { default_policy, restricted };

using MethodResult = std::expected<Json, rpc::JsonRpcError>;

// Any method name that begins with "scheduled.", under the default policy.
MethodResult handle(AppState& state, std::string_view method, Json params);

// The whole names `handle` serves.
std::vector<std::string> method_names();

MethodResult handle_with_workspace_policy(AppState& state, std::string_view method, Json params,
                                          const std::optional<std::string>& workspace, WorkspacePolicy policy);

}  // namespace kivo::scheduled
