#pragma once
// Turn claim and settlement of collaboration messages: the claim when the interface starts
// the turn that answers a message, and the recovery that `Database::open` runs after boot
// maintenance.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::session_collaboration::settlement {

inline constexpr std::string_view kInterruptedByRestart = "Execution interrupted by application restart";

// In one statement: every message that is 'running', or 'queued' while no queued turn carries
// its id (`turn_queue.session_message_id`), becomes 'interrupted' with the error above and
// updated_at now. No receipts are written. A database error is thrown and fails the open.
void recover(db::Connection& conn);

// In one transaction: the queued message addressed to the session is claimed by a new turn of
// it. Refusals begin with their code ("NOT_FOUND:", "PERMISSION_DENIED:", "CONFLICT:");
// the turn start's own failures ("AGENT_BUSY") pass through.
std::string begin_turn(db::Connection& conn, std::string_view session_id, std::string_view message_id,
                       const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id);

}  // namespace kivo::session_collaboration::settlement
