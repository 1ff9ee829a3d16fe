/*
 * Answers the scheduled.* calls by looking the name up in one table and handing the parameters to
 * the handler found there. Handlers own their copy of the parameters, and create() and update()
 * settle workspacePath in it before the store sees it. Starting a run has a fixed order: refuse if
 * one is running, claim the slot if automatic, create the session, then record the run, with the
 * session deleted again if that last step fails. Refusals are returned as values, while a thrown
 * Error becomes an internal error reply at the outer entry point.
 */
#include "scheduled/methods.hpp"

#include <algorithm>

#include "db/settings.hpp"
#include "rpc/errors.hpp"
#include "scheduled/automation.hpp"
#include "scheduled/runs.hpp"
#include "scheduled/schedule.hpp"
#include "scheduled/store.hpp"
#include "sessions/manage.hpp"
#include "sessions/records.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::scheduled {
namespace {

using rpc::invalid_params;
using rpc::JsonRpcError;
using rpc::rpc_err;

constexpr int64_t kDefaultRunsListed = 50;
constexpr std::string_view kCalendarUnconfirmed =
    "Confirm a calendar time and provide schedule when changing this task to Daily or Weekly";

bool has(const Json& params, std::string_view key) { return json::member(params, key) != nullptr; }

void erase_key(Json& params, std::string_view key) {
  if (params.is_object()) params.erase(std::string(key));
}

Json workspace_or_null(const std::optional<std::string>& workspace) {
  return workspace ? Json(*workspace) : Json(nullptr);
}

JsonRpcError task_not_found() { return rpc_err(1007, "task not found", "NOT_FOUND"); }

std::optional<JsonRpcError> validate_schedule_input(const Json& params) {
  const Json* value = json::member(params, "schedule");
  if (!value || value->is_null()) return std::nullopt;
  auto schedule = Schedule::from_json(*value);
  if (!schedule) return invalid_params(std::move(schedule.error()));
  if (auto ok = schedule->validate(); !ok) return invalid_params(std::move(ok.error()));
  // Only a blank prompt sent along with a schedule is refused; a missing one passes, so an update
  // can change the schedule alone.
  if (auto prompt = json::string_member(params, "prompt"); prompt && unicode::trim_whitespace(*prompt).empty()) {
    return invalid_params("prompt required");
  }
  return std::nullopt;
}

// Runs before any store call. automation::configure() makes the same checks but throws, and a
// thrown Error would reach the caller as an internal error instead of invalid params.
std::optional<JsonRpcError> validate_task_input(const Json& params) {
  if (auto e = validate_schedule_input(params)) return e;
  if (auto ok = automation::validate_execution_input(params); !ok) return invalid_params(std::move(ok.error()));
  return std::nullopt;
}

MethodResult create(AppState& state, Json params, const std::optional<std::string>& workspace,
                    WorkspacePolicy policy) {
  if (auto e = validate_task_input(params)) return std::unexpected(std::move(*e));
  // Must come before the fill below: with "/a" in the parameters and "/b" as the workspace
  // argument, dropping "/a" first is what lets "/b" in.
  if (policy == WorkspacePolicy::restricted) erase_key(params, "workspacePath");
  if (has(params, "schedule") && !has(params, "workspacePath")) params["workspacePath"] = workspace_or_null(workspace);
  auto task = create_task(state.db->conn(), params);
  return Json{{"task", task.to_json()}};
}

MethodResult update(AppState& state, Json params, const std::optional<std::string>& workspace,
                    WorkspacePolicy policy) {
  if (auto e = validate_task_input(params)) return std::unexpected(std::move(*e));
  auto& conn = state.db->conn();
  const std::string id = json::string_member(params, "id").value_or("");
  // Changing the cadence alone to daily or weekly is refused while the stored schedule lacks the
  // calendar flag. Sending a schedule along passes this test, and automation::configure() then
  // sets the flag. A task with no schedule, or an unknown id, goes on to the store.
  if (auto cadence = json::string_member(params, "cadence");
      cadence && (*cadence == "daily" || *cadence == "weekly") && !has(params, "schedule")) {
    auto task = get_task(conn, id);
    if (task && task->schedule && !task->calendar_configured) return std::unexpected(invalid_params(std::string(kCalendarUnconfirmed)));
  }
  // A new schedule settles the workspace here unless a default-policy caller named one. For
  // example, a task bound to "/a" that gets a new schedule keeps "/a" even if the workspace
  // argument is "/b".
  if (has(params, "schedule") && !(policy == WorkspacePolicy::default_policy && has(params, "workspacePath"))) {
    auto task = get_task(conn, id);
    if (task && !task->workspace_configured && !task->schedule) {
      // The task's first schedule binds it to the workspace of the moment.
      params["workspacePath"] = workspace_or_null(workspace);
    } else {
      erase_key(params, "workspacePath");
    }
  }
  auto task = update_task(conn, params);
  if (!task) return std::unexpected(task_not_found());
  return Json{{"task", task->to_json()}};
}

MethodResult run(AppState& state, const Json& params) {
  if (const Json* a = json::member(params, "automatic"); a && !a->is_boolean()) {
    return std::unexpected(invalid_params("automatic must be a boolean"));
  }
  const auto id = json::string_member(params, "id");
  if (!id) return std::unexpected(invalid_params("id required"));
  auto& conn = state.db->conn();
  auto task = get_task(conn, *id);
  if (!task) return std::unexpected(task_not_found());
  const bool automatic = json::bool_member(params, "automatic").value_or(false);
  const int64_t now = time::now_ms();
  // Tested before due(), which would reschedule a running task and leave it to be reported only as
  // not due.
  if (automation::running(conn, *id)) {
    return std::unexpected(rpc_err(1002, "task is already running", "SCHEDULE_ALREADY_RUNNING"));
  }
  if (automatic) {
    const auto not_due = [] { return rpc_err(1002, "task is no longer due", "SCHEDULE_NOT_DUE"); };
    if (!task->enabled) return std::unexpected(not_due());
    // The poll and the claim are separate calls, so the task may have been changed, missed or
    // taken in between; due() decides again. It may also reschedule other tasks on the way.
    const auto ids = automation::due(conn, now);
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) return std::unexpected(not_due());
    // Claimed: the next poll no longer lists the task.
    automation::reschedule(conn, *id, now);
  }
  // Comes after the claim, so an automatic run of such a task uses up its slot and is not offered
  // again at the next poll.
  if (sessions::is_contract_mode(task->mode)) return std::unexpected(rpc::plan_rpc_err("PLAN_REQUIRES_INTERACTIVE_SESSION"));

