#pragma once
// Task runs: the rows of `task_runs`, one for each execution of a scheduled task.
//
// A run is born 'running' with the session the interface drives for it and ends exactly once,
// as 'completed', 'error' or 'aborted'; the end is a guarded update, so a second report, or a
// report after start-up maintenance aborted the run, changes nothing. The host never executes
// a run itself. Callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::scheduled {

inline constexpr std::string_view kInvalidRunStatus = "status must be completed, error, or aborted";
inline constexpr int64_t kMaxRunsListed = 200;

struct TaskRun {
  std::string id;
  std::string task_id;
  std::optional<std::string> session_id;
  std::string status;
  std::optional<std::string> error_code;
  int64_t started_at = 0;  // Unix milliseconds
  std::optional<int64_t> ended_at;

  // All seven keys; absent values are null, times RFC 3339.
  Json to_json() const;
};

Json runs_to_json(const std::vector<TaskRun>& runs);

// The status a run may end with: the word itself for "completed", "error" and "aborted"
// (exact case), none for any other.
std::optional<std::string_view> finished_status(std::string_view word);

// Records a running run and the task's last run time together; an unknown task or session
// fails on its foreign key and writes nothing. Returns the run's id.
std::string begin_run(db::Connection& conn, std::string_view task_id, const std::optional<std::string>& session_id);
// Ends a running run; false when no running run has the id. An unknown status word fails
// with kInvalidRunStatus.
bool finish_run(db::Connection& conn, std::string_view run_id, std::string_view status,
                const std::optional<std::string>& error_code);
// Newest first, of one task or of all; the limit is kept within 1..200.
std::vector<TaskRun> list_runs(db::Connection& conn, const std::optional<std::string>& task_id, int64_t limit);

}  // namespace kivo::scheduled
