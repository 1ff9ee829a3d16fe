/*
 * Writes and reads the rows of task_runs. A run is inserted together with a stamp on its task,
 * closed later by an update that only touches a running row, and read back through one column list
 * that is decoded by position and then turned into JSON.
 */
#include "scheduled/runs.hpp"

#include <algorithm>

#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kivo::scheduled {
namespace {

// The order is a contract with run_from_row, which reads by index; a column added in the middle
// shifts the fields after it.
constexpr std::string_view kRunColumns =
    "SELECT id, task_id, session_id, status, error_code, started_at, ended_at FROM task_runs";

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

TaskRun run_from_row(const db::Statement& row) {
  TaskRun r;
  r.id = row.get_text(0);
  r.task_id = row.get_text(1);
  r.session_id = row.get_opt_text(2);
  r.status = row.get_text(3);
  r.error_code = row.get_opt_text(4);
  r.started_at = row.get_i64(5);
  r.ended_at = row.get_opt_i64(6);
  return r;
}

}  // namespace

Json TaskRun::to_json() const {
  return Json{{"id", id},
              {"taskId", task_id},
              {"sessionId", opt_text(session_id)},
              {"status", status},
              {"errorCode", opt_text(error_code)},
              {"startedAt", time::ms_to_ts(started_at)},
              {"endedAt", ended_at ? Json(time::ms_to_ts(*ended_at)) : Json(nullptr)}};
}

Json runs_to_json(const std::vector<TaskRun>& runs) {
  Json out = Json::array();
  for (const auto& r : runs) out.push_back(r.to_json());
  return out;
}

std::optional<std::string_view> finished_status(std::string_view word) {
  for (std::string_view s : {"completed", "error", "aborted"}) {
    // Hands back the literal rather than the argument, so the view outlives the caller's text.
    if (word == s) return s;
  }
  return std::nullopt;
}

std::string begin_run(db::Connection& conn, std::string_view task_id, const std::optional<std::string>& session_id) {
  return db::in_transaction(conn, [&] {
    // One instant serves both statements, so the task's last_run_at equals the run's started_at.
    const int64_t now = time::now_ms();
    conn.cached("UPDATE scheduled_tasks SET last_run_at = ?1, updated_at = ?1 WHERE id = ?2")
        ->bind_all(now, task_id)
        .exec();
    std::string id = uuid::new_v4();
    // No status is given, so the column's default supplies it; finish_run can only close the row
    // if that is 'running'.
    conn.cached("INSERT INTO task_runs (id, task_id, session_id, started_at) VALUES (?1, ?2, ?3, ?4)")
        ->bind_all(id, task_id, session_id, now)
        .exec();
    return id;
  });
}

bool finish_run(db::Connection& conn, std::string_view run_id, std::string_view status,
                const std::optional<std::string>& error_code) {
  const auto stored = finished_status(status);
  if (!stored) throw Error(std::string(kInvalidRunStatus));
  // The first report wins: a second one for the same id matches no row, and the stored status,
  // error code and end time stay.
  return conn.cached(
                 "UPDATE task_runs SET status = ?1, error_code = ?2, ended_at = ?3 WHERE id = ?4 AND status = 'running'")
             ->bind_all(*stored, error_code, time::now_ms(), run_id)
             .exec() > 0;
}

std::vector<TaskRun> list_runs(db::Connection& conn, const std::optional<std::string>& task_id, int64_t limit) {
  // A limit of 0 or -5 becomes 1 and 1000 becomes 200. SQLite would take a negative LIMIT as no
  // limit.
  limit = std::clamp<int64_t>(limit, 1, kMaxRunsListed);
  std::vector<TaskRun> out;
  if (task_id) {
    auto st = conn.cached(std::string(kRunColumns).append(" WHERE task_id = ?1 ORDER BY started_at DESC LIMIT ?2"));
    st->bind_all(*task_id, limit);
    while (st->step()) out.push_back(run_from_row(*st));
  } else {
    auto st = conn.cached(std::string(kRunColumns).append(" ORDER BY started_at DESC LIMIT ?1"));
    st->bind_all(limit);
    while (st->step()) out.push_back(run_from_row(*st));
  }
  return out;
}

}  // namespace kivo::scheduled