  const Json settings = db::get_setting(conn, db::kAppSettingsKey).value_or(Json::object());
  sessions::CreateSessionOptions o;
  o.title = task->title;
  o.mode = "agent";
  o.provider_id = task->provider_id ? task->provider_id : json::string_member(settings, "defaultProviderId");
  o.model_id = task->model_id ? task->model_id : json::string_member(settings, "defaultModelId");
  // A task with a workspace setting or a schedule uses its own path even when that is empty; only
  // other tasks follow the host's workspace.
  if (task->workspace_configured || task->schedule) {
    o.project_path = task->workspace_path;
  } else if (auto ws = state.workspace.get()) {
    o.project_path = ws->path;
  }
  o.thinking_level = task->thinking_level;
  // A run nobody watches asks before every tool that needs permission.
  o.permission_mode = task->permission_mode ? task->permission_mode
                      : automatic           ? std::optional<std::string>("ask")
                                            : std::nullopt;
  const auto session = sessions::create_session_with_options(conn, o);

  std::string run_id;
  try {
    run_id = begin_run(conn, *id, session.id);
  } catch (const Error& e) {
    // The session had to exist first because the run record needs its id; without a run it would
    // be left over, so it is removed. The inner catch keeps a second failure from replacing the
    // first, which is returned below.
    try {
      sessions::delete_session(*state.db, session.id);
    } catch (const Error&) {
      // The run's failure is the answer; a leftover session is the lesser harm.
    }
    return std::unexpected(rpc::internal_err(e));
  }
  // The first copy predates the reschedule, so the task is read again; if it can't be found, the
  // first copy still serves.
  if (auto again = get_task(conn, *id)) task = std::move(again);
  return Json{{"prompt", task->prompt}, {"runId", run_id}, {"sessionId", session.id}, {"task", task->to_json()}};
}

