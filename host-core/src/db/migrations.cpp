/*
 * Brings a database of version 7 to 19 up to the current schema, choosing the way in by the
 * version it starts from. Versions 7 to 14 first reach 15 through a table of single steps that
 * share one transaction; after that a second table of self-contained steps is walked. The version
 * stored in the database links those later steps: it is read again after each one and decides
 * which runs next. Where a backup is made here, it comes before the transaction, so its path can
 * be named if the commit fails.
 */
#include "db/migrations.hpp"

#include <array>

#include <fmt/format.h>

#include "db/migration_backup.hpp"
#include "db/migration_checks.hpp"
#include "db/plugin_providers_migration.hpp"
#include "db/schema.hpp"
#include "db/session_collaboration_migration.hpp"
#include "db/sessions_rebuild.hpp"
#include "db/thinking_levels_migration.hpp"
#include "support/time.hpp"

namespace kivo::db {
namespace {

namespace fs = std::filesystem;

bool table_exists(Connection& conn, std::string_view name) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
  st.bind(1, name);
  return st.step() && st.get_i64(0) != 0;
}

bool has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)");
  st.bind_all(table, column);
  return st.step() && st.get_i64(0) != 0;
}

using Step = void (*)(Connection&, ShellChoices);

// The single steps of the 8-to-15 family; entry i goes from version 8 + i to 9 + i.
constexpr std::array<Step, 7> kStepsTo15 = {
    migrate_v8_to_v9_tx,   migrate_v9_to_v10_tx,  migrate_v10_to_v11_tx, migrate_v11_to_v12_tx,
    migrate_v12_to_v13_tx, migrate_v13_to_v14_tx, migrate_v14_to_v15_tx,
};

// The single steps from 15 on, each an entry point with its own backup and transaction.
struct ChainStep {
  // The version the database must have for this step to run.
  int64_t from;
  void (*run)(Connection&, const fs::path&);
};
// Must stay in ascending order of version: the loop in migrate_to_current passes over it once and
// cannot go back to an earlier entry.
constexpr std::array<ChainStep, 5> kChain = {{
    {15, session_collaboration_migration::migrate},
    {16, plugin_providers_migration::migrate},
    {17, migrate_v17_to_v18},
    {18, migrate_v18_to_v19},
    {19, thinking_levels_migration::migrate},
}};

int64_t read_version(Connection& conn) { return conn.query_i64("PRAGMA user_version").value_or(0); }

}  // namespace

// From 7 the path is 7 to 8, 8 to 15, then the chain from 15. From 17 the branch below runs the
// step to 18 and the chain goes on at 18. From 15, 16 or 19 no branch applies and the chain does
// all the work.
void migrate_to_current(Connection& conn, const fs::path& db_path, int64_t version, ShellChoices shells) {
  if (version == 7) {
    const auto backup = create_migration_backup(conn, db_path, 7);
    with_context(fmt::format("apply schema v7 to v8 migration; backup {} remains", backup.string()),
                 [&] { migrate_v7_to_v8(conn, shells); });
    // Takes a second backup, now of version 8, so a start at version 7 leaves both a v7 and a v8
    // file.
    migrate_to_v15(conn, db_path, 8, shells);
  } else if (version >= 8 && version <= 14) {
    migrate_to_v15(conn, db_path, static_cast<int>(version), shells);
  } else if (version == 17) {
    migrate_v17_to_v18(conn, db_path);
  } else if (version == 18) {
    migrate_v18_to_v19(conn, db_path);
  }
  int64_t current = read_version(conn);
  for (const auto& step : kChain) {
    if (current != step.from) continue;
    step.run(conn, db_path);
    // Read back rather than assumed to be from + 1: a step that left the version unchanged would
    // make the remaining entries be skipped.
    current = read_version(conn);
  }
}

void migrate_v7_to_v8(Connection& conn, ShellChoices shells) {
  Transaction tx(conn);
  // Has to come before the validation, which rejects 'chat' like any other unknown mode.
  conn.exec_batch("UPDATE sessions SET mode = 'plan' WHERE mode = 'chat'");
  validate_session_modes(conn);
  migrate_app_settings(conn, shells);
  normalize_scheduled_config_modes(conn);
  conn.exec_batch(schema::kPlanApprovalBatch);
  conn.set_user_version(8);
  tx.commit();
}

// Expects from between 8 and 14, since v - 8 indexes the step table without a check. From 12, v
// takes 12, 13 and 14 and runs entries 4, 5 and 6.
void migrate_to_v15(Connection& conn, const fs::path& db_path, int from, ShellChoices shells) {
  const auto backup = create_migration_backup(conn, db_path, from);
  Transaction tx(conn);
  for (int v = from; v < 15; ++v) kStepsTo15[static_cast<size_t>(v - 8)](conn, shells);
  with_context(fmt::format("commit schema v{} to v15 migration; backup {} remains", from, backup.string()),
               [&] { tx.commit(); });
}

