#pragma once
// Turn claim and settlement of collaboration messages: the claim when the interface starts
// the turn that answers a message, the settlement after that turn ended, the cancel of queued
// messages, and the recovery that the host's database runs after boot maintenance when it opens.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "session_collaboration/repository.hpp"
#include "support/json.hpp"

namespace kivo::session_collaboration::settlement {

inline constexpr std::string_view kInterruptedByRestart = "Execution interrupted by application restart";

// In one statement: every message that is 'running', or 'queued' while no queued turn carries
// its id (`turn_queue.session_message_id`), becomes 'interrupted' with the error above and
// updated_at now. No receipts are written. A database error is thrown and fails the open.
void recover(db::Connection& conn);

// In one transaction (a savepoint inside a caller's): the queued message addressed to the
// session is claimed by a new turn of it. Refusals begin with their code ("NOT_FOUND:",
// "PERMISSION_DENIED:", "CONFLICT:"); the turn start's own failures ("AGENT_BUSY") pass
// through, and a refusal leaves no turn behind.
std::string begin_turn(db::Connection& conn, std::string_view session_id, std::string_view message_id,
                       const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id);

// Records how the turn that claimed a message ended ("completed" with the turn's last
// assistant text as the result, "error" as "failed", "aborted" as "cancelled") and returns
// the receipt of the completion callback. None, with nothing written, when the turn claimed no
// message or still runs. Settling again rewrites the same fields and returns the same receipt.
std::optional<Message> settle_turn(db::Connection& conn, std::string_view turn_id);

// session.collaboration.cancel: withdraws the session's queued messages (with their queued
// turns), optionally only one message or those of one plugin or sender, and lists the turns
// of the running ones, which settle as cancelled once they end aborted.
Json cancel(db::Connection& conn, const Json& params);

}  // namespace kivo::session_collaboration::settlement
