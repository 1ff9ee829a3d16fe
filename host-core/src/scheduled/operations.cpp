/*
 * Creates, changes and deletes tasks and starts their runs, with results that carry no numeric
 * error codes. Bad input and unmet conditions come back as a Refusal, while an Error thrown by the
 * calls below is let through, so callers must handle both. create() and update() validate the
 * parameters, then settle workspacePath, then call the store. start_run() writes in steps: it may
 * move the task's next run, then creates a session, then a run record, and it undoes only the
 * session when the record fails.
 */
#include "scheduled/operations.hpp"

#include <algorithm>

#include "db/settings.hpp"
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

constexpr std::string_view kCalendarUnconfirmed =
    "Confirm a calendar time and provide schedule when changing this task to Daily or Weekly";

// A key holding null counts as present, so an explicit null workspacePath is kept apart from a
// missing one.
bool has(const Json& params, std::string_view key) { return json::member(params, key) != nullptr; }

void erase_key(Json& params, std::string_view key) {
  if (params.is_object()) params.erase(std::string(key));
}

Json workspace_or_null(const std::optional<std::string>& workspace) {
  return workspace ? Json(*workspace) : Json(nullptr);
}

Refusal invalid_params(std::string message) { return {"INVALID_PARAMS", std::move(message)}; }
Refusal task_not_found() { return {"NOT_FOUND", "task not found"}; }

// An empty result means the input passed. A null schedule needs no checks, not even of the prompt.
std::optional<Refusal> validate_schedule_input(const Json& params) {
  const Json* value = json::member(params, "schedule");
  if (!value || value->is_null()) return std::nullopt;
  auto schedule = Schedule::from_json(*value);
  if (!schedule) return invalid_params(std::move(schedule.error()));
  if (auto ok = schedule->validate(); !ok) return invalid_params(std::move(ok.error()));
  if (auto prompt = json::string_member(params, "prompt"); prompt && unicode::trim_whitespace(*prompt).empty()) {
    return invalid_params("prompt required");
  }
  return std::nullopt;
}

std::optional<Refusal> validate_task_input(const Json& params) {
  if (auto e = validate_schedule_input(params)) return e;
  // Gives a bad setting as INVALID_PARAMS; left to automation::configure() it would be thrown as
  // an Error.
  if (auto ok = automation::validate_execution_input(params); !ok) return invalid_params(std::move(ok.error()));
  return std::nullopt;
}

}  // namespace

OperationResult create(AppState& state, Json params, const std::optional<std::string>& workspace, WorkspacePolicy policy) {
  if (auto e = validate_task_input(params)) return std::unexpected(std::move(*e));
  if (policy == WorkspacePolicy::restricted) erase_key(params, "workspacePath");
  // A null is written when there is no workspace, so the key is present whenever the input has a
  // schedule.
  if (has(params, "schedule") && !has(params, "workspacePath")) params["workspacePath"] = workspace_or_null(workspace);
  auto task = create_task(state.db->conn(), params);
  return Json{{"task", task.to_json()}};
}

OperationResult update(AppState& state, Json params, const std::optional<std::string>& workspace, WorkspacePolicy policy) {
  if (auto e = validate_task_input(params)) return std::unexpected(std::move(*e));
  auto& conn = state.db->conn();
  const std::string id = json::string_member(params, "id").value_or("");
  if (auto cadence = json::string_member(params, "cadence");
      cadence && (*cadence == "daily" || *cadence == "weekly") && !has(params, "schedule")) {
    auto task = get_task(conn, id);
    // Reached for {"cadence": "daily"} alone on a task whose schedule was set under another
    // cadence: the flag becomes true only when a schedule arrives together with a daily or weekly
    // cadence.
    if (task && task->schedule && !task->calendar_configured) return std::unexpected(invalid_params(std::string(kCalendarUnconfirmed)));
  }
  // A default-policy path given with the schedule is kept. Otherwise a task that has neither
  // workspace nor schedule takes the workspace argument, and a task that has either keeps what it
  // has.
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

OperationResult remove(AppState& state, const Json& params) {
  const auto id = json::string_member(params, "id");
  if (!id) return std::unexpected(invalid_params("id required"));
  return Json{{"ok", delete_task(state.db->conn(), *id)}};
}

OperationResult start_run(AppState& state, std::string_view id, bool automatic) {
  auto& conn = state.db->conn();
  auto task = get_task(conn, id);
  if (!task) return std::unexpected(task_not_found());
  const int64_t now = time::now_ms();
  if (automation::running(conn, id)) {
    return std::unexpected(Refusal{"SCHEDULE_ALREADY_RUNNING", "task is already running"});
  }
  if (automatic) {
    const auto not_due = [] { return Refusal{"SCHEDULE_NOT_DUE", "task is no longer due"}; };
    if (!task->enabled) return std::unexpected(not_due());
    const auto ids = automation::due(conn, now);
    // A task more than 90 s late is missing from the list, and due() has already given it a new
    // next run.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return std::unexpected(not_due());
    // Claimed: the next poll no longer lists the task.
    automation::reschedule(conn, id, now);
  }
  if (sessions::is_contract_mode(task->mode)) {
    return std::unexpected(Refusal{"PLAN_REQUIRES_INTERACTIVE_SESSION", "PLAN_REQUIRES_INTERACTIVE_SESSION"});
  }

  const Json settings = db::get_setting(conn, db::kAppSettingsKey).value_or(Json::object());
  sessions::CreateSessionOptions o;
  o.title = task->title;
  // The session uses the agent mode whatever the task's own mode is; that one matters only for the
  // check above.
  o.mode = "agent";
  o.provider_id = task->provider_id ? task->provider_id : json::string_member(settings, "defaultProviderId");
  o.model_id = task->model_id ? task->model_id : json::string_member(settings, "defaultModelId");
  // A null workspace on such a task stands, and the host's current one does not replace it.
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
    run_id = begin_run(conn, id, session.id);
  } catch (const Error&) {
    try {
      sessions::delete_session(*state.db, session.id);
    } catch (const Error&) {
      // The run's failure is the answer; a leftover session is the lesser harm.
    }
    // The inner catch has ended, so this rethrows the error of begin_run(), not that of the
    // deletion.
    throw;
  }
  // An automatic claim has changed the stored next run since the first read.
  if (auto again = get_task(conn, id)) task = std::move(again);
  return Json{{"prompt", task->prompt}, {"runId", run_id}, {"sessionId", session.id}, {"task", task->to_json()}};
}

}  // namespace kivo::scheduled
