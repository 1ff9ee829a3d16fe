#pragma once
// The schema of kivo.sqlite at version 20, as SQL text.
//
// A new database is created by the three batches, in order, inside one transaction. The
// migrations run the plan-approval and collaboration batches again word for word, and create
// single objects of the main batch with `IF NOT EXISTS` from the same definitions, so each
// definition exists once. Time columns hold Unix milliseconds, flags 0 or 1, `_json` columns
// JSON text. Migrated databases have later columns at the end of their tables: every
// statement of the host names its columns.
#include <span>
#include <string>
#include <string_view>

namespace kivo::db::schema {

inline constexpr int kCurrentVersion = 20;

// kv, projects, providers, models, sessions, session_import_origins, turns, turn_queue,
// notifications, messages with messages_fts and its three triggers, artifacts,
// message_revisions, scheduled_tasks, task_runs, secrets_meta, audit_log, each followed by
// its indexes; plain CREATE statements.
const std::string& main_batch();
// plan_approvals and its five indexes, every statement IF NOT EXISTS.
extern const std::string_view kPlanApprovalBatch;
// session_collaboration_links, session_collaboration_messages and their indexes, IF NOT EXISTS.
extern const std::string_view kCollaborationBatch;

// The allowed `sessions.thinking_level` values: the ten of version 20, and the eight that the
// table of version 19 allowed.
std::span<const std::string_view> thinking_levels();
std::span<const std::string_view> thinking_levels_v19();

// CREATE TABLE `table_name` with the columns, defaults and CHECKs of `sessions`, allowing the
// given thinking levels (the sessions rebuilds of the migrations 18 to 19 and 19 to 20).
std::string sessions_table(std::string_view table_name, std::span<const std::string_view> levels);
// The three indexes of `sessions`, plain CREATE INDEX.
std::string sessions_indexes();

// Single objects of the main batch, each as one `CREATE ... IF NOT EXISTS` statement.
std::string create_if_missing_idx_sessions_deleted();
std::string create_if_missing_session_import_origins();  // the table and its index
std::string create_if_missing_idx_turns_one_running_session();
std::string create_if_missing_idx_providers_owner();
// turn_queue and its two indexes. `with_late_columns` false leaves out the columns that
// versions 16 (`session_message_id`) and 18 (`priority`) add, as the migration 14 to 15 does.
std::string create_if_missing_turn_queue(bool with_late_columns);

}  // namespace kivo::db::schema
