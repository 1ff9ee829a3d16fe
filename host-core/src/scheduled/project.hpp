#pragma once
// Which scheduled tasks belong to a project, for the removal of that project.
//
// A task belongs to the project whose canonical path equals the canonical form of the task's
// workspace, byte for byte; the `project_id` column plays no part and tasks without a
// workspace belong to none. Removing a project deletes no task: its tasks stay, disabled, with
// their schedule and workspace. The caller holds the state lock.
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "scheduled/store.hpp"

namespace kivo::scheduled::project {

// The bound tasks, newest created first.
std::vector<ScheduledTask> bound_tasks(db::Connection& conn, std::string_view path);

// Whether a bound task has a run with status 'running'.
bool has_running_tasks(db::Connection& conn, std::string_view path);

// Disables every bound task, all or none.
void pause(db::Connection& conn, std::string_view path);

}  // namespace kivo::scheduled::project
