#pragma once
// The task operations behind the scheduled.* methods that change tasks or start a run: create,
// update and delete a task, start a run (its session and run record).
//
// Two callers run the same code under different workspace policies. The interface's requests
// use the default policy with the host's current workspace: a "workspacePath" in the
// parameters stays, and the workspace fills in only where they give none. The agent's tools
// use the restricted policy with the calling session's project: a task's workspace then never
// comes from the parameters. The caller holds the state lock for the whole call.
//
// A refusal carries its code text and message; a failure of the store, automation, settings
// or sessions is thrown as its kivo::Error.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"
#include "support/json.hpp"

namespace kivo::scheduled {

enum class WorkspacePolicy { default_policy, restricted };

// A refused call: the code text ("INVALID_PARAMS", "NOT_FOUND", "SCHEDULE_ALREADY_RUNNING",
// "SCHEDULE_NOT_DUE", "PLAN_REQUIRES_INTERACTIVE_SESSION") and the message.
struct Refusal {
  std::string code;
  std::string message;
};

using OperationResult = std::expected<Json, Refusal>;

// {"task": …} of the new task.
OperationResult create(AppState& state, Json params, const std::optional<std::string>& workspace, WorkspacePolicy policy);
// {"task": …} of the changed task; NOT_FOUND "task not found".
OperationResult update(AppState& state, Json params, const std::optional<std::string>& workspace, WorkspacePolicy policy);
// {"ok": whether a task went}; the parameters name it by "id".
OperationResult remove(AppState& state, const Json& params);

// The run of task `id` (an automatic one only while the task is due, which claims it):
// {"prompt", "runId", "sessionId", "task"}.
OperationResult start_run(AppState& state, std::string_view id, bool automatic);

}  // namespace kivo::scheduled
