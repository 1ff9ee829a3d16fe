// workspace.* and projects.*: the current workspace and the list of projects.
#include <filesystem>

#include "db/kv.hpp"
#include "db/project_groups.hpp"
#include "db/project_memory.hpp"
#include "db/projects.hpp"
#include "db/settings.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/params.hpp"
#include "scheduled/project.hpp"
#include "sessions/manage.hpp"
#include "sessions/removal.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "tools/hashline/store.hpp"

namespace kivo::rpc {
namespace {

constexpr std::string_view kProjectMethodsLog = "kivo_desktop_host_core::rpc";

// Having no current workspace is answered as null and is not a failure.
Json workspace_get(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  auto ws = guard->workspace.get();
  return Json{{"workspace", ws ? ws->to_json() : Json(nullptr)}};
}

Json workspace_set(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  // Refused before anything changes: a blank folder cannot become a project.
  if (unicode::trim_whitespace(path).empty()) throw RpcFailure(invalid_params("path required"));
  auto guard = ctx.state->lock();
  // First, so that no line tag seen in the previous workspace stays valid.
  if (guard->hashlines) guard->hashlines->drop_all();
  // From here on ws.path is used in place of the text sent, so the project row matches the
  // workspace as it was set. If set throws, nothing has been written to the database yet.
  const ProjectWorkspace ws = guard->workspace.set(std::filesystem::path(path));
  auto& conn = guard->db->conn();
  const int64_t id = db::ensure_project(conn, ws.path, true);
  // Stores which project is current; workspace_clear deletes this same key, so the two must stay
  // in step.
  db::kv_set(conn, db::kAppNamespace, db::kCurrentProjectKey, Json(id));
  return Json{{"workspace", ws.to_json()}};
}

// Forgets only which workspace is current; the project row stays and is still listed. The line
// tags are dropped first, as in workspace_set.
Json workspace_clear(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  if (guard->hashlines) guard->hashlines->drop_all();
  guard->workspace.clear();
  db::kv_delete(guard->db->conn(), db::kAppNamespace, db::kCurrentProjectKey);
  return Json{{"ok", true}};
}

Json projects_list(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  Json list = Json::array();
  for (const auto& p : db::list_projects(guard->db->conn())) list.push_back(p.to_json());
  return Json{{"projects", std::move(list)}};
}

// Adds a project without making it the current workspace, unlike workspace_set.
Json projects_create(RequestContext& ctx) {
  const std::string path = require_str(ctx.params, "path");
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  int64_t id = 0;
  // The try covers only ensure_project, whose failure is blamed on the path sent. A failure of the
  // read below is not turned into invalid params.
  try {
    id = db::ensure_project(conn, path, false);
  } catch (const Error& e) {
    throw RpcFailure(invalid_params(e.message()));
  }
  // ensure_project gives only an id, so the row is read back for the answer; both run under one
  // lock, and a missing row is therefore an internal error.
  auto project = db::get_project(conn, id);
  if (!project) throw RpcFailure(internal_err("project disappeared after creation"));
  return Json{{"project", project->to_json()}};
}

// Every check runs before anything is deleted, and the deletes commit together, so a refused
// or failed removal leaves the project, its group, memory, tasks and sessions as they were.
Json projects_remove(RequestContext& ctx) {
  const std::string raw = require_str(ctx.params, "path");
  const auto canonical = db::canonical_project_path(raw);
  if (!canonical) throw RpcFailure(invalid_params("path required"));
  // Every lookup and delete below uses this canonical form, so that the checks and the deletes
  // concern the same project.
  const std::string& path = *canonical;

  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  if (scheduled::project::has_running_tasks(conn, path)) {
    throw RpcFailure(1008, "project has running scheduled tasks", "CONFLICT");
  }
  const auto group = db::stored_project_group_for_path(conn, path);
  // A group with one root is deleted along with the project; with two or more roots the removal is
  // refused, because the group still covers other folders.
  if (group && group->roots.size() >= 2) {
    throw RpcFailure(invalid_params(
        "project belongs to a multi-folder project group; remove the folder from the group first"));
  }
  // Collected once, and used both for the running check and for the deletes. The lock is held
  // throughout, so the list checked is the list deleted.
  const auto session_ids = db::project_session_ids(conn, path);
  for (const auto& id : session_ids) {
    if (sessions::session_has_running_turn(conn, id)) {
      throw RpcFailure(1008, "project has running sessions", "CONFLICT");
    }
  }

  int64_t sessions_removed = 0;
  bool removed = false;
  std::vector<std::string> deleted;
  db::in_transaction(conn, [&] {
    if (group) db::delete_project_group_record(conn, group->id);
    scheduled::project::pause(conn, path);
    for (const auto& id : session_ids) {
      // Only rows that were really deleted are noted: with three ids and one returning false, two
      // sessions are cleaned up below and sessionsRemoved is 2.
      if (sessions::delete_session_row(conn, id)) deleted.push_back(id);
    }
    removed = db::delete_project(conn, path);
    db::delete_project_memory(conn, path);
  });
  sessions_removed = static_cast<int64_t>(deleted.size());
  // Done after the transaction, so that a rollback cannot leave a session that still exists
  // without its side data.
  for (const auto& id : deleted) drop_session_side_data(*guard, id);
  // The rows are gone for good; a file that cannot be removed costs disk space, not the answer.
  for (const auto& id : deleted) {
    // The try is inside the loop, so one session's failure does not stop the cleanup of the
    // others.
    try {
      sessions::drop_session_files(*guard->db, id);
    } catch (const Error& e) {
      log::warn(kProjectMethodsLog, "session file cleanup failed", {{"session_id", id}, {"error", e.chain_text()}});
    }
  }
  // removed tells only about the project row; it can be false while sessionsRemoved is above zero.
  return Json{{"removed", removed}, {"sessionsRemoved", sessions_removed}};
}

}  // namespace

void register_project_methods(MethodTable& t) {
  t.add("workspace.get", workspace_get);
  t.add("workspace.set", workspace_set);
  t.add("workspace.clear", workspace_clear);
  t.add("projects.list", projects_list);
  t.add("projects.create", projects_create);
  t.add("projects.remove", projects_remove);
}

}  // namespace kivo::rpc
