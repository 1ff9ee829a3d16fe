/*
 * Keeps each turn as one row of `turns` that starts as running and ends in one terminal status.
 * begin_turn inserts the row behind a guard in the statement itself and hands out the id that
 * end_turn_settling later needs. That call updates the row only while it still runs, storing token
 * counts and the usage JSON, and then recovers, drops or leaves the session's in-flight
 * checkpoint, which lives under the database's directory. The two status queries only read the
 * rows.
 */
#include "sessions/turns.hpp"

#include <limits>

#include "sessions/append.hpp"
#include "sessions/index.hpp"
#include "sessions/inflight.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "transcripts/inflight.hpp"

namespace kivo::sessions {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A count is taken only when it is an integer that fits a signed 64-bit number.
std::optional<int64_t> token_count(const Json& usage, const char* key) {
  // An empty result is not an error: end_turn_settling passes it to a COALESCE, so the column
  // keeps what it had. A fraction such as 12.5 or a string "12" counts as empty.
  if (!usage.is_object()) return std::nullopt;
  auto it = usage.find(key);
  if (it == usage.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// Without a recovery request the checkpoint goes only once the final reply is stored.
void drop_checkpoint_if_stored(db::Database& db, const std::string& session_id) {
  auto checkpoint = transcripts::read_inflight(db.dir(), session_id);
  if (!checkpoint) return;
  // Both tests must pass before the checkpoint goes: its message is indexed, and not merely as a
  // reply that is still streaming. Otherwise it stays, so that the reply can still be recovered
  // from it.
  if (!message_indexed(db.conn(), session_id, checkpoint->message.id)) return;
  if (streaming_assistant_indexed(db, session_id, checkpoint->message.id)) return;
  transcripts::remove_inflight(db.dir(), session_id);
}

}  // namespace

std::string begin_turn(db::Connection& conn, std::string_view session_id,
                       const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id) {
  const std::string turn_id = uuid::new_v4();
  const int64_t now = time::now_ms();
  int64_t inserted = 0;
  try {
    // Test and insert are one statement, so no other writer can start a turn between them. Zero
    // rows means that the session is missing or busy, and the query after the catch tells which.
    inserted = conn.cached(
                       "INSERT INTO turns (id, session_id, provider_id, model_id, started_at)\n"
                       "             SELECT ?1, ?2, ?3, ?4, ?5\n"
                       "             WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?2)\n"
                       "               AND NOT EXISTS (SELECT 1 FROM turns WHERE session_id = ?2 AND status = 'running')")
                   ->bind_all(turn_id, session_id, provider_id, model_id, now)
                   .exec();
  } catch (const Error& e) {
    // The one-running-turn index refuses a second running turn even if the guard missed it.
    if (contains(e.message(), "turns.session_id") || contains(e.message(), "idx_turns_one_running_session"))
      throw Error("AGENT_BUSY");
    throw;
  }
  if (inserted == 1) return turn_id;
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)");
  st.bind(1, session_id);
  if (st.step() && st.get_i64(0) != 0) throw Error("AGENT_BUSY");
  throw Error("session not found: " + std::string(session_id));
}

// The match is exact, so "Completed" and "running" both give nullopt, which end_turn_settling
// replaces with "completed".
std::optional<std::string> normalize_turn_status(std::string_view status) {
  if (status == "completed" || status == "error" || status == "aborted") return std::string(status);
  return std::nullopt;
}

EndTurnResult end_turn_settling(db::Database& db, std::string_view turn_id, std::string_view status,
                                const std::optional<std::string>& error_code, const std::optional<Json>& usage,
                                bool create_notification, bool recover_inflight) {
  const std::string final_status = normalize_turn_status(status).value_or("completed");
  std::optional<int64_t> input_tokens, output_tokens;
  std::optional<std::string> usage_json;
  if (usage) {
    input_tokens = token_count(*usage, "inputTokens");
    output_tokens = token_count(*usage, "outputTokens");
    usage_json = usage->dump();
  }

  auto& conn = db.conn();
  std::optional<std::string> session_id;
  {
    // An unknown turn id leaves session_id empty; the update then matches no row and the function
    // returns before it touches a checkpoint.
    auto st = conn.cached("SELECT session_id FROM turns WHERE id = ?1");
    st->bind(1, turn_id);
    if (st->step()) session_id = st->get_text(0);
  }

  EndTurnResult result;
  db::in_transaction(conn, [&] {
    // The test for 'running' lets one call end the turn. A repeat changes no row, so the first
    // status and end time stand and no second notification is inserted.
    result.ended = conn.cached(
                           "UPDATE turns SET status = ?2, error_code = ?3, ended_at = ?4,\n"
                           "             input_tokens = COALESCE(?5, input_tokens),\n"
                           "             output_tokens = COALESCE(?6, output_tokens),\n"
                           "             usage_json = COALESCE(?7, usage_json)\n"
                           "             WHERE id = ?1 AND status = 'running'")
                       ->bind_all(turn_id, final_status, error_code, time::now_ms(), input_tokens, output_tokens,
                                  usage_json)
                       .exec() > 0;
    if (result.ended && create_notification)
      result.notification = notifications::insert_for_terminal_turn(conn, turn_id, final_status, error_code);
  });

  if (!session_id) return result;
  // This step does not depend on result.ended, so a repeated call still settles the checkpoint. An
  // aborted turn without recovery leaves it in place.
  if (recover_inflight) {
    result.recovered = recover_inflight_message(db, *session_id, true);
  } else if (final_status != "aborted") {
    drop_checkpoint_if_stored(db, *session_id);
  }
  return result;
}

std::optional<std::string> turn_status_in_session(db::Connection& conn, std::string_view session_id,
                                                  std::string_view turn_id) {
  auto st = conn.cached("SELECT status, session_id FROM turns WHERE id = ?1");
  st->bind(1, turn_id);
  // A turn of another session gives the same answer as an unknown id.
  if (!st->step() || st->get_text(1) != session_id) return std::nullopt;
  return st->get_text(0);
}

bool session_has_running_turn(db::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running')");
  st.bind(1, session_id);
  return st.step() && st.get_i64(0) != 0;
}

}  // namespace kivo::sessions
