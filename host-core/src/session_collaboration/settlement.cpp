/*
 * Moves a message through its states: a claim ties a queued message to a new turn, settlement
 * copies that turn's outcome onto the message, and cancel withdraws what has not started. The turn
 * id stored by the claim is how settlement later finds the message. Settling and cancelling both
 * write the sender's receipt in the same transaction as the status change, so one is not stored
 * without the other.
 */
#include "session_collaboration/settlement.hpp"

#include <vector>

#include "session_collaboration/params.hpp"
#include "session_collaboration/receipts.hpp"
#include "session_collaboration/targets.hpp"
#include "sessions/turns.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::session_collaboration::settlement {
namespace {

constexpr std::string_view kClaimed = "CONFLICT: session message already claimed or settled";

// The message status a turn's end status settles to; none for a turn that has not ended.
std::optional<std::string_view> settled_status(std::string_view turn_status) {
  if (turn_status == "completed") return "completed";
  if (turn_status == "error") return "failed";
  if (turn_status == "aborted") return "cancelled";
  return std::nullopt;
}

// The turn's last assistant reply in the message index, cut to the result limit.
std::optional<std::string> last_assistant_text(db::Connection& conn, std::string_view turn_id) {
  auto st = conn.cached(
      "SELECT text FROM messages WHERE turn_id = ?1 AND role = 'assistant' ORDER BY seq DESC LIMIT 1");
  st->bind(1, turn_id);
  // A null text in the last reply gives no result; earlier replies are not tried.
  if (!st->step() || st->is_null(0)) return std::nullopt;
  return std::string(unicode::prefix_chars(st->get_text(0), repository::kMaxResultChars));
}

}  // namespace

void recover(db::Connection& conn) {
  // A queued message whose queue row survived keeps its status and can still be claimed by
  // begin_turn.
  conn.prepare(
          "UPDATE session_collaboration_messages SET status = 'interrupted', error = ?1, updated_at = ?2 "
          "WHERE status = 'running' OR (status = 'queued' AND NOT EXISTS "
          "(SELECT 1 FROM turn_queue WHERE turn_queue.session_message_id = session_collaboration_messages.id))")
      .bind_all(kInterruptedByRestart, time::now_ms())
      .exec();
}

std::string begin_turn(db::Connection& conn, std::string_view session_id, std::string_view message_id,
                       const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id) {
  return db::in_transaction(conn, [&] {
    auto message = repository::get(conn, message_id);
    if (!message) throw Error("NOT_FOUND: session message");
    if (message->target_session_id != session_id) throw Error("PERMISSION_DENIED: message belongs to another session");
    if (message->status != "queued") throw Error(std::string(kClaimed));
    // The ceiling was stored with the message but the target's mode is read now, so a session
    // whose mode was raised above it after the send is refused here.
    check_target(conn, session_id, message->permission_ceiling);
    // The turn has to exist first because its id goes into the claim. If the update then matches
    // no queued row, the throw rolls the new turn back as well.
    std::string turn_id = sessions::begin_turn(conn, session_id, provider_id, model_id);
    const int64_t changed =
        conn.cached(
                "UPDATE session_collaboration_messages SET status = 'running', turn_id = ?2, updated_at = ?3 "
                "WHERE id = ?1 AND status = 'queued'")
            ->bind_all(message_id, turn_id, time::now_ms())
            .exec();
    if (changed == 0) throw Error(std::string(kClaimed));
    return turn_id;
  });
}

