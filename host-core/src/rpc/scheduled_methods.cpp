// scheduled.*: list, create, update, delete and import tasks, tell which are due, start a run
// and finish it, and list past runs. The task changes and the start of a run are the engine's
// (scheduled/operations, shared with the agent's task tools); reading the store is done here.
#include "rpc/scheduled_methods.hpp"

#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "scheduled/automation.hpp"
#include "scheduled/operations.hpp"
#include "scheduled/runs.hpp"
#include "scheduled/store.hpp"
#include "support/time.hpp"

namespace kivo::rpc::scheduled_methods {
namespace {

using scheduled::OperationResult;
using scheduled::WorkspacePolicy;

// Stands in only when the request gives no usable limit. A given limit is not clamped here: 500
// reaches list_runs as 500.
constexpr int64_t kDefaultRunsListed = 50;

using Route = OperationResult (*)(AppState&, Json, const std::optional<std::string>&);

// Builds the refusal that a route returns as a value; handle later turns its code and message into
// the RPC error.
scheduled::Refusal invalid(std::string message) { return {"INVALID_PARAMS", std::move(message)}; }

// Parameters and workspace go unnamed because listing needs neither, but the signature must match
// Route to fit in the method table.
OperationResult list_method(AppState& state, Json, const std::optional<std::string>&) {
  return Json{{"tasks", scheduled::tasks_to_json(scheduled::list_tasks(state.db->conn()))}};
}

OperationResult create_method(AppState& state, Json params, const std::optional<std::string>& workspace) {
  // Only create and update use the workspace path and a policy; the other routes ignore the path
  // they are given.
  return scheduled::create(state, std::move(params), workspace, WorkspacePolicy::default_policy);
}

OperationResult update_method(AppState& state, Json params, const std::optional<std::string>& workspace) {
  return scheduled::update(state, std::move(params), workspace, WorkspacePolicy::default_policy);
}

OperationResult delete_method(AppState& state, Json params, const std::optional<std::string>&) {
  return scheduled::remove(state, params);
}

OperationResult import_method(AppState& state, Json params, const std::optional<std::string>&) {
  // The pointer refers into params, which this function owns, so it stays valid through the
  // import. A missing or non-array "tasks" is not refused: the answer is {"imported": 0}.
  const Json* tasks = json::member(params, "tasks");
  return Json{{"imported", tasks && tasks->is_array() ? scheduled::import_tasks(state.db->conn(), *tasks) : 0}};
}

OperationResult due_method(AppState& state, Json, const std::optional<std::string>&) {
  Json ids = Json::array();
  // Due tasks are only named here, measured against a single reading of the clock; starting one
  // takes a separate scheduled.run with its id.
  for (auto& id : scheduled::automation::due(state.db->conn(), time::now_ms())) ids.push_back(std::move(id));
  return Json{{"ids", std::move(ids)}};
}

OperationResult run_method(AppState& state, Json params, const std::optional<std::string>&) {
  // A wrong type is refused outright, so "automatic": "true" as a string cannot slip through as a
  // manual run. After this check the value_or(false) below serves only a request that leaves the
  // member out.
  if (const Json* a = json::member(params, "automatic"); a && !a->is_boolean()) {
    return std::unexpected(invalid("automatic must be a boolean"));
  }
  const auto id = json::string_member(params, "id");
  if (!id) return std::unexpected(invalid("id required"));
  return scheduled::start_run(state, *id, json::bool_member(params, "automatic").value_or(false));
}

OperationResult list_runs_method(AppState& state, Json params, const std::optional<std::string>&) {
  const auto limit = json::i64_member(params, "limit").value_or(kDefaultRunsListed);
  return Json{{"runs", scheduled::runs_to_json(
                           scheduled::list_runs(state.db->conn(), json::string_member(params, "taskId"), limit))}};
}

OperationResult finish_run_method(AppState& state, Json params, const std::optional<std::string>&) {
  const auto run_id = json::string_member(params, "runId");
  if (!run_id) return std::unexpected(invalid("runId required"));
  // The default is applied before the check, so a missing status finishes the run as "completed",
  // while a given one has to pass finished_status before the store is touched.
  const std::string status = json::string_member(params, "status").value_or("completed");
  if (!scheduled::finished_status(status)) return std::unexpected(invalid(std::string(scheduled::kInvalidRunStatus)));
  // errorCode is handed over whatever the status is. A false result is returned as "ok": false in
  // a normal answer, not as a refusal.
  const bool ok = scheduled::finish_run(state.db->conn(), *run_id, status, json::string_member(params, "errorCode"));
  return Json{{"ok", ok}};
}

struct Method {
  std::string_view name;
  Route route;
};

// Both handle and method_names read this table, so one new row makes a method served and listed at
// once.
constexpr Method kMethods[] = {
    {"scheduled.list", list_method},
    {"scheduled.create", create_method},
    {"scheduled.update", update_method},
    {"scheduled.delete", delete_method},
    {"scheduled.import", import_method},
    {"scheduled.due", due_method},
    {"scheduled.run", run_method},
    {"scheduled.listRuns", list_runs_method},
    {"scheduled.finishRun", finish_run_method},
};

Json scheduled_delegate(RequestContext& ctx) {
  // The guard lives until the function returns, so the whole route runs under it. Failures come
  // back from handle as values and become exceptions only here, for the dispatcher.
  auto guard = ctx.state->lock();
  auto result = handle(*guard, ctx.method, std::move(ctx.params));
  if (!result) throw RpcFailure(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

std::expected<Json, JsonRpcError> handle(AppState& state, std::string_view method, Json params) {
  // Stays empty when the host has no workspace open; otherwise it holds a copy of the path, which
  // the routes take by const reference.
  std::optional<std::string> workspace;
  if (auto ws = state.workspace.get()) workspace = ws->path;
  for (const auto& m : kMethods) {
    if (m.name != method) continue;
    try {
      // Moving params inside a loop works because the body runs only for the matching name and
      // each way out of it leaves the function, so no later pass sees the emptied value. A refusal
      // becomes scheduled_rpc_err, while a thrown Error becomes an internal error below.
      auto outcome = m.route(state, std::move(params), workspace);
      if (!outcome) return std::unexpected(scheduled_rpc_err(outcome.error().code, std::move(outcome.error().message)));
      return std::move(*outcome);
    } catch (const Error& e) {
      // Store, automation, settings and session failures carry their own text.
      return std::unexpected(internal_err(e));
    }
  }
  // The dispatcher routes by prefix alone, so a name such as "scheduled.foo" does get this far and
  // is answered here.
  return std::unexpected(rpc_err(1007, "unknown scheduled method", "NOT_FOUND"));
}

std::vector<std::string> method_names() {
  std::vector<std::string> out;
  for (const auto& m : kMethods) out.emplace_back(m.name);
  return out;
}

}  // namespace kivo::rpc::scheduled_methods

namespace kivo::rpc {

void register_scheduled_methods(MethodTable& t) {
  // Registering the prefix once means that new rows in the table need no change here.
  t.add_prefix("scheduled.", scheduled_methods::scheduled_delegate, scheduled_methods::method_names);
}

}  // namespace kivo::rpc
