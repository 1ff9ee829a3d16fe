/*
 * Selects a project's tasks by loading the whole task list and comparing canonical workspace
 * paths. The running check and the pause both go through that one filter, so they agree on what
 * belongs to the project.
 */
#include "scheduled/project.hpp"

#include "db/projects.hpp"
#include "scheduled/automation.hpp"
#include "support/time.hpp"

namespace kivo::scheduled::project {

std::vector<ScheduledTask> bound_tasks(db::Connection& conn, std::string_view path) {
  const auto target = db::canonical_project_path(path);
  // Two empty optionals compare equal, so without this return a path with no canonical form could
  // match a workspace that has none either.
  if (!target) return {};
  std::vector<ScheduledTask> out;
  for (auto& task : list_tasks(conn)) {
    if (task.workspace_path && db::canonical_project_path(*task.workspace_path) == target) {
      out.push_back(std::move(task));
    }
  }
  return out;
}

bool has_running_tasks(db::Connection& conn, std::string_view path) {
  for (const auto& task : bound_tasks(conn, path)) {
    if (automation::running(conn, task.id)) return true;
  }
  return false;
}

void pause(db::Connection& conn, std::string_view path) {
  const auto tasks = bound_tasks(conn, path);
  db::in_transaction(conn, [&] {
    for (const auto& task : tasks) {
      conn.cached("UPDATE scheduled_tasks SET enabled = 0, updated_at = ?1 WHERE id = ?2")
          ->bind_all(time::now_ms(), task.id)
          .exec();
    }
  });
}

}  // namespace kivo::scheduled::project
