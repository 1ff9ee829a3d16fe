#pragma once
// Executions of approved plans: an approval queues one, the interface lists the queued ones,
// claims one (queued to running) and reports its end (completed or interrupted). The host
// runs no plan itself; it keeps the state, guarded against stale updates by the row's version.
// These operations do not run the expiry sweep.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "plans/model.hpp"

namespace kivo::plans {

// "PLAN_EXECUTION_NOT_FOUND", or "PLAN_EXECUTION_STALE" unless it is queued.
PlanExecution claim_execution(db::Connection& conn, std::string_view execution_id);

// `status` is "completed" or "interrupted" ("PLAN_EXECUTION_STATUS_INVALID" otherwise, before
// anything is read); an interrupted one keeps `error_code` (default
// "PLAN_EXECUTION_INTERRUPTED"). Finishing again with the same status answers the execution
// unchanged; with the other, "PLAN_EXECUTION_CONFLICT".
PlanExecution finish_execution(db::Connection& conn, std::string_view execution_id, std::string_view status,
                               const std::optional<std::string>& error_code);

// Queued executions of the session (of all sessions without one), oldest plan first.
std::vector<PlanExecution> queued_executions(db::Connection& conn, const std::optional<std::string>& session_id);

}  // namespace kivo::plans
