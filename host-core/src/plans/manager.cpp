/*
 * Takes a session from agent mode into planning and back by changing two rows in step: the
 * session's mode and the plan's plan_approvals record. enter sets the mode, submit needs that mode
 * and adds a pending record with its file, and resolve or abort_session ends the pending state.
 * Checks made before a transaction mainly choose a precise error; the conditions in the UPDATE
 * statements are what decide a race, and a row count other than the expected one reveals it.
 * Operations that look at pending records run the expiry sweep first, so a lapsed approval is not
 * taken for a live one.
 */
#include "plans/manager.hpp"

#include "artifacts.hpp"
#include "audit.hpp"
#include "plans/approval.hpp"
#include "plans/artifact.hpp"
#include "plans/mode.hpp"
#include "plans/repository.hpp"
#include "sessions/records.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::plans {
namespace {

using approval::plan_error;

bool blank(std::string_view text) { return unicode::trim_whitespace(text).empty(); }

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool has_pending(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND status = 'pending')");
  st->bind(1, session_id);
  return st->step() && st->get_i64(0) != 0;
}

// Tool call ids are unique across all plans, whatever became of them.
bool tool_call_has_plan(db::Connection& conn, std::string_view tool_call_id) {
  auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE tool_call_id = ?1)");
  st->bind(1, tool_call_id);
  return st->step() && st->get_i64(0) != 0;
}

PlanProposal read_back_proposal(db::Connection& conn, std::string_view proposal_id) {
  auto p = repository::get_proposal(conn, proposal_id);
  if (!p) throw plan_error("PLAN_NOT_FOUND");
  return std::move(*p);
}

}  // namespace

void enter(db::Connection& conn, std::string_view session_id, std::string_view turn_id,
           std::string_view tool_call_id, std::string_view kind) {
  if (blank(session_id) || blank(turn_id) || blank(tool_call_id) || !normalize_kind(kind))
    throw plan_error("PLAN_INVALID_ARGUMENT");
  auto mode = sessions::session_mode(conn, session_id);
  if (!mode) throw plan_error("PLAN_SESSION_NOT_FOUND");
  if (*mode != "agent") throw plan_error("PLAN_ALREADY_ACTIVE");
  const int64_t now = time::now_ms();
  db::in_transaction(conn, [&] {
    // The conditions are tested in the same statement that changes the mode, so a turn that ended
    // or an execution queued since the check above cannot slip through.
    const int64_t changed =
        conn.cached(
                "UPDATE sessions SET mode = ?4, updated_at = ?1 WHERE id = ?2 AND mode = 'agent' "
                "AND EXISTS (SELECT 1 FROM turns WHERE id = ?3 AND session_id = ?2 AND status = 'running') "
                "AND NOT EXISTS (SELECT 1 FROM plan_approvals WHERE session_id = ?2 "
                "AND execution_state IN ('queued', 'running'))")
            ->bind_all(now, session_id, turn_id, kind)
            .exec();
    // One code covers each cause of a miss: the mode has changed, the turn is not running in this
    // session, or an execution is queued or running.
    if (changed != 1) throw plan_error("PLAN_APPROVAL_STALE");
    audit::append_to(conn, "plan_entered", std::string(session_id),
                     Json{{"sessionId", session_id},
                          {"turnId", turn_id},
                          {"toolCallId", tool_call_id},
                          {"kind", kind},
                          {"mode", kind}});
  });
}

