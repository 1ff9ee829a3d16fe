// plans.enter, submit, resolve, pending, abort, queuedExecutions, claimExecution and
// finishExecution, with the "plans.changed" notification that follows every change.
//
// Operation failures are 1015 through the plan mapper. Once a change is committed the method
// answers success and notifies: a read that only describes the new state and fails afterwards
// is logged, and the answer falls back to what the change itself established.
#include <filesystem>

#include "plans/execution.hpp"
#include "plans/manager.hpp"
#include "plans/repository.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "sessions/records.hpp"
#include "state.hpp"
#include "support/logging.hpp"

namespace kivo::rpc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::rpc";
constexpr std::string_view kChanged = "plans.changed";

// Runs one plan operation and turns its Error into the plan failure. The cast pins the signature
// that takes an Error, so that the name resolves to a single function when it is passed to a
// template.
template <typename Fn>
auto plan_op(Fn&& fn) -> decltype(fn()) {
  return map_errors(std::forward<Fn>(fn), static_cast<JsonRpcError (*)(const Error&)>(plan_rpc_err));
}

// An absent kind, or one that is not a string, counts as "plan"; a string is refused only when
// normalize_kind does not know it. The caller gets the normalized text, not the text that was
// sent, and that is what is stored and announced.
std::string kind_param(const Json& params) {
  auto kind = opt_str(params, "kind");
  if (!kind) return "plan";
  auto known = plans::normalize_kind(*kind);
  if (!known) throw RpcFailure(invalid_params("kind must be 'plan' or 'goal'"));
  return *known;
}

// Keeps the key in the answer with a null value instead of leaving it out.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The stored project path of a live session; the session missing is `not_found`.
std::optional<fs::path> session_project_path(AppState& state, std::string_view session_id,
                                             const RpcFailure& not_found) {
  // This read uses map_errors without the plan mapper, unlike the operations wrapped in plan_op.
  // The caller supplies only the failure for a session that was not found.
  auto summary = map_errors([&] { return sessions::live_session_summary(state.db->conn(), session_id); });
  if (!summary) throw not_found;
  // An empty result means that the session exists but has no project; a missing session has
  // already thrown by now.
  if (!summary->project_path) return std::nullopt;
  return fs::path(*summary->project_path);
}

// For callers that can go on without a folder: no project gives nullopt, but an unknown session
// still throws.
std::optional<fs::path> resolve_plan_workspace_if_available(AppState& state, std::string_view session_id) {
  return session_project_path(state, session_id, RpcFailure(plan_rpc_err("PLAN_SESSION_NOT_FOUND")));
}

// The strict form, for callers that need a folder: it turns the nullopt of a session without a
// project into PLAN_WORKSPACE_REQUIRED.
fs::path resolve_plan_workspace(AppState& state, std::string_view session_id) {
  auto root = resolve_plan_workspace_if_available(state, session_id);
  if (!root) throw RpcFailure(plan_rpc_err("PLAN_WORKSPACE_REQUIRED"));
  return std::move(*root);
}

// All parameters are read before the lock is taken, so a malformed request fails without touching
// the state. The guard lives until the return, so the notification is emitted under the same lock
// as the change, and another method that takes this lock cannot slip in between.
Json plans_enter(RequestContext& ctx) {
  const std::string session_id = require_nonblank(ctx.params, "sessionId");
  const std::string turn_id = require_nonblank(ctx.params, "turnId");
  const std::string tool_call_id = require_nonblank(ctx.params, "toolCallId");
  const std::string kind = kind_param(ctx.params);
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  // If this throws, the method ends here and nothing is announced.
  plan_op([&] { plans::enter(conn, session_id, turn_id, tool_call_id, kind); });
  std::string state = "planning";  // a session just entered has no pending approval
  try {
    state = plans::state_for_session(conn, session_id);
  } catch (const Error& e) {
    log::warn(kLogTarget, "plan state read after enter failed", {{"session_id", session_id}, {"error", e.message()}});
  }
  ctx.emit(kChanged, Json{{"sessionId", session_id}, {"state", state}, {"kind", kind}});
  return Json{{"ok", true}, {"state", state}, {"kind", kind}};
}

