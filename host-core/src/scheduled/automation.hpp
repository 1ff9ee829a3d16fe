#pragma once
// Task automation: the next run time of every task, which tasks are due, and how a task
// input's schedule, workspace and execution settings enter its configuration document.
//
// The host has no timer for tasks: the interface polls for due tasks and claims each with a
// run. A task stays due for 90 s after its next run time; later than that the run was missed
// and the task is rescheduled instead. Start-up reschedules every task with a schedule, so
// runs missed while the host was down are never caught up. Callers hold the state lock;
// failures are kivo::Error with plain texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::scheduled::automation {

inline constexpr int64_t kDueGraceMs = 90'000;
inline constexpr size_t kMaxModelIdChars = 256;

inline constexpr std::string_view kInvalidThinkingLevel =
    "thinkingLevel must be a supported session thinking level or null";
inline constexpr std::string_view kInvalidPermissionMode = "permissionMode must be ask, accept-edits, auto, or null";
inline constexpr std::string_view kInvalidModelPair =
    "providerId and modelId must be nonempty strings together, or both null";
inline constexpr std::string_view kInvalidWorkspacePath = "workspacePath must be a string or null";

// "ask", "accept-edits" and "auto", exactly.
bool is_task_permission_mode(std::string_view text);

// The execution settings of an input: thinkingLevel, permissionMode, providerId with modelId.
std::expected<void, std::string> validate_execution_input(const Json& input);
// Copies the execution settings the input carries into the document; null removes them.
void configure_execution(Json& config, const Json& input);
// Execution settings, schedule and workspace of the input into the document, and a fresh
// nextRunAt when the input touches schedule, cadence or enabled. `cadence` is the task's
// cadence after the change. A refusal may leave the document partly changed.
void configure(Json& config, const Json& input, std::string_view cadence, int64_t now_ms);

// Stores the next run computed from `now`; a missing task is left alone.
void reschedule(db::Connection& conn, std::string_view id, int64_t now_ms);
// Ids of the tasks due at `now`, newest created first; reschedules on the way the tasks that
// missed their run or still have one running.
std::vector<std::string> due(db::Connection& conn, int64_t now_ms);
// Start-up: reschedules every task that has a schedule, from the time of each.
void recover(db::Connection& conn);
// Whether the task has a run with status 'running'.
bool running(db::Connection& conn, std::string_view id);

}  // namespace kivo::scheduled::automation
