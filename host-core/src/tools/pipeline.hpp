#pragma once
// The tools.execute pipeline: from the request's parameters to the tool result.
//
// In order: the parameters; for Bash the command-shell check; the session; for Bash,
// PlatformMedia and GenerateImages a cancellation token; the permission stage (mode, tool
// workspace, plan-mode gate, automatic decision, or a "permissions.request" prompt and the
// wait for permissions.resolve); admission under the tool budget; the review snapshot of a
// Write or Edit; for Bash the shell check again; the tool (built-in, scheduled-task, or a
// plugin/MCP tool run by the interface); review finalisation; the artifact and the audit
// record. The state lock is taken only in short windows, never across a wait or a tool run
// (the scheduled-task tools run under it).
//
// Every tool failure is a result with `ok` false; kivo::Error is for a missing session
// (kSessionNotFound), a shutting-down host (kHostShuttingDown) and failures of the host
// itself. Reading the parameters is the caller's.
#include <string>
#include <string_view>

#include "outbox/line_queue.hpp"
#include "state.hpp"
#include "support/json.hpp"
#include "tools/records.hpp"

namespace kivo::tools {

inline constexpr std::string_view kHostShuttingDown = "host is shutting down";

// Runs one tools.execute request; the result as JSON. Throws kivo::Error.
Json execute_tool_call(const StateHandle& state, const outbox::LineSender& out, ToolsExecuteParams params);

// The permission mode in force for the session: its stored mode unless absent or "inherit",
// then the app setting defaultPermissionMode ("accept-edits" and "auto" stand, missing or null
// gives "auto", anything else "ask", an unreadable setting "ask"); a valid `scope` other than
// "inherit" replaces it. Under the state lock; a failed read of the session throws.
std::string effective_permission_mode(AppState& state, std::string_view session_id,
                                      const std::optional<std::string>& scope);

}  // namespace kivo::tools
