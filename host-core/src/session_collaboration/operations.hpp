#pragma once
// The entry of session collaboration: every "session.collaboration.*" method, served under
// the state lock. Agent-mode sessions send each other tasks and messages on behalf of a
// plugin, and a session may spawn worker sessions; the host only queues the messages, the
// interface starts the turns that deliver them.
//
// Limits: an inbox of 8 queued messages per target, 4 active workers a session has spawned
// for one plugin and 16 of one plugin, a hop budget of 8 messages caused without user input,
// and the sender's effective permission mode as the ceiling of what the target may run with.
// Refusals are texts that begin with their code ("INVALID_ARGUMENT:", "LIMIT_EXCEEDED:",
// "PERMISSION_DENIED:", "AGENT_BUSY:", "IDEMPOTENCY_CONFLICT", "NOT_FOUND:").
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "session_collaboration/repository.hpp"
#include "support/json.hpp"

namespace kivo::session_collaboration {

inline constexpr std::string_view kMethodPrefix = "session.collaboration.";
inline constexpr int64_t kInboxLimit = 8;
inline constexpr int64_t kWorkersPerSource = 4;
inline constexpr int64_t kWorkersPerPlugin = 16;
inline constexpr size_t kWorkerTitleChars = 80;

// Serves one method by its whole name; an unknown name under the prefix fails with
// "NOT_FOUND: unknown session collaboration operation".
Json handle(db::Database& db, std::string_view method, const Json& params);

// The whole names `handle` serves.
std::vector<std::string> method_names();

// Checks and stores one message from the params' sender to `target_session_id`; an
// idempotent replay returns the first message as it stands now. Runs inside the caller's
// transaction.
Message send_record(db::Connection& conn, const Json& params, std::string_view target_session_id,
                    std::string_view kind);

}  // namespace kivo::session_collaboration