PlanProposal submit(db::Connection& conn, const std::filesystem::path& workspace_root, std::string_view session_id,
                    std::string_view turn_id, std::string_view tool_call_id, std::string_view kind,
                    std::string_view title, std::string_view markdown, std::string_view question) {
  if (blank(session_id) || blank(turn_id) || blank(tool_call_id) || blank(title) || blank(markdown) ||
      blank(question) || !normalize_kind(kind))
    throw plan_error("PLAN_INVALID_ARGUMENT");
  if (markdown.size() > artifact::kMaxMarkdownBytes) throw plan_error("PLAN_MARKDOWN_TOO_LARGE");
  // Runs before the checks below, so that a lapsed approval does not make has_pending refuse a new
  // plan.
  approval::expire_pending_approvals(conn);
  auto session_kind = repository::session_submit_kind(conn, session_id);
  if (!session_kind) throw plan_error("PLAN_NOT_ACTIVE");
  if (*session_kind != kind) throw plan_error("PLAN_KIND_MISMATCH");
  if (!repository::live_turn_belongs_to_session(conn, session_id, turn_id)) throw plan_error("PLAN_APPROVAL_STALE");
  if (has_pending(conn, session_id)) throw plan_error("PLAN_ALREADY_PENDING");
  // Refused here rather than by the unique index, whose text would reach the user.
  if (tool_call_has_plan(conn, tool_call_id))
    throw plan_error("PLAN_ALREADY_SUBMITTED", "a plan for this tool call exists already");

  // The file comes after the checks, so a refused submit leaves none behind, and before the
  // insert, because the row stores its path, hash and size.
  const auto published = artifact::publish_artifact(workspace_root, kind, title, markdown);
  const PlanArtifact& file = published.artifact;
  const std::string proposal_id = uuid::new_v4();
  const int64_t now = time::now_ms();
  // Title and question are stored trimmed, but the Markdown is kept byte for byte: the recorded
  // hash and size cover exactly what was passed in.
  const std::string trimmed_title(unicode::trim_whitespace(title));
  const std::string trimmed_question(unicode::trim_whitespace(question));
  try {
    db::in_transaction(conn, [&] {
      // The kind is bound last, as ?13, although it stands fifth in the column list; the numbers,
      // not the column order, tie the values to their places. ?8 fills both created_at and
      // updated_at, and the version starts at 1, which later updates count up from.
      conn.cached(
              "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, plan_json, title, "
              "question, status, created_at, updated_at, expires_at, artifact_relative_path, artifact_sha256, "
              "artifact_size_bytes, version) VALUES (?1, ?2, ?3, ?4, ?13, ?5, ?6, ?7, 'pending', ?8, ?8, ?9, ?10, "
              "?11, ?12, 1)")
          ->bind_all(proposal_id, session_id, turn_id, tool_call_id, markdown, trimmed_title, trimmed_question, now,
                     now + approval::kApprovalTtlMs, file.relative_path, file.sha256,
                     static_cast<int64_t>(file.size_bytes), kind)
          .exec();
      artifacts::record_on(conn, session_id, file.relative_path, "write", std::string(turn_id));
      audit::append_to(conn, "plan_submitted", std::string(session_id),
                       Json{{"proposalId", proposal_id},
                            {"sessionId", session_id},
                            {"turnId", turn_id},
                            {"toolCallId", tool_call_id},
                            {"kind", kind},
                            {"title", trimmed_title},
                            {"question", trimmed_question},
                            {"artifact", file.to_json()}});
    });
  } catch (...) {
    // No approval refers to the file: take it away again.
    std::error_code ec;
    // The error_code overload keeps a failed removal from replacing the exception that is rethrown
    // below.
    std::filesystem::remove(published.absolute_path, ec);
    throw;
  }
  // Outside the try block on purpose: the row is committed by now and refers to the file, so a
  // failure here must not delete it.
  return read_back_proposal(conn, proposal_id);
}

