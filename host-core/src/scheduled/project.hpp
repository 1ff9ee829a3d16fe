#pragma once
// Which scheduled tasks belong to a project, for the removal of that project.
//
// A task belongs to the project whose canonical path equals the canonical form of the task's
// "workspacePath" (in its config document); the `project_id` column plays no part. Read
// straight from the tables until the task store exists. The caller holds the state lock.
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace kivo::scheduled::project {

// Ids of the bound tasks, newest created first.
std::vector<std::string> bound_task_ids(db::Connection& conn, std::string_view path);

// Whether a bound task has a run with status 'running'.
bool has_running_tasks(db::Connection& conn, std::string_view path);

// Disables every bound task, all or none; their schedules and workspaces stay.
void pause(db::Connection& conn, std::string_view path);

}  // namespace kivo::scheduled::project
