#pragma once
// The data checks that the migrations run inside their transaction: session modes, the app
// settings object and the configuration of scheduled tasks. A check that fails throws a
// kivo::Error that names the offending record; the caller's transaction then rolls back.
//
// The valid modes are 'agent', 'plan' and 'goal'; the older 'chat' becomes 'plan'. JSON that a
// check writes back is compact, with the members of every object in key order.
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::db {

// Fails with "session '{id}' has invalid mode '{mode}'; expected 'agent', 'plan' or 'goal'"
// for the first session whose mode is not one of the three.
void validate_session_modes(Connection& conn);

// Checks, in place, the mode kept under `key` in the JSON object `value`: "chat" becomes
// "plan"; "agent", "plan", "goal" and a missing member stay. `label` names the value in the
// messages ("{label} must be an object", "{label}.{key} has invalid mode ...").
void migrate_and_validate_top_level_mode(Json& value, std::string_view key, std::string_view label);

// The app settings object (kv 'app'/'app'): drops "planApprovalPermissionMode", checks
// "defaultMode" and "defaultCommandShell" (one of the five known shell ids, and one of
// `shell_choices`, the ids this platform offers), and writes the object back only when it
// changed.
void migrate_app_settings(Connection& conn, std::span<const std::string> shell_choices);

// Every scheduled task's config_json must be an object whose "mode" passes the mode check;
// a rewritten one gets a new updated_at.
void normalize_scheduled_config_modes(Connection& conn);

}  // namespace kivo::db
