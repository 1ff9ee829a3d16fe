/*
 * Backs up the version 15 database before the transaction opens, then commits tables, column and
 * version number together or not at all.
 */
#include "db/session_collaboration_migration.hpp"

#include "db/migration_backup.hpp"
#include "db/schema.hpp"

namespace kivo::db::session_collaboration_migration {

void migrate(Connection& conn, const std::filesystem::path& db_path) {
  create_migration_backup(conn, db_path, 15);
  Transaction tx(conn);
  conn.exec_batch(schema::kCollaborationBatch);
  // ALTER TABLE would fail on a duplicate column, so a table that already has it skips this.
  if (conn.query_i64("SELECT EXISTS(SELECT 1 FROM pragma_table_info('turn_queue') WHERE name = 'session_message_id')") ==
      0) {
    conn.exec_batch("ALTER TABLE turn_queue ADD COLUMN session_message_id TEXT;");
  }
  conn.set_user_version(16);
  with_context("commit session collaboration migration", [&] { tx.commit(); });
}

}  // namespace kivo::db::session_collaboration_migration
