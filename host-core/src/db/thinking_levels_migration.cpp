/*
 * Runs the shared sessions rebuild with this step's inputs: starting version 19, replacement table
 * `sessions_v20` and the schema's thinking levels.
 */
#include "db/thinking_levels_migration.hpp"

#include "db/schema.hpp"
#include "db/sessions_rebuild.hpp"

namespace kivo::db::thinking_levels_migration {

void migrate(Connection& conn, const std::filesystem::path& db_path) {
  rebuild_sessions(conn, db_path, {.from_version = 19, .new_table = "sessions_v20", .levels = schema::thinking_levels()});
}

}  // namespace kivo::db::thinking_levels_migration
