#pragma once
// The review state of a tool message: after the change review rolled a change back, the tool
// message whose result names that snapshot is marked, and the whole history is written back.
// The caller holds the state lock.
#include <string_view>

#include "db/database.hpp"

namespace kivo::sessions {

// Sets "state" in `toolResult.details.review` of the first tool message with this id whose
// review block names `snapshot_id`, then rewrites the transcript and rebuilds the session's
// index. False, and nothing written, when the session does not exist or no message matches.
// Errors of the read and of the rewrite come back unchanged.
bool update_tool_review_state(db::Database& db, std::string_view session_id, std::string_view message_id,
                              std::string_view snapshot_id, std::string_view state);

}  // namespace kivo::sessions