// The ids must hold more than whitespace, but title, markdown and question only have to be
// strings; an empty one is passed on for plans::submit to judge.
Json plans_submit(RequestContext& ctx) {
  const std::string session_id = require_nonblank(ctx.params, "sessionId");
  const std::string title = require_str(ctx.params, "title");
  const std::string markdown = require_str(ctx.params, "markdown");
  const std::string question = require_str(ctx.params, "question");
  const std::string turn_id = require_nonblank(ctx.params, "turnId");
  const std::string tool_call_id = require_nonblank(ctx.params, "toolCallId");
  const std::string kind = kind_param(ctx.params);
  auto guard = ctx.state->lock();
  // Resolved under the same lock and ahead of the submit, so a session without a project is
  // refused before a proposal is attempted.
  const fs::path root = resolve_plan_workspace(*guard, session_id);
  auto proposal = plan_op([&] {
    return plans::submit(guard->db->conn(), root, session_id, turn_id, tool_call_id, kind, title, markdown, question);
  });
  Json value = proposal.to_json();
  // The event takes a copy of value; only the answer, built last, may move it.
  ctx.emit(kChanged, Json{{"sessionId", session_id},
                          {"state", "awaiting_approval"},
                          {"kind", proposal.kind},
                          {"proposalId", proposal.id},
                          {"proposal", value}});
  return Json{{"status", "pending"}, {"proposal", std::move(value)}};
}

// Answers a proposal with the action sent. The four ids must be present, while action, version and
// targetPermissionMode are optional here and are handed to plans::resolve as read.
Json plans_resolve(RequestContext& ctx) {
  plans::ResolveRequest r;
  r.proposal_id = require_nonblank(ctx.params, "proposalId");
  r.session_id = require_nonblank(ctx.params, "sessionId");
  r.turn_id = require_nonblank(ctx.params, "turnId");
  r.tool_call_id = require_nonblank(ctx.params, "toolCallId");
  // A missing action becomes an empty string instead of a failure at this point, which leaves the
  // verdict on it to plans::resolve.
  r.action = opt_str(ctx.params, "action").value_or("");
  r.expected_version = opt_i64(ctx.params, "version");
  r.target_permission_mode = opt_str(ctx.params, "targetPermissionMode");
  auto guard = ctx.state->lock();
  // Only an approval looks up the folder. A session without a project leaves workspace_root empty
  // and goes on, but an unknown session fails here, before the proposal is touched.
  if (r.action == "approve") r.workspace_root = resolve_plan_workspace_if_available(*guard, r.session_id);
  auto resolution = plan_op([&] { return plans::resolve(guard->db->conn(), r); });
  // Any status other than "approved" is announced as "planning", so a new status added to
  // plans::resolve would land there too.
  const std::string state = resolution.status == "approved" ? "inactive" : "planning";
  Json proposal = resolution.proposal.to_json();
  Json action = text_or_null(resolution.action);
  Json target = text_or_null(resolution.target_permission_mode);
  Json execution = resolution.execution ? resolution.execution->to_json() : Json(nullptr);
  // The session id, kind and proposal id come from the resolution, not from the request. The event
  // copies the Json values, because the answer below moves them.
  ctx.emit(kChanged, Json{{"sessionId", resolution.proposal.session_id},
                          {"state", state},
                          {"kind", resolution.proposal.kind},
                          {"proposalId", resolution.proposal.id},
                          {"proposal", proposal},
                          {"action", action},
                          {"targetPermissionMode", target},
                          {"execution", execution}});
  return Json{{"ok", true},
              {"proposal", std::move(proposal)},
              {"state", state},
              {"action", std::move(action)},
              {"targetPermissionMode", std::move(target)},
              {"execution", std::move(execution)}};
}

