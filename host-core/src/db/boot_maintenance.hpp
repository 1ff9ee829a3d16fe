#pragma once
// Boot maintenance: what the previous process left half done is closed on every start, right
// after the schema reached version 20.
//
// In one transaction: running turns and task runs become 'aborted', pending plan approvals
// and queued or running plan executions become 'interrupted' with an audit record each. Then,
// each statement on its own: audit rows older than 90 days, task runs past the 100 newest of
// their task and notifications past the 200 newest are deleted; the free pages go back to the
// file system; project paths stored in the Windows extended-length form are repaired. Errors
// are the database's own, with no text added; nothing is logged.
#include <cstdint>

#include "db/sqlite.hpp"

namespace kivo::db {

inline constexpr int64_t kAuditRetentionMs = 7'776'000'000;  // 90 days
inline constexpr int64_t kTaskRunsKeptPerTask = 100;
inline constexpr int64_t kNotificationsKept = 200;

// Runs every step with `boot_ms` as the boot time of all its statements.
void boot_maintenance(Connection& conn, int64_t boot_ms);
// The same with the current time.
void boot_maintenance(Connection& conn);

// The last step: a project stored as //?/C:/x gets the path C:/x, or is merged into the
// project that already has that path (its sessions and scheduled tasks move over, the row
// goes). Each statement commits by itself.
void fix_extended_length_project_paths(Connection& conn);

}  // namespace kivo::db
