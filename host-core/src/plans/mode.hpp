#pragma once
// What the tool pipeline reads of the plan workflow: whether a session works in a contract
// mode ("plan" or "goal", where the agent only investigates and plans) and which tools such a
// session may run. Only the stored mode counts, never what a request claims.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::plans {

// "plan" or "goal" while the session works in that mode; none in agent mode and for a session
// that does not exist. A stored "chat" reads as "plan". Database failures are thrown.
std::optional<std::string> contract_mode(db::Connection& conn, std::string_view session_id);

// The tools a session in a contract mode may run: "Read", "Glob", "Grep", "Bash",
// "new_context" and "BrowserPreview", compared exactly.
bool plan_mode_allows(std::string_view tool_name);

// The error code of a tool refused in a contract mode: "EDIT_DISABLED_IN_PLAN",
// "WRITE_DISABLED_IN_PLAN", "PLUGIN_DISABLED_IN_PLAN" (a name of seven or more characters
// that begins "plugin_") or "TOOL_DISABLED_IN_PLAN".
std::string_view plan_mode_denial_code(std::string_view tool_name);

// Whether an approved plan of the session waits for or is in its execution ("queued" or
// "running"); such a session can neither enter a contract mode nor approve another plan.
bool execution_active(db::Connection& conn, std::string_view session_id);

}  // namespace kivo::plans