PlanResolution resolve(db::Connection& conn, const ResolveRequest& r) {
  approval::expire_pending_approvals(conn);
  auto found = repository::get_proposal(conn, r.proposal_id);
  if (!found) throw plan_error("PLAN_NOT_FOUND");
  const PlanProposal& p = *found;
  // Whatever is not "goal" counts as "plan". This value selects the folder to verify and the mode
  // the session must still be in.
  const std::string kind = p.kind == "goal" ? "goal" : "plan";
  if (r.session_id != p.session_id || r.turn_id != p.turn_id || r.tool_call_id != p.tool_call_id)
    throw plan_error("PLAN_APPROVAL_STALE");
  const bool approve = r.action == "approve";
  if (!approve && r.action != "reject") throw plan_error("PLAN_INVALID_ACTION");
  // Tested before the repeat case below, so an expired plan reports the timeout whatever the
  // decision.
  if (p.status == "expired") throw plan_error("PLAN_APPROVAL_TIMEOUT");
  std::optional<std::string> target;
  if (approve) {
    if (!r.target_permission_mode) throw plan_error("PLAN_PERMISSION_MODE_REQUIRED");
    if (!approval::valid_permission_mode(*r.target_permission_mode)) throw plan_error("PLAN_PERMISSION_MODE_INVALID");
    target = r.target_permission_mode;
  }
  if (p.status != "pending") {
    // A repeat must match the action and, for an approval, the permission mode too: approving
    // again with another mode is a conflict, not a repeat.
    if (p.action == r.action && (!approve || p.target_permission_mode == target)) return resolution_from_proposal(p);
    throw plan_error("PLAN_APPROVAL_CONFLICT");
  }
  // Comes after the repeat case so that a resent request still gets its answer. An approval sent
  // with expected version 1 raises the row to 2; the same request sent again would otherwise be
  // refused as stale.
  if (r.expected_version && *r.expected_version != p.version) throw plan_error("PLAN_APPROVAL_STALE");
  if (approve) {
    if (!r.workspace_root) throw plan_error("PLAN_WORKSPACE_REQUIRED");
    if (!p.artifact) throw plan_error("PLAN_ARTIFACT_NOT_READY");
    // Reading and hashing the file happens before the transaction, which keeps it short. A
    // rejection needs neither the workspace nor the file.
    artifact::verify_artifact(*r.workspace_root, kind, *p.artifact);
  }
  const int64_t now = time::now_ms();
  const std::string status = approve ? "approved" : "rejected";
  std::optional<std::string> execution_id;
  std::optional<std::string> execution_state;
  if (approve) {
    execution_id = uuid::new_v4();
    execution_state = "queued";
  }
  db::in_transaction(conn, [&] {
    if (approve) {
      // Asked inside the transaction, together with the writes that queue the new execution, so
      // that a session does not get a second active one.
      if (execution_active(conn, p.session_id)) throw plan_error("PLAN_EXECUTION_ACTIVE");
      // The session must still be in the mode of this plan's kind; a rejection skips this block
      // and so leaves the session planning.
      const int64_t moved =
          conn.cached(
                  "UPDATE sessions SET mode = 'agent', permission_mode = ?1, updated_at = ?2 WHERE id = ?3 "
                  "AND mode = ?4")
              ->bind_all(*target, now, p.session_id, kind)
              .exec();
      if (moved == 0) throw plan_error("PLAN_NOT_ACTIVE");
    }
    // Version, status and ids must be as read above, and the expiry is tested again because the
    // approval may have lapsed since the sweep. One that expires exactly at "now" is already too
    // late. For a rejection, the target mode and both execution fields are bound empty.
    const int64_t changed =
        conn.cached(
                "UPDATE plan_approvals SET status = ?1, action = ?2, target_permission_mode = ?3, "
                "resolved_at = ?4, updated_at = ?4, error_code = NULL, version = version + 1, "
                "execution_id = ?5, execution_state = ?6 WHERE request_id = ?7 AND session_id = ?8 "
                "AND turn_id = ?9 AND tool_call_id = ?10 AND status = 'pending' AND version = ?11 "
                "AND expires_at > ?12")
            ->bind_all(status, r.action, target, now, execution_id, execution_state, p.id, p.session_id, p.turn_id,
                       p.tool_call_id, p.version, now)
            .exec();
    // On an approval the session row has already been changed at this point, so this throw relies
    // on the transaction to undo that change with the rest.
    if (changed != 1) throw plan_error("PLAN_APPROVAL_STALE");
    audit::append_to(conn, "plan_approval_resolved", p.session_id,
                     Json{{"proposalId", p.id},
                          {"sessionId", p.session_id},
                          {"turnId", p.turn_id},
                          {"toolCallId", p.tool_call_id},
                          {"kind", kind},
                          {"action", r.action},
                          {"status", status},
                          {"targetPermissionMode", optional_text(target)},
                          {"executionId", optional_text(execution_id)},
                          {"executionState", optional_text(execution_state)}});
  });
  return resolution_from_proposal(read_back_proposal(conn, p.id));
}

