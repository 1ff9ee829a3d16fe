#pragma once
// The agent's scheduled-task tools: ScheduledTaskList, ScheduledTaskCreate,
// ScheduledTaskUpdate and ScheduledTaskDelete, for the tasks of the calling session's project.
//
// A call is checked here, in a fixed order, before the task operation runs under the
// restricted workspace policy with the session's project as the workspace; a failure is a tool
// result (ok false, an error code and {"error", "code"} as content), never an RPC error.
// Text an agent writes never runs unattended with tools approved in advance: a change of a
// task's prompt, cadence, schedule or enabled state brings a broader stored permission mode
// back to "ask", and a created task has none (its unattended runs ask). Every change writes
// an audit record. Runs whole under the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"
#include "support/json.hpp"

namespace kivo::scheduled::tools {

inline constexpr std::string_view kAuditKind = "scheduled_task_tool";

// The four descriptors, List, Create, Update, Delete; built anew each call.
Json definitions();
bool is_scheduled_tool(std::string_view name);

struct Call {
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  Json args;
};

struct Outcome {
  bool ok = false;
  Json content;                           // the method's result, or {"code", "error"}
  std::optional<std::string> error_code;  // set exactly when !ok
  uint64_t duration_ms = 0;
};

Outcome execute(AppState& state, const Call& call);

}  // namespace kivo::scheduled::tools
