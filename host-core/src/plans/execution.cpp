/*
 * Moves the execution part of a plan_approvals row from queued through running to completed or
 * interrupted. Claiming and finishing share a pattern: read the row, test its state to choose the
 * error, then update it in a transaction on condition that state and version still hold, and add
 * an audit record. The answer is read back from the row after the transaction, so it shows what
 * was stored. The row is the only state these functions share.
 */
#include "plans/execution.hpp"

#include "audit.hpp"
#include "plans/approval.hpp"
#include "plans/repository.hpp"
#include "support/time.hpp"

namespace kivo::plans {
namespace {

using approval::plan_error;

PlanProposal for_execution(db::Connection& conn, std::string_view execution_id) {
  auto p = repository::proposal_for_execution(conn, execution_id);
  if (!p) throw plan_error("PLAN_EXECUTION_NOT_FOUND");
  return std::move(*p);
}

PlanExecution execution_of(const PlanProposal& p) {
  auto e = execution_from_proposal(p);
  if (!e) throw plan_error("PLAN_EXECUTION_NOT_FOUND");
  return std::move(*e);
}

PlanExecution read_back(db::Connection& conn, std::string_view proposal_id) {
  auto p = repository::get_proposal(conn, proposal_id);
  if (!p) throw plan_error("PLAN_NOT_FOUND");
  return execution_of(*p);
}

}  // namespace

PlanExecution claim_execution(db::Connection& conn, std::string_view execution_id) {
  const PlanProposal p = for_execution(conn, execution_id);
  // A plan with no execution state is refused here too, since an empty optional differs from
  // "queued".
  if (p.execution_state != "queued") throw plan_error("PLAN_EXECUTION_STALE");
  const int64_t now = time::now_ms();
  db::in_transaction(conn, [&] {
    const int64_t changed =
        conn.cached(
                "UPDATE plan_approvals SET execution_state = 'running', updated_at = ?1, version = version + 1 "
                "WHERE execution_id = ?2 AND execution_state = 'queued' AND version = ?3")
            ->bind_all(now, execution_id, p.version)
            .exec();
    // Two callers may both have read version 4. The first update makes it 5; the second then
    // matches no row and stops here, before an audit record is written.
    if (changed != 1) throw plan_error("PLAN_EXECUTION_STALE");
    audit::append_to(conn, "plan_execution_claimed", p.session_id,
                     Json{{"proposalId", p.id},
                          {"sessionId", p.session_id},
                          {"executionId", execution_id},
                          {"state", "running"}});
  });
  return read_back(conn, p.id);
}

PlanExecution finish_execution(db::Connection& conn, std::string_view execution_id, std::string_view status,
                               const std::optional<std::string>& error_code) {
  if (status != "completed" && status != "interrupted") throw plan_error("PLAN_EXECUTION_STATUS_INVALID");
  const PlanProposal p = for_execution(conn, execution_id);
  const std::string state = p.execution_state.value_or("");
  if (state == "completed" || state == "interrupted") {
    // A repeat is answered without a write, so an error code passed with it is dropped.
    if (state == status) return execution_of(p);
    throw plan_error("PLAN_EXECUTION_CONFLICT");
  }
  // "queued" is accepted as well, so an execution can be finished without having been claimed.
  if (state != "queued" && state != "running") throw plan_error("PLAN_EXECUTION_STALE");
  const int64_t now = time::now_ms();
  std::optional<std::string> stored_code;
  // For "completed" the code stays empty whatever the caller passed, and the update below
  // overwrites an earlier code with it.
  if (status == "interrupted") stored_code = error_code.value_or("PLAN_EXECUTION_INTERRUPTED");
  db::in_transaction(conn, [&] {
    const int64_t changed =
        conn.cached(
                "UPDATE plan_approvals SET execution_state = ?1, updated_at = ?2, version = version + 1, "
                "error_code = ?3 WHERE execution_id = ?4 AND execution_state IN ('queued', 'running') "
                "AND version = ?5")
            ->bind_all(status, now, stored_code, execution_id, p.version)
            .exec();
    if (changed != 1) throw plan_error("PLAN_EXECUTION_STALE");
    audit::append_to(conn, "plan_execution_finished", p.session_id,
                     Json{{"proposalId", p.id},
                          {"sessionId", p.session_id},
                          {"executionId", execution_id},
                          {"state", status},
                          {"errorCode", stored_code ? Json(*stored_code) : Json(nullptr)}});
  });
  return read_back(conn, p.id);
}

std::vector<PlanExecution> queued_executions(db::Connection& conn, const std::optional<std::string>& session_id) {
  // The test of ?1 for NULL lets one statement text serve both cases: without a session id the
  // filter is true for each queued row.
  auto st = conn.cached("SELECT " + std::string(repository::kProposalColumns) +
                        " FROM plan_approvals WHERE execution_state = 'queued' AND (?1 IS NULL OR session_id = ?1) "
                        "ORDER BY created_at ASC");
  st->bind(1, session_id);
  std::vector<PlanExecution> out;
  while (st->step()) {
    if (auto e = execution_from_proposal(repository::proposal_from_row(*st))) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace kivo::plans