// Without a sessionId, or with one that is not a string, the listing is asked for with no session,
// and state and kind stay null because they describe a single session.
Json plans_pending(RequestContext& ctx) {
  const auto session_id = opt_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  // All the reads share one plan_op, since nothing is committed here: if the state or kind cannot
  // be read, the whole call fails and no partial answer is given.
  return plan_op([&] {
    Json plans = Json::array();
    for (const auto& p : plans::pending_for_session(conn, session_id)) plans.push_back(p.to_json());
    Json state = nullptr, kind = nullptr;
    if (session_id) {
      state = plans::state_for_session(conn, *session_id);
      kind = text_or_null(plans::repository::session_submit_kind(conn, *session_id));
    }
    return Json{{"plans", std::move(plans)}, {"state", std::move(state)}, {"kind", std::move(kind)}};
  });
}

Json plans_abort(RequestContext& ctx) {
  const std::string session_id = require_nonblank(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  const bool changed = plan_op([&] { return plans::abort_session(conn, session_id); });
  // An abort that changed nothing still answers ok, with changed false, but sends no notification.
  if (changed) {
    // The abort is already committed, so a failed read of the kind leaves null in the event and
    // does not fail the call.
    Json kind = nullptr;
    try {
      kind = text_or_null(plans::repository::session_submit_kind(conn, session_id));
    } catch (const Error& e) {
      log::warn(kLogTarget, "plan kind read after abort failed", {{"session_id", session_id}, {"error", e.message()}});
    }
    ctx.emit(kChanged, Json{{"sessionId", session_id}, {"state", "planning"}, {"kind", std::move(kind)}});
  }
  return Json{{"ok", true}, {"changed", changed}};
}

// No queued executions gives an empty array. As in plans_pending, a sessionId of the wrong type
// counts as absent and does not narrow the list.
Json plans_queued_executions(RequestContext& ctx) {
  const auto session_id = opt_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  auto list = plan_op([&] { return plans::queued_executions(guard->db->conn(), session_id); });
  Json out = Json::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return Json{{"executions", std::move(out)}};
}

// Shared ending of claim and finish. Call it only with the execution returned by a successful
// operation and while the caller still holds the lock, because it announces the change at once.
// The state is fixed at "inactive", the same value plans_resolve announces for an approved
// proposal.
Json execution_changed(RequestContext& ctx, const plans::PlanExecution& e) {
  Json value = e.to_json();
  ctx.emit(kChanged, Json{{"sessionId", e.session_id},
                          {"proposalId", e.proposal_id},
                          {"state", "inactive"},
                          {"kind", e.kind},
                          {"execution", value}});
  return Json{{"execution", std::move(value)}};
}

Json plans_claim_execution(RequestContext& ctx) {
  const std::string execution_id = require_nonblank(ctx.params, "executionId");
  auto guard = ctx.state->lock();
  auto e = plan_op([&] { return plans::claim_execution(guard->db->conn(), execution_id); });
  return execution_changed(ctx, e);
}

// The status must be a string, but its value is judged by plans::finish_execution. An errorCode
// that is absent or not a string is passed on as nullopt.
Json plans_finish_execution(RequestContext& ctx) {
  const std::string execution_id = require_nonblank(ctx.params, "executionId");
  const std::string status = require_str(ctx.params, "status");
  const auto error_code = opt_str(ctx.params, "errorCode");
  auto guard = ctx.state->lock();
  auto e = plan_op([&] { return plans::finish_execution(guard->db->conn(), execution_id, status, error_code); });
  return execution_changed(ctx, e);
}

}  // namespace

// The handlers have internal linkage, so this table is how they are reached from outside; the
// names on the left are the ones clients send.
void register_plan_methods(MethodTable& t) {
  t.add("plans.enter", plans_enter);
  t.add("plans.submit", plans_submit);
  t.add("plans.resolve", plans_resolve);
  t.add("plans.pending", plans_pending);
  t.add("plans.abort", plans_abort);
  t.add("plans.queuedExecutions", plans_queued_executions);
  t.add("plans.claimExecution", plans_claim_execution);
  t.add("plans.finishExecution", plans_finish_execution);
}

}  // namespace kivo::rpc
