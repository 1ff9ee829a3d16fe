#pragma once
// Turn claim and settlement of collaboration messages. So far: the recovery that
// `Database::open` runs after boot maintenance.
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::session_collaboration::settlement {

inline constexpr std::string_view kInterruptedByRestart = "Execution interrupted by application restart";

// In one statement: every message that is 'running', or 'queued' while no queued turn carries
// its id (`turn_queue.session_message_id`), becomes 'interrupted' with the error above and
// updated_at now. No receipts are written. A database error is thrown and fails the open.
void recover(db::Connection& conn);

}  // namespace kivo::session_collaboration::settlement
