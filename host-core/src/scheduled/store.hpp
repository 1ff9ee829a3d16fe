#pragma once
// The scheduled task store: the rows of `scheduled_tasks` and the `ScheduledTask` record.
//
// A task is a prompt with a title, a cadence ("manual", "hourly", "daily", "weekly"), an
// enabled flag and a configuration document (`config_json`) that holds the session mode, the
// local-time schedule, the next run, the workspace and the execution settings of its runs.
// The store only records tasks; runs, due times and start-up rescheduling live beside it.
//
// Inputs are JSON objects; a key of the wrong type counts as absent, and a key holding null
// counts as present wherever only presence is asked. The config patch is the first present of
// "configJson", "config_json" and "config" (an object, or the JSON text of one). Callers hold
// the state lock; failures are kivo::Error with the system's texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "scheduled/schedule.hpp"
#include "support/json.hpp"

namespace kivo::scheduled {

inline constexpr std::string_view kDefaultTaskTitle = "Scheduled task";
inline constexpr size_t kMaxTaskTitleChars = 80;
inline constexpr std::string_view kDeleteRunningTask = "cannot delete a running task";

struct ScheduledTask {
  std::string id;
  std::string title;
  std::string prompt;
  std::string cadence;  // as stored
  std::string mode;     // "agent", "plan" or "goal"
  bool enabled = true;
  int64_t created_at = 0;  // Unix milliseconds
  int64_t updated_at = 0;
  std::optional<int64_t> last_run_at;
  std::optional<Schedule> schedule;
  std::optional<int64_t> next_run_at;
  std::optional<std::string> workspace_path;  // canonical as read
  std::optional<std::string> permission_mode;
  std::optional<std::string> provider_id;  // both or neither
  std::optional<std::string> model_id;
  std::optional<std::string> thinking_level;
  // Not written: whether the schedule's time was confirmed under a calendar cadence, and
  // whether the document names a workspace at all (null included).
  bool calendar_configured = false;
  bool workspace_configured = false;

  // Times as RFC 3339; the optional keys only when present, never null.
  Json to_json() const;
};

Json tasks_to_json(const std::vector<ScheduledTask>& tasks);

// Newest created first.
std::vector<ScheduledTask> list_tasks(db::Connection& conn);
std::optional<ScheduledTask> get_task(db::Connection& conn, std::string_view id);
// Fails with the configuration's refusal and then writes nothing.
ScheduledTask create_task(db::Connection& conn, const Json& input);
// None when the input has no text "id" or no task has it.
std::optional<ScheduledTask> update_task(db::Connection& conn, const Json& input);
// True when a row went; refuses a task with a running run with kDeleteRunningTask.
bool delete_task(db::Connection& conn, std::string_view id);
// Inserts the elements with a text "id" and "prompt" whose id is new, all in one transaction;
// returns how many were inserted. Existing tasks stay untouched.
int64_t import_tasks(db::Connection& conn, const Json& tasks);

// A task that arrives from another device. A new one is stored disabled with permission mode
// "ask" and its next run computed here; an existing one takes the incoming title, prompt,
// cadence, mode, schedule, workspace and model settings but keeps its local enabled state and
// permission mode.
enum class SyncedTaskOutcome { inserted, updated, skipped };
SyncedTaskOutcome apply_synced_task(db::Connection& conn, const Json& task);

// Support operations of the store, exposed for its tests.
std::string normalize_cadence(const Json* value);
// An object: a copy; a text holding exactly one JSON object: that object; else {}.
Json config_value(const Json* value);
Json config_json_value(std::string_view text);
std::string mode_from_config(const Json& config);
std::string task_mode(const Json& input);
// The document with "mode" set, as compact text.
std::string config_with_mode(Json config, std::string_view mode);

}  // namespace kivo::scheduled
