#include "scheduled/project.hpp"

#include "db/projects.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kivo::scheduled::project {

std::vector<std::string> bound_task_ids(db::Connection& conn, std::string_view path) {
  const auto target = db::canonical_project_path(path);
  if (!target) return {};
  std::vector<std::string> out;
  // A repeated key keeps its last value; a config that does not read has no workspace.
  auto st = conn.cached("SELECT id, config_json FROM scheduled_tasks ORDER BY created_at DESC, id ASC");
  while (st->step()) {
    auto config = json::parse_keep_last(st->get_text(1));
    if (!config) continue;
    auto workspace = json::string_member(*config, "workspacePath");
    if (!workspace) continue;
    if (db::canonical_project_path(*workspace) == target) out.push_back(st->get_text(0));
  }
  return out;
}

bool has_running_tasks(db::Connection& conn, std::string_view path) {
  for (const auto& id : bound_task_ids(conn, path)) {
    auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM task_runs WHERE task_id = ?1 AND status = 'running')");
    st->bind(1, id);
    st->step();
    if (st->get_i64(0) != 0) return true;
  }
  return false;
}

void pause(db::Connection& conn, std::string_view path) {
  const auto ids = bound_task_ids(conn, path);
  db::in_transaction(conn, [&] {
    for (const auto& id : ids) {
      auto st = conn.cached("UPDATE scheduled_tasks SET enabled = 0, updated_at = ?1 WHERE id = ?2");
      st->bind_all(time::now_ms(), id).exec();
    }
  });
}

}  // namespace kivo::scheduled::project