bool abort_session(db::Connection& conn, std::string_view session_id) {
  approval::expire_pending_approvals(conn);
  std::vector<std::string> ids;
  {
    // The ids are collected first and the statement goes out of scope before the updates, so no
    // row is changed while the query over the same table is still being stepped.
    auto st = conn.cached("SELECT request_id FROM plan_approvals WHERE session_id = ?1 AND status = 'pending'");
    st->bind(1, session_id);
    while (st->step()) ids.push_back(st->get_text(0));
  }
  // Executions of approved plans are not touched, since their status is no longer "pending". The
  // session's mode is not changed either, so after an abort state_for_session reports "planning".
  if (ids.empty()) return false;
  const int64_t now = time::now_ms();
  db::in_transaction(conn, [&] {
    for (const auto& id : ids) {
      const int64_t changed =
          conn.cached(
                  "UPDATE plan_approvals SET status = 'interrupted', resolved_at = ?1, updated_at = ?1, "
                  "error_code = 'PLAN_APPROVAL_INTERRUPTED', version = version + 1 "
                  "WHERE request_id = ?2 AND status = 'pending'")
              ->bind_all(now, id)
              .exec();
      // The plan was decided or expired after the ids were read; that outcome stands and gets no
      // interruption record. The function still returns true, because its answer rests on the ids
      // found.
      if (changed != 1) continue;
      auto st = conn.cached("SELECT session_id FROM plan_approvals WHERE request_id = ?1");
      st->bind(1, id);
      // The audit record goes to the session named in the row; the argument serves as a fallback
      // if the row cannot be read.
      const std::string owner = st->step() ? st->get_text(0) : std::string(session_id);
      audit::append_to(conn, "plan_approval_terminal", owner,
                       Json{{"proposalId", id}, {"status", "interrupted"}, {"errorCode", "PLAN_APPROVAL_INTERRUPTED"}});
    }
  });
  return true;
}

std::string state_for_session(db::Connection& conn, std::string_view session_id) {
  approval::expire_pending_approvals(conn);
  auto mode = sessions::session_mode(conn, session_id);
  if (!mode) throw plan_error("PLAN_SESSION_NOT_FOUND");
  if (*mode == "agent") return "inactive";
  // Any mode other than "agent" counts as planning, so a session whose approval has expired falls
  // back from "awaiting_approval" to "planning".
  return pending_for_session(conn, std::string(session_id)).empty() ? "planning" : "awaiting_approval";
}

std::vector<PlanProposal> pending_for_session(db::Connection& conn, const std::optional<std::string>& session_id) {
  approval::expire_pending_approvals(conn);
  // An empty session id binds NULL, which switches the session filter off.
  auto st = conn.cached("SELECT " + std::string(repository::kProposalColumns) +
                        " FROM plan_approvals WHERE status = 'pending' AND (?1 IS NULL OR session_id = ?1) "
                        "ORDER BY created_at DESC");
  st->bind(1, session_id);
  std::vector<PlanProposal> out;
  while (st->step()) out.push_back(repository::proposal_from_row(*st));
  return out;
}

}  // namespace kivo::plans
