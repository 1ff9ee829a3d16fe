// tools.execute, tools.list, tools.abort, the permissions.* methods, commandShells.list and
// plugins.resolveExecution. The pipeline and the state they share live in tools/.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "review/snapshots.hpp"
#include "scheduled/tools.hpp"
#include "scratch.hpp"
#include "sessions/records.hpp"
#include "sessions/review_state.hpp"
#include "tools/hashline/recording.hpp"
#include "tools/hashline/store.hpp"
#include "tools/catalog.hpp"
#include "tools/pipeline.hpp"
#include "tools/records.hpp"
#include "tools/shell_checks.hpp"
#include "tools/tool_workspace.hpp"

namespace kivo::rpc {
namespace {

// Serves tool calls, permission questions, review rollback, the shell list and plugin results over
// the shared app state. Handlers that touch that state lock it themselves, after reading their
// required params, and hold the lock until they return, except where a step must run unlocked.
// Running a tool is handed to the pipeline together with the state handle and the notifier,
// without a lock taken here. Pending permissions, plugin executions and session grants all live in
// the state's tool_calls, which is how a later request can answer or cancel what an earlier one
// left waiting.
Json tools_execute(RequestContext& ctx) {
  // The params are moved out, so ctx.params must not be read after this line.
  auto params = tools::read_execute_params(std::move(ctx.params));
  if (!params) throw RpcFailure(invalid_params(params.error()));
  return map_errors([&] { return tools::execute_tool_call(ctx.state, ctx.notify, std::move(*params)); }, tool_rpc_err);
}

// The built-in tools, then the scheduled-task tools.
Json tools_list(RequestContext&) {
  Json defs = tools::builtin_tool_defs();
  // Appending keeps the built-in tools first; the definitions are moved because the list is a
  // temporary.
  for (auto& d : scheduled::tools::definitions()) defs.push_back(std::move(d));
  return Json{{"tools", std::move(defs)}};
}

Json tools_abort(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  const std::string tool_call_id = require_str(ctx.params, "toolCallId");
  auto guard = ctx.state->lock();
  auto& calls = guard->tool_calls;
  // The three cancellations are separate statements on purpose: joined with || the first hit would
  // skip the rest, and a call can be waiting in more than one place.
  const bool prompt = calls.cancel_pending_permission(session_id, tool_call_id);
  const bool plugin = calls.abort_plugin_executions(session_id, tool_call_id);
  const auto bash = calls.abort_or_queue_bash(session_id, tool_call_id);
  const bool found = prompt || plugin || bash.aborted;
  // "found" means something was cancelled now, and "aborted" also counts a queued abort. If only
  // the shell abort was queued, the reply is found false, queued true, aborted true.
  return Json{{"ok", true}, {"found", found}, {"queued", bash.queued}, {"aborted", found || bash.queued}};
}

// A list of which only the text items count; none when nothing is left.
std::optional<std::vector<std::string>> plan_safe_actions_param(const Json& params) {
  // A missing member, a value that is not an array and a list without text all give none. For
  // example ["read", 3] gives one entry, "read", and [3] gives none.
  const Json* v = json::member(params, "planSafeActions");
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Reports the decision a tool call would get from the session's mode, permission mode, grants and
// paths. The lock is held from the mode lookup to the reply, so these inputs belong to one moment.
Json permissions_evaluate(RequestContext& ctx) {
  const std::string session_id = opt_str(ctx.params, "sessionId").value_or("");
  const std::string tool_name = opt_str(ctx.params, "toolName").value_or("");
  const auto declared_risk = opt_str(ctx.params, "declaredRisk");
  const auto plan_safe = plan_safe_actions_param(ctx.params);
  const Json* args_member = json::member(ctx.params, "args");
  // Missing args count as an empty object, so the path checks below have a value to work on.
  const Json args = args_member ? *args_member : Json::object();

  auto guard = ctx.state->lock();
  AppState& st = *guard;
  auto mode = map_errors([&] { return sessions::session_mode(st.db->conn(), session_id); });
  // A missing "sessionId" was turned into an empty text above, so it ends here too if no session
  // has that id.
  if (!mode) throw RpcFailure(1007, "session not found", "SESSION_NOT_FOUND");
  const std::string permission_mode = tools::effective_permission_mode(st, session_id, std::nullopt);
  const auto workspace =
      map_errors([&] { return tools::resolve_tool_workspace_for_call(st, session_id, args); }, tool_rpc_err);
  // Computed before the decision because it is one of its inputs; it is also reported on its own
  // in the reply.
  const bool external = tools::requires_external_path_permission(
      workspace, scratch::session_dir(st.data_dir, session_id), tool_name, args);
  const auto decision = tools::PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(
      session_id, tool_name, *mode, permission_mode, st.tool_calls.session_grants, declared_risk, plan_safe, external);
  const auto risk = tools::PermissionManager::tool_risk_with_declared(tool_name, declared_risk);
  // A null "decision" means the evaluation settled on nothing; the risk is still given.
  return Json{{"decision", decision ? Json(std::string(tools::decision_name(*decision))) : Json(nullptr)},
              {"risk", std::string(tools::risk_name(risk))},
              {"externalPathPermission", external}};
}

Json permissions_resolve(RequestContext& ctx) {
  const std::string request_id = require_str(ctx.params, "requestId");
  const auto decision = tools::decision_from_text(opt_str(ctx.params, "decision"));
  auto guard = ctx.state->lock();
  auto r = guard->tool_calls.resolve_permission(request_id, decision);
  if (!r) {
    // Only an unknown request gets code 1007; any other refusal becomes 1000, with the error text
    // as both message and code.
    if (r.error() == "NOT_FOUND") throw RpcFailure(1007, "NOT_FOUND", "NOT_FOUND");
    throw RpcFailure(1000, r.error(), r.error());
  }
  return Json{{"ok", true}};
}

Json permissions_pending(RequestContext& ctx) {
  const auto session_id = opt_str(ctx.params, "sessionId");
  auto guard = ctx.state->lock();
  return Json{{"requests", guard->tool_calls.permissions.pending_requests(session_id)}};
}

Json permissions_list_session_grants(RequestContext& ctx) {
  const std::string session_id = opt_str(ctx.params, "sessionId").value_or("");
  auto guard = ctx.state->lock();
  const auto& grants = guard->tool_calls.session_grants;
  auto it = grants.find(session_id);
  // Looks the session up with find so that asking never adds an entry; a session without grants
  // gets an empty list.
  return Json{{"grants", it == grants.end() ? Json::array() : Json(it->second)}};
}

Json permissions_clear_session_grants(RequestContext& ctx) {
  const std::string session_id = opt_str(ctx.params, "sessionId").value_or("");
  auto guard = ctx.state->lock();
  // The reply is ok whether or not the session had grants.
  guard->tool_calls.session_grants.erase(session_id);
  return Json{{"ok", true}};
}

// Restores the file behind a snapshot, then brings the cached hashes and the stored review state
// in line with it. The order is permit, state lock, restore, cache, stored state.
Json review_rollback(RequestContext& ctx) {
  const std::string session_id = require_str(ctx.params, "sessionId");
  const std::string snapshot_id = require_str(ctx.params, "snapshotId");
  // The session's mutation slot first, with the lock released (the order every Edit takes
  // them in), so a restore never interleaves with an Edit of the same session.
  auto [budget, stop] = [&] {
    // Copies out the budget and the stop token; the lock ends with this function, so the wait for
    // a permit below does not hold up other requests.
    auto guard = ctx.state->lock();
    return std::pair{guard->tool_budget, guard->shutdown_signal.token()};
  }();
  // Declared outside the if so that the permit lasts until the handler returns. It also comes
  // before the second guard, so the state lock is released first and the permit after it.
  std::optional<ToolPermit> permit;
  if (budget) {
    // Asks under the name "Edit" to share that tool's slot. The token is tied to the shutdown
    // signal, and a refusal ends the request before any file is touched.
    auto taken = budget->acquire(session_id, "Edit", stop.stop_token());
    if (!taken) throw RpcFailure(1000, taken.error().message(), std::string(ToolBudgetRefusal::kCode));
    permit.emplace(std::move(*taken));
  }

  auto guard = ctx.state->lock();
  AppState& st = *guard;
  const std::filesystem::path workspace =
      map_errors([&] { return tools::resolve_tool_workspace(st, session_id); }, tool_rpc_err);
  const review::RollbackOutcome outcome =
      map_errors([&] { return review::rollback_change(st.data_dir, session_id, snapshot_id, workspace); });
  // A repeated rollback runs these steps again, so a review state that an earlier call failed to
  // store can still be set. Any other outcome skips them and is returned as it is.
  if (outcome.status == "rolledBack" || outcome.status == "alreadyRolledBack") {
    // Keyed as Read keys the file: from the real path of the workspace.
    std::error_code ec;
    std::filesystem::path root = std::filesystem::weakly_canonical(workspace, ec);
    // If the real path cannot be worked out, the workspace path is used as given, so the
    // invalidation still runs.
    if (ec) root = workspace;
    if (st.hashlines) {
      // Drops what is remembered for the file in this session, since its content may no longer
      // match after the restore.
      st.hashlines->invalidate_path(session_id, tools::hashline::canonical_key(root / outcome.path));
    }
    map_errors([&] {
      return sessions::update_tool_review_state(*st.db, session_id, outcome.message_id, snapshot_id, "rolledBack");
    });
  }
  return outcome.to_json();
}

Json command_shells_list(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  return tools::command_shell_catalog(*guard).to_json();
}

Json plugins_resolve_execution(RequestContext& ctx) {
  const std::string execution_id = require_str(ctx.params, "executionId");
  // The sender is taken under the lock, which ends with this function, so the send below runs
  // without holding the state.
  auto sender = [&] {
    auto guard = ctx.state->lock();
    return guard->tool_calls.take_plugin_execution(execution_id);
  }();
  if (!sender) throw RpcFailure(1003, "unknown executionId", "NOT_FOUND");
  // The whole params object is passed on, "executionId" included.
  sender->send(ctx.params);  // a waiter that has gone away is no error
  return Json{{"ok", true}};
}

}  // namespace

// The handlers are private to this file, so a new one can be reached only after it is added here.
void register_tool_methods(MethodTable& t) {
  t.add("tools.execute", tools_execute);
  t.add("tools.list", tools_list);
  t.add("tools.abort", tools_abort);
  t.add("permissions.evaluate", permissions_evaluate);
  t.add("permissions.resolve", permissions_resolve);
  t.add("permissions.pending", permissions_pending);
  t.add("permissions.listSessionGrants", permissions_list_session_grants);
  t.add("permissions.clearSessionGrants", permissions_clear_session_grants);
  t.add("review.rollback", review_rollback);
  t.add("commandShells.list", command_shells_list);
  t.add("plugins.resolveExecution", plugins_resolve_execution);
}

}  // namespace kivo::rpc
