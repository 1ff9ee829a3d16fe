/*
 * Expires overdue plan approvals and decides whether a session's settings may change now. The gate
 * runs the sweep first, then compares the request with the stored session, and only for a real
 * difference looks for work that blocks it. Its refusal and its storage failures leave by the same
 * exception path and are told apart by the message text.
 */
#include "plans/approval.hpp"

#include <vector>

#include "audit.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace kivo::plans::approval {

bool valid_permission_mode(std::string_view mode) {
  return mode == "ask" || mode == "accept-edits" || mode == "auto";
}

void expire_pending_approvals(db::Connection& conn) { expire_pending_approvals(conn, time::now_ms()); }

void expire_pending_approvals(db::Connection& conn, int64_t now) {
  // Select, update and audit share one transaction and one `now`, so the audited rows are exactly
  // the rows expired.
  db::in_transaction(conn, [&] {
    struct Due {
      std::string request_id, session_id, turn_id, tool_call_id;
    };
    std::vector<Due> due;
    {
      // The rows are collected before the update, which would otherwise leave nothing pending to
      // find. With `now` 1000, an expiry of 1000 is due and 1001 is not; a NULL expiry never comes
      // due.
      auto st = conn.cached(
          "SELECT request_id, session_id, turn_id, tool_call_id FROM plan_approvals "
          "WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at <= ?1");
      st->bind(1, now);
      while (st->step()) due.push_back({st->get_text(0), st->get_text(1), st->get_text(2), st->get_text(3)});
    }
    // Repeats the condition of the select above; the two must stay alike, or rows would expire
    // without an audit record or be audited without expiring.
    conn.cached(
            "UPDATE plan_approvals SET status = 'expired', resolved_at = ?1, updated_at = ?1, "
            "error_code = 'PLAN_APPROVAL_TIMEOUT', version = version + 1 "
            "WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at <= ?1")
        ->bind(1, now)
        .exec();
    for (const auto& d : due) {
      audit::append_to(conn, "plan_approval_expired", d.session_id,
                       Json{{"proposalId", d.request_id},
                            {"sessionId", d.session_id},
                            {"turnId", d.turn_id},
                            {"toolCallId", d.tool_call_id},
                            {"status", "expired"},
                            {"errorCode", "PLAN_APPROVAL_TIMEOUT"}});
    }
  });
}

namespace {

void gate(db::Connection& conn, std::string_view session_id, std::string_view mode,
          const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
          const std::optional<std::string>& thinking_level, const std::optional<std::string>& permission_mode) {
  // Without this sweep an approval past its time would still count as pending below and block the
  // change. It runs even when the request then proves to change nothing.
  expire_pending_approvals(conn);
  bool changes = false;
  {
    auto st = conn.cached(
        "SELECT mode, provider_id, model_id, thinking_level, permission_mode FROM sessions WHERE id = ?1");
    st->bind(1, session_id);
    if (!st->step()) return;
    // An omitted value means no change. A given one differs from a stored NULL as well as from
    // another text.
    auto differs = [&](const std::optional<std::string>& given, int col) {
      return given && st->get_opt_text(col) != *given;
    };
    // The requested mode is normalized before comparing, so a different spelling of the stored
    // mode is not taken for a change.
    changes = sessions::normalize_mode(mode) != st->get_text(0) || differs(provider_id, 1) ||
              differs(model_id, 2) || differs(thinking_level, 3) || differs(permission_mode, 4);
  }
  // Leaving before the blocking check lets a client resend the current settings while a turn is
  // running.
  if (!changes) return;
  // Any one of the three blocks. The second covers an approval no longer pending whose execution
  // is still queued or running.
  auto st = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND status = 'pending') "
      "OR EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND execution_state IN ('queued', 'running')) "
      "OR EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running')");
  st->bind(1, session_id);
  if (st->step() && st->get_i64(0) != 0) throw plan_error("PLAN_CONFIGURATION_BLOCKED");
}

}  // namespace

void gate_session_configure(db::Connection& conn, std::string_view session_id, std::string_view mode,
                            const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
                            const std::optional<std::string>& thinking_level,
                            const std::optional<std::string>& permission_mode) {
  // The gate's only refusal is its code; anything else it meets is the storage failing.
  try {
    gate(conn, session_id, mode, provider_id, model_id, thinking_level, permission_mode);
  } catch (const Error& e) {
    // Compares the whole message, so the gate must throw the bare code: with a detail appended,
    // the refusal would be reported as a storage failure.
    if (e.message() == "PLAN_CONFIGURATION_BLOCKED") throw;
    throw GateStorageError(e);
  }
}

}  // namespace kivo::plans::approval
