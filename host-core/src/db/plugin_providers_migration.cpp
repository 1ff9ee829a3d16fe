/*
 * Takes a database from version 16 to 17: a backup first, then one transaction that holds the
 * column, the index and the new version.
 */
#include "db/plugin_providers_migration.hpp"

#include "db/migration_backup.hpp"
#include "db/schema.hpp"

namespace kivo::db::plugin_providers_migration {

void migrate(Connection& conn, const std::filesystem::path& db_path) {
  create_migration_backup(conn, db_path, 16);
  Transaction tx(conn);
  // Adding a column that exists is an error in SQLite, so its presence is tested first.
  if (conn.query_i64("SELECT EXISTS(SELECT 1 FROM pragma_table_info('providers') WHERE name = 'owner_plugin_id')") ==
      0) {
    conn.exec_batch("ALTER TABLE providers ADD COLUMN owner_plugin_id TEXT;");
  }
  conn.exec_batch(schema::create_if_missing_idx_providers_owner());
  conn.set_user_version(17);
  with_context("commit plugin provider ownership migration", [&] { tx.commit(); });
}

}  // namespace kivo::db::plugin_providers_migration