MethodResult finish(AppState& state, const Json& params) {
  const auto run_id = json::string_member(params, "runId");
  if (!run_id) return std::unexpected(invalid_params("runId required"));
  // A missing status means completed; the check that follows refuses other texts before
  // finish_run() is called.
  const std::string status = json::string_member(params, "status").value_or("completed");
  if (!finished_status(status)) return std::unexpected(invalid_params(std::string(kInvalidRunStatus)));
  const bool ok = finish_run(state.db->conn(), *run_id, status, json::string_member(params, "errorCode"));
  return Json{{"ok", ok}};
}

using Route = MethodResult (*)(AppState&, Json, const std::optional<std::string>&, WorkspacePolicy);

MethodResult list_method(AppState& state, Json, const std::optional<std::string>&, WorkspacePolicy) {
  return Json{{"tasks", tasks_to_json(list_tasks(state.db->conn()))}};
}

MethodResult delete_method(AppState& state, Json params, const std::optional<std::string>&, WorkspacePolicy) {
  const auto id = json::string_member(params, "id");
  if (!id) return std::unexpected(invalid_params("id required"));
  return Json{{"ok", delete_task(state.db->conn(), *id)}};
}

MethodResult import_method(AppState& state, Json params, const std::optional<std::string>&, WorkspacePolicy) {
  const Json* tasks = json::member(params, "tasks");
  // Tasks that are missing or not an array count as zero imported, not as an error.
  return Json{{"imported", tasks && tasks->is_array() ? import_tasks(state.db->conn(), *tasks) : 0}};
}

// Listing an id does not claim it: it can come back at the next poll until run() or the grace
// limit moves its next run. The call can write, because due() reschedules missed slots.
MethodResult due_method(AppState& state, Json, const std::optional<std::string>&, WorkspacePolicy) {
  Json ids = Json::array();
  for (auto& id : automation::due(state.db->conn(), time::now_ms())) ids.push_back(std::move(id));
  return Json{{"ids", std::move(ids)}};
}

MethodResult list_runs_method(AppState& state, Json params, const std::optional<std::string>&, WorkspacePolicy) {
  const auto limit = json::i64_member(params, "limit").value_or(kDefaultRunsListed);
  return Json{{"runs", runs_to_json(list_runs(state.db->conn(), json::string_member(params, "taskId"), limit))}};
}

struct Method {
  std::string_view name;
  Route route;
};

// The one list of methods: dispatch() and method_names() both read it, so a new row is served and
// announced together. The lambdas fit run() and finish(), which need no workspace, to the Route
// signature.
constexpr Method kMethods[] = {
    {"scheduled.list", list_method},
    {"scheduled.create", create},
    {"scheduled.update", update},
    {"scheduled.delete", delete_method},
    {"scheduled.import", import_method},
    {"scheduled.due", due_method},
    {"scheduled.run",
     [](AppState& s, Json p, const std::optional<std::string>&, WorkspacePolicy) { return run(s, p); }},
    {"scheduled.listRuns", list_runs_method},
    {"scheduled.finishRun",
     [](AppState& s, Json p, const std::optional<std::string>&, WorkspacePolicy) { return finish(s, p); }},
};

MethodResult dispatch(AppState& state, std::string_view method, Json params,
                      const std::optional<std::string>& workspace, WorkspacePolicy policy) {
  for (const auto& m : kMethods) {
    if (m.name == method) return m.route(state, std::move(params), workspace, policy);
  }
  return std::unexpected(rpc_err(1007, "unknown scheduled method", "NOT_FOUND"));
}

}  // namespace

std::vector<std::string> method_names() {
  std::vector<std::string> out;
  for (const auto& m : kMethods) out.emplace_back(m.name);
  return out;
}

MethodResult handle(AppState& state, std::string_view method, Json params) {
  std::optional<std::string> workspace;
  if (auto ws = state.workspace.get()) workspace = ws->path;
  return handle_with_workspace_policy(state, method, std::move(params), workspace, WorkspacePolicy::default_policy);
}

MethodResult handle_with_workspace_policy(AppState& state, std::string_view method, Json params,
                                          const std::optional<std::string>& workspace, WorkspacePolicy policy) {
  try {
    // Only Error is turned into a reply here; other exception types go on to the caller.
    return dispatch(state, method, std::move(params), workspace, policy);
  } catch (const Error& e) {
    // Store, automation, settings and session failures carry their own text.
    return std::unexpected(rpc::internal_err(e));
  }
}

}  // namespace kivo::scheduled