void migrate_v8_to_v9_tx(Connection& conn, ShellChoices) {
  if (!table_exists(conn, "plan_approvals")) {
    conn.exec_batch(schema::kPlanApprovalBatch);
    return;
  }
  // In SQLite an index follows its renamed table and keeps its own name, so the old ones are
  // dropped first to free those names for the new table.
  conn.exec_batch(
      "DROP INDEX IF EXISTS idx_plan_approvals_session;\n"
      "DROP INDEX IF EXISTS idx_plan_approvals_pending;\n"
      "DROP INDEX IF EXISTS idx_plan_approvals_one_pending_session;\n"
      "DROP INDEX IF EXISTS idx_plan_approvals_execution_queue;\n"
      "DROP INDEX IF EXISTS idx_plan_approvals_execution_id;\n"
      "ALTER TABLE plan_approvals RENAME TO plan_approvals_v8;\n");
  // The copy below fills title and question with empty text. With ?1 = 5000, a pending row created
  // at 1000 gets updated_at and resolved_at 5000; a settled row without resolved_at gets
  // updated_at 1000 and keeps its NULL.
  conn.exec_batch(schema::kPlanApprovalBatch);
  // A pending approval cannot survive the upgrade: it comes out interrupted, at version 2.
  conn.prepare(R"(INSERT INTO plan_approvals (
  request_id, session_id, turn_id, tool_call_id, plan_json, action, target_permission_mode, feedback,
  created_at, expires_at, title, question, status, updated_at, resolved_at, error_code, version)
SELECT
  request_id, session_id, turn_id, tool_call_id, plan_json, action, target_permission_mode, feedback,
  created_at, expires_at, '', '',
  CASE WHEN status = 'pending' THEN 'interrupted' ELSE status END,
  CASE WHEN status = 'pending' THEN ?1 ELSE COALESCE(resolved_at, created_at) END,
  CASE WHEN status = 'pending' THEN ?1 ELSE resolved_at END,
  CASE WHEN status = 'pending' THEN 'PLAN_APPROVAL_INTERRUPTED' ELSE error_code END,
  CASE WHEN status = 'pending' THEN 2 ELSE 1 END
FROM plan_approvals_v8)")
      .bind(1, time::now_ms())
      .exec();
  // Only after the copy, which reads from this table.
  conn.exec_batch("DROP TABLE plan_approvals_v8;");
}

void migrate_v9_to_v10_tx(Connection& conn, ShellChoices shells) {
  migrate_app_settings(conn, shells);
  normalize_scheduled_config_modes(conn);
  validate_session_modes(conn);
  // Closes every running turn before the index below is created, so no session holds two running
  // turns at that point. An error code or end time already present is kept.
  conn.prepare(
          "UPDATE turns SET status = 'aborted', error_code = COALESCE(error_code, 'TURN_ABORTED'), "
          "ended_at = COALESCE(ended_at, ?1) WHERE status = 'running'")
      .bind(1, time::now_ms())
      .exec();
  conn.exec_batch(schema::create_if_missing_idx_turns_one_running_session());
  // Times are in milliseconds, so the limit is 30 minutes: created_at 1000 gives expires_at
  // 1801000. Approvals that came through the step from 8 are no longer pending, so this matters
  // for a database that starts at 9.
  conn.exec_batch(
      "UPDATE plan_approvals SET expires_at = created_at + 1800000 WHERE status = 'pending' AND expires_at IS NULL");
  conn.set_user_version(10);
}

void migrate_v10_to_v11_tx(Connection& conn, ShellChoices) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so a column that is already there would make the
  // statement fail. Existing rows take the default 'plan'.
  if (!has_column(conn, "plan_approvals", "kind")) {
    conn.exec_batch(
        "ALTER TABLE plan_approvals ADD COLUMN kind TEXT NOT NULL DEFAULT 'plan' CHECK (kind IN ('plan', 'goal'));");
  }
  validate_session_modes(conn);
  conn.set_user_version(11);
}

// Changes no table; only the version moves, which keeps the step table without gaps.
void migrate_v11_to_v12_tx(Connection& conn, ShellChoices) { conn.set_user_version(12); }

void migrate_v12_to_v13_tx(Connection& conn, ShellChoices) {
  conn.exec_batch(
      "DROP TABLE IF EXISTS a2a_push_configs;\n"
      "DROP TABLE IF EXISTS a2a_artifacts;\n"
      "DROP TABLE IF EXISTS a2a_messages;\n"
      "DROP TABLE IF EXISTS a2a_tasks;\n");
  conn.set_user_version(13);
}

void migrate_v13_to_v14_tx(Connection& conn, ShellChoices) {
  // The guard lets the step pass when the column already exists; the statements after it are of
  // the create-if-missing kind for the same reason.
  if (!has_column(conn, "sessions", "deleted_at")) conn.exec_batch("ALTER TABLE sessions ADD COLUMN deleted_at INTEGER;");
  conn.exec_batch(schema::create_if_missing_idx_sessions_deleted());
  conn.exec_batch(schema::create_if_missing_session_import_origins());
  conn.set_user_version(14);
}

void migrate_v14_to_v15_tx(Connection& conn, ShellChoices) {
  conn.exec_batch(schema::create_if_missing_turn_queue(false));
  conn.set_user_version(15);
}

void migrate_v17_to_v18(Connection& conn, const fs::path& db_path) {
  const auto backup = create_migration_backup(conn, db_path, 17);
  Transaction tx(conn);
  migrate_v17_to_v18_tx(conn);
  with_context(fmt::format("commit schema v17 to v18 migration; backup {} remains", backup.string()),
               [&] { tx.commit(); });
}

void migrate_v17_to_v18_tx(Connection& conn) {
  const bool exists = conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'turn_queue')") != 0;
  // Also false when the table itself is missing, so the existence test has to be asked first
  // below.
  const bool has_priority =
      conn.query_i64("SELECT EXISTS(SELECT 1 FROM pragma_table_info('turn_queue') WHERE name = 'priority')") != 0;
  if (!exists) {
    conn.exec_batch(schema::create_if_missing_turn_queue(true));
  } else if (!has_priority) {
    conn.exec_batch("ALTER TABLE turn_queue ADD COLUMN priority INTEGER;");
  }
  conn.set_user_version(18);
}

void migrate_v18_to_v19(Connection& conn, const fs::path& db_path) {
  rebuild_sessions(conn, db_path,
                   {.from_version = 18, .new_table = "sessions_v19", .levels = schema::thinking_levels_v19()});
}

}  // namespace kivo::db