std::optional<Message> settle_turn(db::Connection& conn, std::string_view turn_id) {
  auto message = repository::by_turn(conn, turn_id);
  if (!message) return std::nullopt;
  std::string turn_status;
  std::optional<std::string> error_code;
  {
    auto st = conn.cached("SELECT status, error_code FROM turns WHERE id = ?1");
    st->bind(1, turn_id);
    if (!st->step()) throw Error("turn not found: " + std::string(turn_id));
    turn_status = st->get_text(0);
    error_code = st->get_opt_text(1);
  }
  auto status = settled_status(turn_status);
  if (!status) return std::nullopt;
  std::optional<std::string> result;
  // Failed and cancelled turns get a null result even if they produced some text. The error code
  // is copied as it stands.
  if (*status == "completed") result = last_assistant_text(conn, turn_id);
  return db::in_transaction(conn, [&] {
    conn.cached(
            "UPDATE session_collaboration_messages SET status = ?2, result = ?3, error = ?4, updated_at = ?5 "
            "WHERE id = ?1")
        ->bind_all(message->id, *status, result, error_code, time::now_ms())
        .exec();
    // Read back after the update, because `message` still holds the old status and result and the
    // receipt must report the new ones.
    auto settled = repository::get(conn, message->id);
    if (!settled) throw Error("NOT_FOUND: settled message");
    return receipts::callback(conn, *settled);
  });
}

Json cancel(db::Connection& conn, const Json& params) {
  const std::string session_id = required_text(params, "sessionId");
  // Called for its check alone: a missing or trashed session throws here.
  repository::title(conn, session_id);
  const auto message_id = optional_text(params, "messageId");
  if (message_id) {
    auto m = repository::get(conn, *message_id);
    if (!m) throw Error("NOT_FOUND: session message");
    if (m->target_session_id != session_id) throw Error("PERMISSION_DENIED: message belongs to another session");
  }
  const auto plugin_id = optional_text(params, "pluginId");
  const auto source_session_id = optional_text(params, "sourceSessionId");

  // Collected in full before the loop below changes the status that this query selects on. A named
  // message that has already ended matches nothing, so the reply then has empty lists and no
  // error.
  std::vector<Message> active;
  {
    auto st = conn.cached(std::string(repository::kSelect)
                              .append(" WHERE target_session_id = ?1 AND status IN ('queued', 'running') AND "
                                      "(?2 IS NULL OR id = ?2) ORDER BY created_at ASC, rowid ASC"));
    st->bind_all(session_id, message_id);
    while (st->step()) active.push_back(repository::row(*st));
  }

  Json cancelled = Json::array();
  Json running = Json::array();
  db::in_transaction(conn, [&] {
    for (auto& m : active) {
      // A filter mismatch is an error only for a message asked for by id, and the throw undoes the
      // transaction. In a wider cancel, messages that do not match are skipped.
      if ((plugin_id && m.plugin_id != *plugin_id) || (source_session_id && m.source_session_id != *source_session_id)) {
        if (message_id) throw Error("PERMISSION_DENIED: cannot cancel another sender's message");
        continue;
      }
      // Nothing is written for a running message: its status follows from its turn when
      // settle_turn runs.
      if (m.status == "running") {
        if (m.turn_id) running.push_back(*m.turn_id);
        continue;
      }
      // The queue row goes together with the message, so no queued turn is left pointing at a
      // cancelled one.
      conn.cached("DELETE FROM turn_queue WHERE session_message_id = ?1")->bind(1, m.id).exec();
      const int64_t now = time::now_ms();
      conn.cached(
              "UPDATE session_collaboration_messages SET status = 'cancelled', updated_at = ?2 "
              "WHERE id = ?1 AND status = 'queued'")
          ->bind_all(m.id, now)
          .exec();
      // The local copy is brought up to date because the receipt takes its status from it, not
      // from the row.
      m.status = "cancelled";
      m.updated_at = time::ms_to_ts(now);
      receipts::callback(conn, m);
      cancelled.push_back(m.id);
    }
  });
  return Json{{"cancelled", true},
              {"messageIds", std::move(cancelled)},
              {"runningTurnIds", std::move(running)},
              {"sessionId", session_id},
              {"sessionRetained", true}};
}

}  // namespace kivo::session_collaboration::settlement
