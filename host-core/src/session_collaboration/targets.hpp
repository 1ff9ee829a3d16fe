#pragma once
// Whether a session may receive collaboration input: its effective permission mode against
// the ceiling the sender had, and Agent mode.
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::session_collaboration {

// The session's permission mode, "inherit" resolved through the app settings'
// "defaultPermissionMode". Fails with "NOT_FOUND: session <id>" for no row.
std::string effective_mode(db::Connection& conn, std::string_view session_id);

// Refusals begin with "PERMISSION_DENIED:".
void check_target(db::Connection& conn, std::string_view target_session_id, std::string_view ceiling);

}  // namespace kivo::session_collaboration
