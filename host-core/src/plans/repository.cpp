/*
 * Loads rows of plan_approvals into PlanProposal records and answers two questions about sessions
 * and turns. Both proposal lookups go through one helper that selects the shared column list, and
 * the row reader then picks values by position in that list. The column list and the reader's
 * indexes therefore have to change together.
 */
#include "plans/repository.hpp"

#include <algorithm>

#include "plans/approval.hpp"
#include "sessions/records.hpp"
#include "support/time.hpp"

namespace kivo::plans::repository {
namespace {

std::optional<std::string> opt_ts(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return time::ms_to_ts(*ms);
}

// The condition is pasted into the SQL text, so pass only fixed text with a single ?1; the
// caller's value is bound. Only the first matching row is read, and no order is set.
std::optional<PlanProposal> first_where(db::Connection& conn, std::string_view condition, std::string_view value) {
  auto st = conn.cached("SELECT " + std::string(kProposalColumns) + " FROM plan_approvals WHERE " +
                        std::string(condition));
  st->bind(1, value);
  if (!st->step()) return std::nullopt;
  return proposal_from_row(*st);
}

}  // namespace

PlanProposal proposal_from_row(const db::Statement& row) {
  PlanProposal p;
  auto path = row.opt_text_at(16);
  auto digest = row.opt_text_at(17);
  auto size = row.opt_i64_at(18);
  // A partly filled triple gives no artifact, which also keeps execution_from_proposal from
  // building an execution. The clamp comes before the unsigned cast: -1 becomes 0 rather than
  // 18446744073709551615.
  if (path && digest && size)
    p.artifact = PlanArtifact{std::move(*path), std::move(*digest), static_cast<uint64_t>(std::max<int64_t>(*size, 0))};
  p.created_at = time::ms_to_ts(row.i64_at(8));
  p.updated_at = time::ms_to_ts(row.i64_at(9));
  p.expires_at = opt_ts(row.opt_i64_at(10));
  p.resolved_at = opt_ts(row.opt_i64_at(11));
  (void)row.opt_text_at(14);  // feedback: carried over from older databases, part of no record
  p.id = row.text_at(0);
  p.session_id = row.text_at(1);
  p.turn_id = row.text_at(2);
  p.tool_call_id = row.text_at(3);
  // A row with a NULL kind reads as "plan".
  p.kind = row.opt_text_at(22).value_or("plan");
  // Despite the column name plan_json, the text is taken as it is, without parsing.
  p.plan = row.text_at(4);
  p.title = row.text_at(5);
  p.question = row.text_at(6);
  p.status = row.text_at(7);
  p.action = row.opt_text_at(12);
  p.target_permission_mode = row.opt_text_at(13);
  p.error_code = row.opt_text_at(15);
  p.version = row.i64_at(19);
  p.execution_id = row.opt_text_at(20);
  p.execution_state = row.opt_text_at(21);
  return p;
}

std::optional<PlanProposal> get_proposal(db::Connection& conn, std::string_view proposal_id) {
  return first_where(conn, "request_id = ?1", proposal_id);
}

std::optional<PlanProposal> proposal_for_execution(db::Connection& conn, std::string_view execution_id) {
  return first_where(conn, "execution_id = ?1", execution_id);
}

std::optional<std::string> session_submit_kind(db::Connection& conn, std::string_view session_id) {
  auto mode = sessions::session_mode(conn, session_id);
  // Throwing here keeps a missing session apart from agent mode, which returns none below.
  if (!mode) throw approval::plan_error("PLAN_SESSION_NOT_FOUND");
  if (*mode == "plan" || *mode == "goal") return mode;
  return std::nullopt;
}

bool live_turn_belongs_to_session(db::Connection& conn, std::string_view session_id, std::string_view turn_id) {
  auto st = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND session_id = ?2 AND status = 'running')");
  // Bound in placeholder order, turn first, the reverse of the parameters. Both are string views,
  // so a swap would compile and simply match nothing.
  st->bind_all(turn_id, session_id);
  return st->step() && st->get_i64(0) != 0;
}

}  // namespace kivo::plans::repository
