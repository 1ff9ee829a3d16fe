#pragma once
// Turns: one run of the agent in a session, begun and ended only on the interface's request.
// A session has at most one running turn (guarded insert plus a partial unique index).
// Callers hold the state lock.
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "notifications.hpp"
#include "sessions/messages.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

struct EndTurnResult {
  bool ended = false;  // this call moved the turn out of "running"
  std::optional<notifications::Notification> notification;
  std::optional<UiMessage> recovered;
};

// The new turn id. Fails with "AGENT_BUSY" when the session has a running turn and with
// "session not found: <id>" when it has no row (a trashed row still counts).
std::string begin_turn(db::Connection& conn, std::string_view session_id,
                       const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id);

// `status` must already be "completed", "error" or "aborted" (see normalize_turn_status).
// Ends the turn only while it runs; then settles the session's in-flight checkpoint.
EndTurnResult end_turn_settling(db::Database& db, std::string_view turn_id, std::string_view status,
                                const std::optional<std::string>& error_code, const std::optional<Json>& usage,
                                bool create_notification, bool recover_inflight);

// The status word a turn may end with, or nullopt for an unknown word.
std::optional<std::string> normalize_turn_status(std::string_view status);

bool session_has_running_turn(db::Connection& conn, std::string_view session_id);

}  // namespace kivo::sessions

namespace kivo::sessions {
// The turn's status when the turn belongs to the session; nullopt for no such turn or a turn
// of another session.
std::optional<std::string> turn_status_in_session(db::Connection& conn, std::string_view session_id,
                                                  std::string_view turn_id);
}  // namespace kivo::sessions
